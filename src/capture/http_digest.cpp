/*
 * Reads Digest challenges from WWW-Authenticate values, picks one and builds Authorization values
 * from it. http_digest_parse walks the header with a cursor, hands each name=value of a Digest
 * challenge to digest_param and keeps the complete ones; http_digest_choose ranks what can be
 * answered. The caller passes the chosen challenge to http_digest_accept, which keeps it in an
 * http_digest_state with the nonce count and client nonce, then calls http_digest_response once
 * per request to read that state and advance the count.
 */
#include "capture/http_digest.hpp"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

#include "base/log.hpp"

namespace {

// HTTP token characters; the c != 0 test is needed because strchr finds the terminator for a zero
// byte.
bool is_tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A read position p over [p, e); the input need not be terminated.
struct cursor {
    const char *p;
    const char *e;
    bool end() const { return p >= e; }
    void skip_ows() {
        while (p < e && (*p == ' ' || *p == '\t'))
            p++;
    }
    std::string token() {
        const char *b = p;
        while (p < e && is_tchar(static_cast<unsigned char>(*p)))
            p++;
        return std::string(b, p);
    }
    // A quoted string with its escapes undone; false when it does not end.
    bool quoted(std::string *out) {
        // Example: the input "a\"b" gives a"b and leaves p after the closing quote; a backslash as
        // the last byte fails.
        if (p >= e || *p != '"') return false;
        p++;
        out->clear();
        while (p < e) {
            char c = *p++;
            if (c == '"') return true;
            if (c == '\\') {
                if (p >= e) return false;
                c = *p++;
            }
            *out += c;
        }
        return false;
    }
};

bool ieq(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Sets one parameter of a Digest challenge.
void digest_param(http_digest_challenge *ch, const std::string &name, const std::string &value,
                  bool *unknown_algorithm) {
    // Names match without regard to case; unknown names are ignored and a repeated name overwrites
    // the earlier value.
    if (ieq(name, "realm")) {
        ch->realm = value;
    } else if (ieq(name, "nonce")) {
        ch->nonce = value;
    } else if (ieq(name, "opaque")) {
        ch->opaque = value;
        ch->has_opaque = true;
    } else if (ieq(name, "stale")) {
        ch->stale = ieq(value, "true");
    } else if (ieq(name, "userhash")) {
        ch->userhash = ieq(value, "true");
    } else if (ieq(name, "algorithm")) {
        // Set even for an unknown algorithm, which instead rejects the whole challenge in
        // http_digest_parse.
        ch->algorithm_given = true;
        if (ieq(value, "MD5"))
            ch->algorithm = HTTP_DIGEST_MD5;
        else if (ieq(value, "MD5-sess"))
            ch->algorithm = HTTP_DIGEST_MD5_SESS;
        else if (ieq(value, "SHA-256"))
            ch->algorithm = HTTP_DIGEST_SHA256;
        else if (ieq(value, "SHA-256-sess"))
            ch->algorithm = HTTP_DIGEST_SHA256_SESS;
        else
            *unknown_algorithm = true;
    } else if (ieq(name, "qop")) {
        ch->qop_present = true;
        // Each comma item's leading token is compared, so qop="auth-int, auth" sets qop_auth from
        // its second item only.
        cursor c{value.data(), value.data() + value.size()};
        while (!c.end()) {
            c.skip_ows();
            if (ieq(c.token(), "auth")) ch->qop_auth = true;
            while (!c.end() && *c.p != ',')
                c.p++;
            if (!c.end()) c.p++;
        }
    }
}

bool is_sess(int algorithm) {
    return algorithm == HTTP_DIGEST_MD5_SESS || algorithm == HTTP_DIGEST_SHA256_SESS;
}

bool is_sha256(int algorithm) {
    return algorithm == HTTP_DIGEST_SHA256 || algorithm == HTTP_DIGEST_SHA256_SESS;
}

const char *algorithm_name(int algorithm) {
    switch (algorithm) {
    case HTTP_DIGEST_MD5_SESS:
        return "MD5-sess";
    case HTTP_DIGEST_SHA256:
        return "SHA-256";
    case HTTP_DIGEST_SHA256_SESS:
        return "SHA-256-sess";
    default:
        return "MD5";
    }
}

bool answerable(const http_digest_challenge &ch) {
    // A server offering qop without auth, such as auth-int alone, cannot be answered here.
    if (ch.qop_present && !ch.qop_auth) return false;
    // The session forms need the client nonce, which only goes with qop.
    if (is_sess(ch.algorithm) && !ch.qop_auth) return false;
    return true;
}

void die_no_memory() {
    tavrik_log(LOG_EMERG, 0, "Out of memory computing a Digest answer");
    exit(1);
}

// Lower-case hex of the algorithm's hash of s.
std::string hash_hex(int algorithm, const std::string &s) {
    // 32 bytes hold a SHA-256 digest; MD5 fills 16, so the result is 64 or 32 hex characters.
    uint8_t digest[32];
    size_t n;
    if (is_sha256(algorithm)) {
        struct AVSHA *sha = av_sha_alloc();
        if (!sha) die_no_memory();
        av_sha_init(sha, 256);
        av_sha_update(sha, reinterpret_cast<const uint8_t *>(s.data()), s.size());
        av_sha_final(sha, digest);
        av_free(sha);
        n = 32;
    } else {
        av_md5_sum(digest, reinterpret_cast<const uint8_t *>(s.data()), s.size());
        n = 16;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A quoted-string of s: quotes and backslashes escaped.
std::string quote(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A user name that cannot go into a quoted string as it is (non-ASCII or
// control characters) goes as username* in the RFC 8187 form.
bool needs_ext_username(const char *user) {
    // Bytes of 0x7f and above, as in any UTF-8 multi-byte character, count as unsafe.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(user); *p; p++)
        if (*p < 0x20 || *p >= 0x7f) return true;
    return false;
}

// Every other byte becomes %XX in upper-case hex: "a b" becomes UTF-8''a%20b.
std::string ext_value(const char *s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "UTF-8''";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (isalnum(*p) || strchr("!#$&+-.^_`|~", *p) != nullptr) {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

} // namespace

int http_digest_parse(const char *value, size_t len, std::vector<http_digest_challenge> *out,
                      bool *basic) {
    *basic = false;
    // Example: Basic realm="x", Digest realm="r", nonce="n" sets *basic, appends one challenge and
    // returns 1.
    cursor c{value, value + len};
    int found = 0;
    // The challenge being read: 0 none, 1 Digest, 2 another scheme.
    int kind = 0;
    http_digest_challenge ch;
    bool unknown_algorithm = false;
    // Keeps the challenge only if it is Digest with a known algorithm, realm and nonce; resetting
    // kind detaches later parameters.
    auto finish = [&]() {
        if (kind == 1 && !unknown_algorithm && !ch.realm.empty() && !ch.nonce.empty()) {
            out->push_back(ch);
            found++;
        }
        kind = 0;
    };

    for (;;) {
        // Items are separated by commas; empty ones are allowed.
        c.skip_ows();
        while (!c.end() && *c.p == ',') {
            c.p++;
            c.skip_ows();
        }
        if (c.end()) break;
        std::string name = c.token();
        // An item starting with a non-token byte, such as '=' or '"', makes the whole value
        // malformed.
        if (name.empty()) return -1;
        c.skip_ows();
        if (!c.end() && *c.p == '=' && kind != 0) {
            // name=value of the current challenge (or the start of a token68,
            // "abc==", of a scheme we do not read).
            c.p++;
            c.skip_ows();
            std::string v;
            if (!c.end() && *c.p == '"') {
                if (!c.quoted(&v)) return -1;
            } else {
                v = c.token();
                // Skips the rest of a token68's padding, as in abc==, whose first '=' was taken as
                // the separator.
                while (!c.end() && *c.p == '=')
                    c.p++;
            }
            if (kind == 1) digest_param(&ch, name, v, &unknown_algorithm);
        } else if (!c.end() && *c.p == '=') {
            // A parameter before any scheme.
            return -1;
        } else {
            // A new challenge: scheme, then its first parameter or token68.
            finish();
            if (ieq(name, "Digest")) {
                kind = 1;
                ch = http_digest_challenge();
                unknown_algorithm = false;
            } else {
                kind = 2;
                if (ieq(name, "Basic")) *basic = true;
            }
            // The first parameter follows the scheme after whitespace, not a comma, so the loop
            // reads it as the next item.
            continue;
        }
        c.skip_ows();
        if (!c.end() && *c.p != ',') {
            // Junk after a parameter: skip to the next item, keeping quotes
            // whole.
            while (!c.end() && *c.p != ',') {
                if (*c.p == '"') {
                    std::string ignored;
                    if (!c.quoted(&ignored)) return -1;
                } else {
                    c.p++;
                }
            }
        }
    }
    finish();
    return found;
}

int http_digest_choose(const std::vector<http_digest_challenge> &challenges) {
    int best = -1;
    // Example: SHA-256 with auth ranks 4+2+1=7, MD5-sess with auth 2, MD5 without qop 1; strict >
    // keeps the earliest of equals.
    auto rank = [](const http_digest_challenge &ch) {
        return (is_sha256(ch.algorithm) ? 4 : 0) + (ch.qop_auth ? 2 : 0) +
               (is_sess(ch.algorithm) ? 0 : 1);
    };
    for (size_t i = 0; i < challenges.size(); i++) {
        if (!answerable(challenges[i])) continue;
        if (best < 0 || rank(challenges[i]) > rank(challenges[static_cast<size_t>(best)]))
            best = static_cast<int>(i);
    }
    return best;
}

int http_digest_accept(http_digest_state *st, const http_digest_challenge &challenge) {
    // answered: a response has been made with the held challenge, since nc counts them.
    bool answered = st->have && st->nc > 0;
    bool same_nonce = st->have && st->challenge.nonce == challenge.nonce;
    st->challenge = challenge;
    st->have = true;
    // With the same nonce the count and client nonce go on, so nc continues from the last request.
    if (!same_nonce) {
        st->nc = 0;
        st->cnonce.clear();
    }
    // Example: the first 401 gives 1; after one answer (nc 1) another 401 gives 0, or 1 with
    // stale=true.
    if (!answered || challenge.stale) return 1;
    return 0;
}

int http_digest_response(http_digest_state *st, const char *user, const char *password,
                         const char *method, const char *uri, std::string *out) {
    const http_digest_challenge &ch = st->challenge;
    if (!st->have || !answerable(ch)) return -1;
    if (!user) user = "";
    if (!password) password = "";

    // The client nonce is 16 getrandom bytes as 32 hex characters, made once per nonce; short
    // reads continue, a failed read gives -1.
    if (ch.qop_auth && st->cnonce.empty()) {
        unsigned char rnd[16];
        size_t got = 0;
        while (got < sizeof(rnd)) {
            ssize_t n = getrandom(rnd + got, sizeof(rnd) - got, 0);
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        static const char hex[] = "0123456789abcdef";
        for (unsigned char b : rnd) {
            st->cnonce += hex[b >> 4];
            st->cnonce += hex[b & 15];
        }
    }
    // Counted before use, so the first request with a nonce sends nc=00000001; nc holds eight hex
    // digits and the terminator.
    st->nc++;
    char nc[9];
    snprintf(nc, sizeof(nc), "%08x", st->nc);

    int a = ch.algorithm;
    // HA1 is H(user:realm:password), for a -sess algorithm H(HA1:nonce:cnonce); HA2 is
    // H(method:uri).
    std::string ha1 = hash_hex(a, std::string(user) + ":" + ch.realm + ":" + password);
    if (is_sess(a)) ha1 = hash_hex(a, ha1 + ":" + ch.nonce + ":" + st->cnonce);
    std::string ha2 = hash_hex(a, std::string(method) + ":" + uri);
    // With qop auth the response hashes HA1:nonce:nc:cnonce:auth:HA2; without qop it is the RFC
    // 2069 form HA1:nonce:HA2.
    std::string response =
        ch.qop_auth
            ? hash_hex(a, ha1 + ":" + ch.nonce + ":" + nc + ":" + st->cnonce + ":auth:" + ha2)
            : hash_hex(a, ha1 + ":" + ch.nonce + ":" + ha2);

    std::string h = "Digest ";
    if (ch.userhash)
        h += "username=" + quote(hash_hex(a, std::string(user) + ":" + ch.realm));
    else if (needs_ext_username(user))
        h += "username*=" + ext_value(user);
    else
        h += "username=" + quote(user);
    h += ", realm=" + quote(ch.realm);
    h += ", uri=" + quote(uri);
    // Echoed only when the challenge named an algorithm, so a server that offered none sees none.
    if (ch.algorithm_given) h += std::string(", algorithm=") + algorithm_name(a);
    h += ", nonce=" + quote(ch.nonce);
    if (ch.qop_auth) {
        h += std::string(", nc=") + nc;
        h += ", cnonce=" + quote(st->cnonce);
        h += ", qop=auth";
    }
    h += ", response=" + quote(response);
    if (ch.has_opaque) h += ", opaque=" + quote(ch.opaque);
    if (ch.userhash) h += ", userhash=true";
    *out = h;
    return 0;
}
