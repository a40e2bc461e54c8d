// The command tree of the control server: thread number, section (config,
// action, detection, track) and command, answered in HTML or plain text.
// This file holds the dispatch and the action and detection sections.
#include "control/webhttpd.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "camera/context.hpp"
#include "base/html.hpp"
#include "base/log.hpp"
#include "control/webhttpd_reply.hpp"

using namespace httpd_reply;

namespace {

// A camera that is not running reads NOT RUNNING whatever its pause flag says; only a running one
// reports PAUSE or ACTIVE.
const char *detection_state(const context *c) {
    if (!c->running) return "NOT RUNNING";
    return c->pause ? "PAUSE" : "ACTIVE";
}

// Sets one flag of the addressed camera, or for thread 0 of every context
// from `first` on (the main context is 0).
void set_flag(context **cnt, unsigned short thread, int first,
              std::atomic<unsigned short> context::*flag, unsigned short value) {
    // For thread 0 the loop walks the context list from index first up to the null entry that ends
    // it, so first = 1 skips the main context and first = 0 includes it.
    if (thread == 0) {
        for (int i = first; cnt[i]; i++)
            (cnt[i]->*flag) = value;
    } else {
        (cnt[thread]->*flag) = value;
    }
}

// The command of a section whose commands take nothing after them; false,
// after answering Not Valid Command, unless it is the whole rest of the URL.
bool whole_command(const char *pointer, size_t length_uri, int fd, context **cnt,
                   std::string &command) {
    // A command is accepted only when the counted span covers all length_uri characters; with
    // "snapshot/x" the span stops at the slash (8 of 10), so the request gets Not Valid Command
    // and the caller returns 1 without sending anything more.
    size_t n = span_of(pointer, kLower, 255);
    if (n != length_uri) {
        not_valid_command(fd, cnt);
        return false;
    }
    command = word(pointer, n);
    return true;
}

// The answer of an action that was carried out.
void action_done(std::string &res, bool html, unsigned short thread, const char *command) {
    // The HTML answer links back to the thread's action menu; the plain-text answer ends with a
    // "Done" line like the other plain replies.
    if (html)
        res_printf(res,
                   "<a href=/%hu/action>&lt;&ndash; back</a><br><br>\n%s for thread %hu done<br>\n",
                   thread, command, thread);
    else
        res_printf(res, "%s for thread %hu\nDone\n", command, thread);
}

} // namespace

// ---- Helpers shared with the tests ----

void url_decode(char *urlencoded, size_t length) {
    // Decoding runs in place: out never gets ahead of i, because each step writes one byte for one
    // read, or one or three bytes for the three an escape takes. For example, "a%41+b" becomes "aA
    // b". Reading stops at length or at the first NUL, and the result is always NUL-terminated.
    char *out = urlencoded;
    size_t i = 0;
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    while (i < length && urlencoded[i]) {
        char ch = urlencoded[i];
        if (ch == '+') {
            *out++ = ' ';
            i++;
        } else if (ch == '%' && i + 2 < length && urlencoded[i + 1] && urlencoded[i + 2]) {
            int hi = hex(urlencoded[i + 1]);
            int lo = hex(urlencoded[i + 2]);
            // "%7F" gives byte 127 and is decoded; "%80" or "%zz" fails this test and is copied
            // back unchanged.
            if (hi >= 0 && lo >= 0 && hi * 16 + lo < 128) {
                *out++ = static_cast<char>(hi * 16 + lo);
            } else {
                // Escapes of bytes from 128 up, and broken ones, stay as written.
                *out++ = '%';
                *out++ = urlencoded[i + 1];
                *out++ = urlencoded[i + 2];
            }
            // Three bytes are consumed whether the escape was decoded or kept, so the hex digits
            // of a kept escape are never read again.
            i += 3;
        } else {
            *out++ = ch;
            i++;
        }
    }
    *out = '\0';
}

