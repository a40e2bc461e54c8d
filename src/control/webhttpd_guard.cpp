// Where a control request comes from. Any web page a browser opens can send
// GET requests here (an <img>, a form, a link), and the browser adds saved
// Basic credentials; a page can also reach a loopback server under its own
// host name by DNS rebinding. So requests that change something are refused
// when the browser marks them as sent by another site, and a loopback-only
// server answers only to loopback host names.
#include "control/webhttpd.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>

#include "control/webhttpd_reply.hpp"

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls f(name, value) for every field line of the header (the request line
// skipped), up to the blank line that ends it.
template <class F> void for_each_field(std::string_view header, F f) {
    size_t pos = header.find('\n');
    while (pos != std::string_view::npos) {
        size_t start = pos + 1;
        size_t end = header.find('\n', start);
        std::string_view line = header.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = end;
    }
}

struct authority {
    std::string_view host; // "[...]" kept for an IPv6 address
    unsigned port = 0;
};

// "host[:port]"; false when it is not one.
bool split_authority(std::string_view text, unsigned default_port, authority *out) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(0, close + 1);
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    if (host.empty()) return false;
    out->host = host;
    out->port = default_port;
    if (port.empty()) return true;
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value > 65535) return false;
    out->port = value;
    return true;
}

// The origin of an absolute http or https URL (Origin and Referer values).
bool url_authority(std::string_view url, authority *out) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = url.substr(0, sep);
    unsigned default_port;
    if (iequal(scheme, "http"))
        default_port = 80;
    else if (iequal(scheme, "https"))
        default_port = 443;
    else
        return false;
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    return split_authority(rest, default_port, out);
}

bool same_authority(const authority &a, const authority &b) {
    std::string_view ha = a.host, hb = b.host;
    // "localhost." names the same host as "localhost".
    if (ha.size() > 1 && ha.back() == '.') ha.remove_suffix(1);
    if (hb.size() > 1 && hb.back() == '.') hb.remove_suffix(1);
    return a.port == b.port && iequal(ha, hb);
}

} // namespace

bool httpd_url_changes(const char *url) {
    // Parsed as the command tree does: "/", the thread number, an optional
    // "/", the section and "/" before the command.
    if (url[0] != '/' || url[1] < '0' || url[1] > '9') return false;
    const char *p = url + 1;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p == '/') p++;
    size_t n = httpd_reply::span_of(p, httpd_reply::kLower, 255);
    if (p[n] != '/') return false;
    std::string_view section(p, n);
    const char *rest = p + n + 1;
    if (section == "action") return *rest != '\0';
    if (section == "detection") return starts_with(rest, "start") || starts_with(rest, "pause");
    if (section == "config")
        return starts_with(rest, "write") || (starts_with(rest, "set?") && strchr(rest, '='));
    if (section == "track") return strchr(rest, '?') != nullptr;
    return false;
}

bool httpd_host_is_loopback(std::string_view host) {
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    if (iequal(host, "localhost")) return true;
    static constexpr std::string_view suffix = ".localhost";
    if (host.size() > suffix.size() && iequal(host.substr(host.size() - suffix.size()), suffix))
        return true;
    if (host.empty() || host.size() > 64) return false;

    if (host.front() == '[') {
        if (host.back() != ']') return false;
        std::string text(host.substr(1, host.size() - 2));
        struct in6_addr a6;
        if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    // An IPv4 address in any form inet_aton reads ("127.1" too); a browser
    // never looks such a name up, so it cannot be rebound.
    for (char ch : host)
        if (!isxdigit(static_cast<unsigned char>(ch)) && ch != '.' && ch != 'x' && ch != 'X')
            return false;
    std::string text(host);
    struct in_addr a4;
    if (inet_aton(text.c_str(), &a4) == 0) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
}

httpd_site httpd_check_site(std::string_view header, bool seen_all, const char *url,
                            bool loopback_only) {
    bool host_seen = false, host_valid = false, host_foreign = false;
    authority host;
    for_each_field(header, [&](std::string_view name, std::string_view value) {
        if (!iequal(name, "host")) return;
        authority a;
        bool valid = split_authority(value, 80, &a);
        if (!host_seen) {
            host_seen = true;
            host_valid = valid;
            host = a;
        }
        if (!valid || !httpd_host_is_loopback(a.host)) host_foreign = true;
    });
    // A page under a rebound name is same-origin to itself: only the name
    // tells. Requests without Host (HTTP/1.0 clients) carry no name at all.
    if (loopback_only && host_foreign) return HTTPD_SITE_HOST;

    if (!httpd_url_changes(url)) return HTTPD_SITE_OK;
    if (!seen_all) return HTTPD_SITE_UNSEEN;

    httpd_site verdict = HTTPD_SITE_OK;
    for_each_field(header, [&](std::string_view name, std::string_view value) {
        if (verdict != HTTPD_SITE_OK) return;
        if (iequal(name, "sec-fetch-site")) {
            // "none": typed in or opened from a bookmark.
            if (!iequal(value, "same-origin") && !iequal(value, "none")) verdict = HTTPD_SITE_FETCH;
        } else if (iequal(name, "origin") || iequal(name, "referer")) {
            authority from;
            if (!host_seen || !host_valid || !url_authority(value, &from) ||
                !same_authority(from, host))
                verdict = iequal(name, "origin") ? HTTPD_SITE_ORIGIN : HTTPD_SITE_REFERER;
        }
    });
    return verdict;
}

const char *httpd_site_text(httpd_site why) {
    switch (why) {
    case HTTPD_SITE_OK:
        break;
    case HTTPD_SITE_HOST:
        return "httpd Forbidden: Host is not a loopback name or address";
    case HTTPD_SITE_FETCH:
        return "httpd Forbidden: a change sent by a page of another site (Sec-Fetch-Site)";
    case HTTPD_SITE_ORIGIN:
        return "httpd Forbidden: a change sent from another origin (Origin)";
    case HTTPD_SITE_REFERER:
        return "httpd Forbidden: a change sent from another origin (Referer)";
    case HTTPD_SITE_UNSEEN:
        return "httpd Forbidden: a change whose header is too long to check";
    }
    return "";
}
