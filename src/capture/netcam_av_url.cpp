#include "capture/netcam_av_url.hpp"

#include <cctype>
#include <cstring>

namespace {

struct url_parts {
    std::string scheme; // lower case
    bool has_userinfo = false;
    std::string userinfo;
    std::string hostport;
    std::string rest; // path, query and fragment
};

// Splits scheme://[userinfo@]host[:port][/path...]. The user information
// ends at the last "@" before the path, so an unencoded "@" in a password
// still works. False for anything without a host, or with spaces or control
// characters (they would end up inside the requests sent to the camera).
bool split_url(const char *url, url_parts *u) {
    if (!url) return false;
    for (const char *p = url; *p; p++)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) return false;
    const char *sep = strstr(url, "://");
    if (!sep || sep == url) return false;
    u->scheme.assign(url, sep);
    for (char &c : u->scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const char *auth = sep + 3;
    const char *end = auth + strcspn(auth, "/?#");
    const char *at = nullptr;
    for (const char *p = auth; p < end; p++)
        if (*p == '@') at = p;
    if (at) {
        u->has_userinfo = true;
        u->userinfo.assign(auth, at);
        u->hostport.assign(at + 1, end);
    } else {
        u->hostport.assign(auth, end);
    }
    u->rest = end;
    if (u->hostport.empty() || u->hostport[0] == ':') return false;
    if (u->hostport[0] == '[' && u->hostport.find(']') == std::string::npos) return false;
    return true;
}

std::string pct_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string pct_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// "user:password" as it goes into a URL: each part percent-encoded (the
// libraries decode it again), the password only when there is one.
std::string userinfo_for_url(const std::string &userpass, bool encoded) {
    size_t colon = userpass.find(':');
    std::string user = userpass.substr(0, colon);
    std::string pass = colon == std::string::npos ? std::string() : userpass.substr(colon + 1);
    if (encoded) {
        user = pct_decode(user);
        pass = pct_decode(pass);
    }
    std::string out = pct_encode(user);
    if (colon != std::string::npos) out += ":" + pct_encode(pass);
    return out;
}

} // namespace

int netcam_av_url_parse(const char *url, const char *userpass, netcam_av_url *out) {
    *out = netcam_av_url();
    {
        // Shown without the credentials, even when the URL is refused.
        const char *text = url ? url : "";
        const char *sep = strstr(text, "://");
        const char *auth = sep ? sep + 3 : text;
        const char *end = auth + strcspn(auth, "/?#");
        const char *at = nullptr;
        for (const char *p = auth; p < end; p++)
            if (*p == '@') at = p;
        bool creds = at || (userpass && *userpass);
        out->shown = std::string(text, auth) + (creds ? "*****@" : "") + (at ? at + 1 : auth);
    }
    url_parts u;
    if (!split_url(url, &u)) return -1;
    if (u.scheme != "rtsp" && u.scheme != "rtsps" && u.scheme != "https") return -1;
    std::string userinfo;
    if (userpass && *userpass)
        userinfo = userinfo_for_url(userpass, false);
    else if (u.has_userinfo)
        userinfo = userinfo_for_url(u.userinfo, true);
    out->scheme = u.scheme;
    out->url = u.scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + u.hostport + u.rest;
    return 0;
}
