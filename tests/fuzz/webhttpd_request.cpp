// Arbitrary bytes as one control request: the request reader, the checks on
// where it comes from (Host, Origin, Referer, Sec-Fetch-Site), the
// authentication check and the whole command tree, on a fresh context list.
// The first byte chooses whether a credential is expected, the output mode
// and whether the server counts as listening on loopback only.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/html.hpp"
#include "conf/config.hpp"
#include "camera/context.hpp"
#include "track/track.hpp"
#include "control/webhttpd.hpp"

namespace {

context **make_list(bool html, bool localhost) {
    auto **list = static_cast<context **>(calloc(4, sizeof(context *)));
    for (int i = 0; i < 3; i++) {
        context *c = context_new();
        c->threadnr = i;
        config *record = conf_new();
        // "write" goes somewhere harmless.
        record->conf_filename = mystrdup("/dev/null");
        record->control_html_output = html;
        record->control_localhost = localhost;
        if (i == 1) record->track_type = TRACK_TYPE_GENERIC;
        context_use_options(c, conf_snapshot(*record));
        conf_delete(record);
        list[i] = c;
    }
    list[1]->running = 1;
    return list;
}

void free_list(context **list) {
    for (int i = 0; list[i]; i++)
        context_delete(list[i]);
    free(list);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Restart and quit of thread 0 signal the own process.
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // A relative pan and tilt together pause a second between the moves.
    if (text.find("pan") != std::string::npos && text.find("tilt") != std::string::npos) return 0;

    // The pieces on their own.
    httpd_request req;
    httpd_parse_request_line(text.c_str(), &req);
    std::string value = text;
    url_decode(value.data(), value.size());
    html_escape(text);
    httpd_help_text(text.c_str());
    httpd_url_changes(text.c_str());
    httpd_host_is_loopback(text);
    httpd_check_site(text, true, req.url, data[0] & 4);

    // The whole request over a socket.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    context **list = make_list(data[0] & 1, (data[0] & 4) != 0);
    const char *auth = (data[0] & 2) ? "YWRtaW46c2VjcmV0" : nullptr;

    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(sv[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    read_client(sv[0], list, auth);
    close(sv[0]);
    char buf[4096];
    while (read(sv[1], buf, sizeof(buf)) > 0) {
    }
    close(sv[1]);

    free_list(list);
    return 0;
}
