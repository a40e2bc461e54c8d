#pragma once
// HTTP Digest access authentication for network cameras (RFC 7616, with
// the RFC 2069 form for servers that offer no qop): reading the challenges
// of a WWW-Authenticate header and answering one with an Authorization
// header. MD5 and SHA-256, each also in its "-sess" form; qop "auth"; the
// nonce count; a new nonce without asking again when the server says the old
// one is stale. The HTTP client decides when to send what.

#include <cstddef>
#include <string>
#include <vector>

enum : int {
    HTTP_DIGEST_MD5 = 0,
    HTTP_DIGEST_MD5_SESS = 1,
    HTTP_DIGEST_SHA256 = 2,
    HTTP_DIGEST_SHA256_SESS = 3,
};

struct http_digest_challenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool has_opaque = false;
    int algorithm = HTTP_DIGEST_MD5;
    bool algorithm_given = false; // echoed in the answer only when the server named it
    bool qop_present = false;     // no qop: the RFC 2069 form
    bool qop_auth = false;        // "auth" among the offered qop values
    bool stale = false;
    bool userhash = false;
};

// Reads one WWW-Authenticate header value, which may hold several
// challenges of any scheme. Appends the Digest challenges this code can
// answer (known algorithm, realm and nonce present) to out and sets *basic
// when Basic is offered. The number appended, or -1 when the value is
// malformed (an unterminated quoted string, a parameter without a name).
int http_digest_parse(const char *value, size_t len, std::vector<http_digest_challenge> *out,
                      bool *basic);
// Index of the challenge to answer: the strongest algorithm, and among
// equals one that offers qop "auth". -1 when none can be answered (qop
// offered without "auth", or a "-sess" algorithm without it).
int http_digest_choose(const std::vector<http_digest_challenge> &challenges);

struct http_digest_state {
    http_digest_challenge challenge;
    bool have = false;
    unsigned int nc = 0; // requests answered with the current nonce
    std::string cnonce;  // made when empty; fixed by tests
};

// Takes the challenge of a 401 reply. 1: send the request again with an
// answer (the first challenge, or stale=true: only the nonce had expired);
// 0: the server refused an answer it already had: the login is wrong.
int http_digest_accept(http_digest_state *st, const http_digest_challenge &challenge);
// The Authorization header value for one request ("Digest username=...").
// Counts the nonce. 0, or -1 when the challenge cannot be answered.
int http_digest_response(http_digest_state *st, const char *user, const char *password,
                         const char *method, const char *uri, std::string *out);