// A null help text gives an empty string. Otherwise the text starts after the first "#\n\n#" if
// there is one, else after the first '#', else at the beginning.
std::string httpd_help_text(const char *param_help) {
    if (!param_help) return "";
    // Skip a section banner when there is one.
    const char *start = strstr(param_help, "#\n\n#");
    if (start)
        start += 4;
    else if ((start = strchr(param_help, '#')))
        start += 1;
    else
        start = param_help;
    // The text is escaped first, and then every newline that is followed by '#' becomes "<br>"
    // with the '#' dropped: "# a\n# b" gives " a<br> b".
    std::string text = html_escape(start);
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '#') {
            out += "<br>";
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace httpd_section {

// The thread number has already been range-checked by handle_get. Only restart and quit on thread
// 0 return 0, which ends serving; every other path returns 1.
unsigned short action(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                      int client_socket, context **cnt) {
    int fd = client_socket;
    std::string command;
    if (!whole_command(pointer, length_uri, fd, cnt, command)) return 1;
    bool html = html_mode(cnt);

    if (command == "makemovie") {
        // Thread 0 leaves the main context's own flag alone.
        set_flag(cnt, thread, 1, &context::makemovie, 1);
        action_done(res, html, thread, "makemovie");
    } else if (command == "snapshot") {
        set_flag(cnt, thread, 0, &context::snapshot, 1);
        action_done(res, html, thread, "snapshot");
    } else if (command == "restart") {
        // Thread 0 restarts the whole process by sending SIGHUP to itself. The reply is still sent
        // before returning 0.
        if (thread == 0) {
            tavrik_log(LOG_DEBUG, 0, "httpd restart");
            kill(getpid(), SIGHUP);
            if (html)
                res = "restart in progress ... bye<br>\n<a href='/'>Home</a>";
            else
                res = "restart in progress ...\nDone\n";
            send_page(fd, cnt, res);
            return 0;
        }
        tavrik_log(LOG_DEBUG, 0, "httpd restart thread %d", thread);
        context *c = cnt[thread];
        // A running camera is also told to make a movie and finish. The restart flag is set
        // whether or not the camera is running.
        if (c->running) {
            c->makemovie = 1;
            c->finish = 1;
        }
        c->restart = 1;
        action_done(res, html, thread, "restart");
    } else if (command == "quit") {
        if (thread == 0) {
            tavrik_log(LOG_DEBUG, 0, "httpd quit");
            kill(getpid(), SIGQUIT);
            send_page(fd, cnt,
                      html ? "quit in progress ... bye" : "quit in progress ... bye\nDone\n");
            return 0;
        }
        tavrik_log(LOG_DEBUG, 0, "httpd quit thread %d", thread);
        context *c = cnt[thread];
        // Clearing restart keeps the finished camera from being brought back. makemovie is set so
        // that a movie in progress is closed.
        c->restart = 0;
        c->makemovie = 1;
        c->finish = 1;
        // The supervisor stops counting the watchdog down at this value.
        c->watchdog = -127;
        action_done(res, html, thread, "quit");
    } else {
        not_valid_command(fd, cnt);
        return 1;
    }
    send_page(fd, cnt, res);
    return 1;
}

unsigned short detection(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                         int client_socket, context **cnt) {
    int fd = client_socket;
    std::string command;
    if (!whole_command(pointer, length_uri, fd, cnt, command)) return 1;
    bool html = html_mode(cnt);

    if (command == "status") {
        // For thread 0 this reports the main context's own state, not a summary of every camera.
        const char *state = detection_state(cnt[thread]);
        if (html)
            res_printf(res,
                       "<a href=/%hu/detection>&lt;&ndash; back</a><br><br><b>Thread %hu</b> "
                       "Detection status %s\n",
                       thread, thread, state);
        else
            res_printf(res, "Thread %hu Detection status %s\n", thread, state);
    } else if (command == "start" || command == "pause") {
        // "pause" stores 1 and "start" stores 0. For thread 0, first = 0 applies the value to
        // every context, the main one included.
        unsigned short value = command == "pause" ? 1 : 0;
        set_flag(cnt, thread, 0, &context::pause, value);
        const char *what = value ? "paused" : "resumed";
        if (html)
            res_printf(res,
                       "<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b> "
                       "Detection %s\n",
                       thread, thread, what);
        else
            res_printf(res, "Thread %hu Detection %s\nDone\n", thread, what);
    } else if (command == "connection") {
        // res_printf replaces res, so each piece is appended to page. In text mode page starts
        // empty.
        std::string page;
        if (html) {
            res_printf(res, "<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n", thread);
            page = res;
        }
        // One line per context for thread 0 (HTML lines then end in <br>).
        for (unsigned short i = thread; cnt[i] && (thread == 0 || i == thread); i++) {
            if (html)
                res_printf(res,
                           thread == 0 ? "<b>Thread %hu</b> %s<br>\n" : "<b>Thread %hu</b> %s\n", i,
                           httpd_connection_state(cnt[i]));
            else
                res_printf(res, "Thread %hu %s\n", i, httpd_connection_state(cnt[i]));
            page += res;
        }
        // page holds the whole answer, while res holds only the last line written.
        res = page;
    } else {
        not_valid_command(fd, cnt);
        return 1;
    }
    send_page(fd, cnt, res);
    return 1;
}

} // namespace httpd_section

// ---- Dispatch ----

namespace {

// The menu page of each section and where its commands go.
struct menu_item {
    const char *path;
    const char *html_label;
    const char *text_label;
};
struct section_menu {
    const char *name;
    // For example, action's 4 means "/1/action/abc" (3 characters) never reaches the handler.
    size_t minimum; // characters a command needs after "<section>/"
    unsigned short (*handler)(char *pointer, std::string &res, size_t length_uri,
                              unsigned short thread, int client_socket, context **userdata);
    menu_item items[4];
    // Only track sets this. The others answer an unknown or too-short command without a back link.
    bool back_link_on_error; // an unknown command answers with a back link
};

// Track has three commands; its null fourth item is skipped when the menus are built.
const section_menu section_menus[] = {
    {"config",
     3,
     httpd_section::config,
     {{"list", "list", "list"},
      {"write", "write", "write"},
      {"set", "set", "set"},
      {"get", "get", "get"}},
     false},
    {"action",
     4,
     httpd_section::action,
     {{"makemovie", "makemovie", "makemovie"},
      {"snapshot", "snapshot", "snapshot"},
      {"restart", "restart", "restart"},
      {"quit", "quit", "quit"}},
     false},
    {"detection",
     5,
     httpd_section::detection,
     {{"status", "status", "status"},
      {"start", "start", "start"},
      {"pause", "pause", "pause"},
      {"connection", "connection", "connection"}},
     false},
    {"track",
     3,
     httpd_section::track,
     {{"set", "track set pan/tilt", "set pan/tilt"},
      {"auto", "track auto", "auto"},
      {"status", "track status", "status"},
      {nullptr, nullptr, nullptr}},
     true},
};

} // namespace

// Tried in order: a leading slash, the status and metrics pages, the option reference, the root
// page, then a thread number followed by an optional section and command. The result is 1 except
// when a section handler returns otherwise.
unsigned short handle_get(int client_socket, char *url, void *userdata) {
    auto **cnt = static_cast<context **>(userdata);
    int fd = client_socket;
    std::string res;
    res.reserve(2048);

    // The count stops at the null entry and is capped at 65535 so that it fits the unsigned short
    // thread numbers.
    unsigned short count = 0;
    while (cnt[count] && count < 65535)
        count++;
    bool html = html_mode(cnt);

    if (url[0] != '/') {
        send_error(fd, cnt, not_found_response_template, not_found_response_template_raw);
        return 1;
    }

    // Machine-readable state, beside the command tree; always in their own
    // formats, whatever control_html_output says.
    if (!strcmp(url, "/status.json")) {
        // The header and body go out as written, without the HTML wrapping used by send_page.
        send_template_raw(fd, ok_response_json);
        send_template_raw(fd, httpd_status_json(cnt).c_str());
        return 1;
    }
    if (!strcmp(url, "/metrics")) {
        send_template_raw(fd, ok_response_metrics);
        send_template_raw(fd, httpd_metrics(cnt).c_str());
        return 1;
    }

    // The option reference the [help] links lead to: an HTML file, whatever
    // control_html_output says.
    if (!strcmp(url, httpd_option_help_url)) {
        httpd_option_reference(fd);
        return 1;
    }

    if (!strcmp(url, "/")) {
        std::string page;
        // Thread 0 appears as "All" (or "0" in text mode), followed by threads 1 to count - 1.
        if (html) {
            res_printf(res,
                       "<b>Tavrik " TAVRIK_VERSION
                       " Running [%hu] Threads</b><br>\n<a href='/0/'>All</a><br>\n",
                       count);
            page = res;
            for (unsigned short j = 1; j < count; j++) {
                res_printf(res, "<a href='/%hu/'>Thread %hu</a><br>\n", j, j);
                page += res;
            }
        } else {
            res_printf(res, "Tavrik " TAVRIK_VERSION " Running [%hu] Threads\n0\n", count);
            page = res;
            for (unsigned short j = 1; j < count; j++) {
                res_printf(res, "%hu\n", j);
                page += res;
            }
        }
        send_page(fd, cnt, page);
        return 1;
    }

    // Thread numbers are plain decimal digits; a sign, a missing number or
    // one out of range is not valid.
    char *after = url + 1;
    long number = -1;
    // Checking for a digit first means strtol never sees a sign or leading spaces, so "/-1" and
    // "/+1" get the not-valid page. An overflowing number sets errno and also becomes -1.
    if (*after >= '0' && *after <= '9') {
        errno = 0;
        number = strtol(url + 1, &after, 10);
        if (errno) number = -1;
    }
    // With three contexts, "/3" and anything higher are refused. "/12abc" parses 12 and leaves
    // after pointing at "abc".
    if (number < 0 || number >= count) {
        send_error(fd, cnt, not_found_response_valid, not_found_response_valid_raw,
                   "<a href=/>&lt;&ndash; back</a>\n");
        return 1;
    }
    auto thread = static_cast<unsigned short>(number);
    // At most one slash after the number is skipped. "/1" and "/1/" both give an empty rest and
    // the thread menu, and "/1config" is treated like "/1/config".
    if (*after == '/') after++;
    size_t length_uri = strlen(after);

    if (length_uri == 0) {
        if (html)
            res_printf(
                res,
                "<a href=/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n<a "
                "href='/%hd/config'>config</a><br>\n<a href='/%hd/action'>action</a><br>\n<a "
                "href='/%hd/detection'>detection</a><br>\n<a "
                "href='/%hd/track'>track</a><br>\n",
                thread, thread, thread, thread, thread);
        else
            res_printf(res, "Thread %hd\nconfig\naction\ndetection\ntrack\n", thread);
        send_page(fd, cnt, res);
        return 1;
    }

    // next is the character that ends the section word: '/' before a command, NUL at the end, or
    // anything else.
    size_t n = span_of(after, kLower, 255);
    std::string section = word(after, n);
    char next = after[n];
    // Handlers get the text after "<section>/" when at least this much follows.
    auto handler_rest = [&](size_t minimum) -> char * {
        // "detection/stat" has n = 9 and length 14, below the 9 + 1 + 5 needed, so the result is
        // null.
        if (next != '/' || length_uri < n + 1 + minimum) return nullptr;
        return after + n + 1;
    };

    for (const section_menu &m : section_menus) {
        if (section != m.name) continue;
        // A URL that ends exactly at the section name gets that section's menu page.
        if (length_uri == n) {
            // res_printf replaces the buffer: build the page piece by piece.
            std::string page, piece;
            if (html) {
                res_printf(page,
                           "<a href=/%hd/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n",
                           thread, thread);
                for (const menu_item &item : m.items) {
                    if (!item.path) continue;
                    res_printf(piece, "<a href=/%hd/%s/%s>%s</a><br>\n", thread, m.name, item.path,
                               item.html_label);
                    page += piece;
                }
            } else {
                res_printf(page, "Thread %hd\n", thread);
                for (const menu_item &item : m.items)
                    if (item.path) page += std::string(item.text_label) + "\n";
            }
            res = page;
            send_page(fd, cnt, res);
            return 1;
        }
        // The handler receives the rest after the slash and its length, which is length_uri - n -
        // 1.
        if (char *rest = handler_rest(m.minimum))
            return m.handler(rest, res, length_uri - n - 1, thread, fd, cnt);
        // Config, action and detection answer a short or malformed command here. Only track falls
        // through to the answer with a back link below.
        if (!m.back_link_on_error) {
            not_valid_command(fd, cnt);
            return 1;
        }
        break;
    }
    // This is reached for an unknown section name, and for a track command that is too short or
    // lacks its slash.
    res_printf(res, "<a href=/%hd/>&lt;&ndash; back</a>\n", thread);
    not_valid_command(fd, cnt, res.c_str());
    return 1;
}
