// Digest authentication: challenges as servers write them, answers checked
// against the worked examples of RFC 2617 and RFC 7616 and against hashes
// computed independently.

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "capture/http_digest.hpp"

namespace {

// The answer to the challenge(s) of the given WWW-Authenticate values, with
// a fixed client nonce. "" when there is nothing to answer.
std::string answer(const std::vector<std::string> &headers, const char *user, const char *pass,
                   const char *uri, const char *cnonce, http_digest_state *st = nullptr) {
    // Challenges from every header go into one list, so the choice below can weigh a SHA-256
    // challenge in one header against an MD5 one in another.
    std::vector<http_digest_challenge> all;
    for (const std::string &h : headers) {
        // Whether Basic was offered is ignored here, since only a Digest challenge is ever
        // answered.
        bool basic = false;
        // One malformed header makes the whole answer empty, even if earlier headers parsed.
        if (http_digest_parse(h.data(), h.size(), &all, &basic) < 0) return "";
    }
    int i = http_digest_choose(all);
    if (i < 0) return "";
    http_digest_state local;
    // Callers that send more requests pass their own state so the nonce count and nonce carry
    // over; otherwise a throwaway state is used.
    if (!st) st = &local;
    http_digest_accept(st, all[static_cast<size_t>(i)]);
    // The fixed client nonce is set after accepting, because the stale test below expects
    // accepting a new nonce to give a fresh 32-character client nonce, which would replace one set
    // earlier.
    st->cnonce = cnonce;
    std::string out;
    if (http_digest_response(st, user, pass, "GET", uri, &out) < 0) return "";
    return out;
}

// The value of one parameter of an Authorization header ("" when absent).
std::string param(const std::string &h, const std::string &name) {
    // Requiring a space or comma before the name keeps "nonce" from matching inside "cnonce", or
    // "username" from matching a longer name ending in it.
    size_t p = h.find(" " + name + "=");
    if (p == std::string::npos) p = h.find("," + name + "=");
    if (p == std::string::npos) return "";
    // Skips the separator, the name and '='. For example, in "Digest nc=00000001, qop=auth" with
    // name "nc", the match is at 6 and the value starts at 10.
    p += name.size() + 2;
    if (h[p] == '"') {
        std::string v;
        for (p++; p < h.size() && h[p] != '"'; p++) {
            // A backslash is dropped and the character after it is kept as it stands, undoing the
            // quoting that the header applied.
            if (h[p] == '\\') p++;
            v += h[p];
        }
        return v;
    }
    // When no comma follows, find gives npos and substr takes the rest of the string.
    return h.substr(p, h.find(',', p) - p);
}

TEST(HttpDigest, AnswersMatchTheWorkedExamples) {
    const std::string rfc7616 = "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    struct {
        const char *what;
        std::vector<std::string> headers;
        const char *user, *pass, *uri, *cnonce;
        const char *response;
        // The RFC 2617 and no-qop cases expect no algorithm parameter in the answer, so "" there
        // means it must be absent.
        const char *algorithm; // as echoed, "" when not
    } cases[] = {
        {"RFC 2617",
         {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
         "Mufasa",
         "Circle Of Life",
         "/dir/index.html",
         "0a4f113b",
         "6629fae49393a05397450978507c4ef1",
         ""},
        {"RFC 7616, MD5",
         {"Digest " + rfc7616 + ", algorithm=MD5"},
         "Mufasa",
         "Circle of Life",
         "/dir/index.html",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "8ca523f5e9506fed4657c9700eebdbec",
         "MD5"},
        // Both offered, in two headers: the stronger one is answered.
        {"RFC 7616, SHA-256 chosen",
         {"Digest " + rfc7616 + ", algorithm=MD5", "Digest " + rfc7616 + ", algorithm=SHA-256"},
         "Mufasa",
         "Circle of Life",
         "/dir/index.html",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
         "SHA-256"},
        // And in one header, after a Basic challenge.
        {"one header, several schemes",
         {"Basic realm=\"cam\", Digest " + rfc7616 + ", algorithm=SHA-256, Digest " + rfc7616},
         "Mufasa",
         "Circle of Life",
         "/dir/index.html",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
         "SHA-256"},
        {"RFC 2069, no qop",
         {"Digest realm=\"cam\", nonce=\"abc\""},
         "u",
         "p",
         "/x",
         "c1",
         "1f76daa8376c2164ee68eb0b539af145",
         ""},
        {"MD5-sess",
         {"digest REALM=cam, Nonce=abc, qop=auth, algorithm=md5-sess"},
         "u",
         "p",
         "/x",
         "c1",
         "b2983595f575b1e1095d3903f8f00b4a",
         "MD5-sess"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string h = answer(c.headers, c.user, c.pass, c.uri, c.cnonce);
        // rfind with position 0 only matches at the start, so this asserts that the header begins
        // with the Digest scheme.
        ASSERT_EQ(h.rfind("Digest ", 0), 0u) << h;
        EXPECT_EQ(param(h, "response"), c.response) << h;
        EXPECT_EQ(param(h, "algorithm"), c.algorithm) << h;
        // Every case except the one without qop offers "auth", so only that case expects no qop,
        // nc or cnonce.
        bool qop = std::string(c.what) != "RFC 2069, no qop";
        // Even when "auth,auth-int" is offered, the answer picks plain "auth".
        EXPECT_EQ(param(h, "qop"), qop ? "auth" : "") << h;
        EXPECT_EQ(param(h, "nc"), qop ? "00000001" : "") << h;
        EXPECT_EQ(param(h, "cnonce"), qop ? c.cnonce : "") << h;
    }
}

TEST(HttpDigest, NonceCountStaleNonceAndRefusedLogin) {
    const std::string ch1 = "Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\", algorithm=SHA-256";
    http_digest_state st;
    // This first answer uses nonce count 1; the second call below reuses the same nonce without
    // accepting again, so the count must rise to 2.
    std::string first = answer({ch1}, "u", "p", "/x", "c1", &st);
    std::string second;
    ASSERT_EQ(http_digest_response(&st, "u", "p", "GET", "/x", &second), 0);
    EXPECT_EQ(param(second, "nc"), "00000002");
    EXPECT_EQ(param(second, "response"),
              "8ccf80b867c6f123851b78ad394177ceac217fd3771d715c7cf9a20774f811ff");

    std::vector<http_digest_challenge> list;
    bool basic;
    // The nonce expired: answer again, counting from 1 with the new nonce.
    std::string stale = "Digest realm=\"cam\", nonce=\"def\", qop=\"auth\", stale=TRUE";
    // The parser returns how many answerable Digest challenges it found: here one.
    ASSERT_EQ(http_digest_parse(stale.data(), stale.size(), &list, &basic), 1);
    // A stale challenge after an answer returns 1, meaning answer again with the new nonce and a
    // count that restarts at 1.
    EXPECT_EQ(http_digest_accept(&st, list[0]), 1);
    std::string third;
    ASSERT_EQ(http_digest_response(&st, "u", "p", "GET", "/x", &third), 0);
    EXPECT_EQ(param(third, "nc"), "00000001");
    EXPECT_EQ(param(third, "nonce"), "def");
    EXPECT_NE(param(third, "cnonce"), "c1");
    EXPECT_EQ(param(third, "cnonce").size(), 32u);

    // A new challenge without stale after our answer: the login is wrong.
    list.clear();
    std::string again = "Digest realm=\"cam\", nonce=\"ghi\", qop=\"auth\"";
    ASSERT_EQ(http_digest_parse(again.data(), again.size(), &list, &basic), 1);
    // A new nonce without stale, arriving after an answer was sent, returns 0: the credentials
    // were refused, so the client must not retry them.
    EXPECT_EQ(http_digest_accept(&st, list[0]), 0);

    // A first challenge is always answered.
    http_digest_state fresh;
    // The same challenge given to a state that has never answered is accepted.
    EXPECT_EQ(http_digest_accept(&fresh, list[0]), 1);
}

TEST(HttpDigest, ParsingAndWhatCannotBeAnswered) {
    struct {
        const char *header;
        // -1 for text that cannot be parsed (an unterminated quote, or parameters before any
        // scheme); otherwise the number of Digest challenges with a nonce and a known algorithm.
        int found;  // http_digest_parse's result
        bool basic; // Basic offered
        bool answerable;
    } cases[] = {
        {"Basic realm=\"cam\"", 0, true, false},
        {"Digest realm=\"cam\", nonce=\"n\"", 1, false, true},
        {"Digest realm=\"c,a m\",nonce=n,,  qop=\"auth-int, auth\"", 1, false, true},
        // Digest without a nonce, or with an algorithm we do not know.
        {"Digest realm=\"cam\"", 0, false, false},
        {"Digest realm=\"cam\", nonce=\"n\", algorithm=SHA-512-256", 0, false, false},
        // Integrity protection only, and a session algorithm without qop.
        {"Digest realm=\"cam\", nonce=\"n\", qop=\"auth-int\"", 1, false, false},
        {"Digest realm=\"cam\", nonce=\"n\", algorithm=SHA-256-sess", 1, false, false},
        // Token68 of another scheme, then Digest.
        {"Negotiate abc==, Digest realm=x, nonce=y", 1, false, true},
        {"Digest realm=\"unterminated, nonce=\"n\"", -1, false, false},
        {"realm=\"cam\", Digest nonce=n", -1, false, false},
        {"", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        std::vector<http_digest_challenge> list;
        bool basic = false;
        EXPECT_EQ(http_digest_parse(c.header, strlen(c.header), &list, &basic), c.found);
        // After a parse failure, the Basic flag is not checked.
        if (c.found >= 0) {
            EXPECT_EQ(basic, c.basic);
        }
        // Challenges can be counted yet unanswerable, as with auth-int only or a session algorithm
        // without qop.
        EXPECT_EQ(http_digest_choose(list) >= 0, c.answerable);
    }
}

TEST(HttpDigest, ValuesCannotBreakOutOfTheHeader) {
    http_digest_state st;
    // The realm in the header unquotes to a"b and the nonce to n\1; the answer must quote them
    // again when it echoes them.
    std::string h = answer({"Digest realm=\"a\\\"b\", nonce=\"n\\\\1\", opaque=\"o\", qop=auth"},
                           "us\"er", "p", "/a\"b", "c1", &st);
    EXPECT_NE(h.find("realm=\"a\\\"b\""), std::string::npos) << h;
    EXPECT_NE(h.find("nonce=\"n\\\\1\""), std::string::npos) << h;
    EXPECT_NE(h.find("username=\"us\\\"er\""), std::string::npos) << h;
    EXPECT_NE(h.find("uri=\"/a\\\"b\""), std::string::npos) << h;
    EXPECT_EQ(param(h, "opaque"), "o");

    // Control characters and non-ASCII go percent-encoded as username*.
    h = answer({"Digest realm=cam, nonce=n, qop=auth"}, "b\r\nX: \xc3\xa9", "p", "/", "c1");
    // With no raw CR or LF, a user name cannot end the header line and start another.
    EXPECT_EQ(h.find('\r'), std::string::npos) << h;
    EXPECT_EQ(h.find('\n'), std::string::npos) << h;
    EXPECT_NE(h.find("username*=UTF-8''b%0D%0AX%3A%20%C3%A9"), std::string::npos) << h;

    // userhash: the name goes hashed.
    h = answer({"Digest realm=\"cam\", nonce=\"abc\", qop=auth, algorithm=SHA-256, userhash=true"},
               "u", "p", "/x", "c1");
    // With userhash=true under SHA-256, the name is sent as a 64-hex-digit hash instead of "u".
    EXPECT_EQ(param(h, "username"),
              "cb474e880489e8f7e5bdb3b54c9eb1a0b8d105612fd22b6726f84bb2143fef24");
    EXPECT_EQ(param(h, "userhash"), "true");
}

} // namespace
