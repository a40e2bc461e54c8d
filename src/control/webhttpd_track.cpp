// The track section of the command tree: manual pan/tilt moves and the
// automatic tracking switch.
#include "control/webhttpd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "track/track.hpp"
#include "control/webhttpd_reply.hpp"

using namespace httpd_reply;

namespace {

// On EINTR, nanosleep leaves the unslept time in ts, and the loop sleeps again with it, so about a
// full second passes even when signals arrive.
void pause_one_second() {
    struct timespec ts = {1, 0};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

struct track_param {
    std::string name;
    std::string value;
};

// The four accepted parameter names: pan/tilt give a relative move, x/y an absolute one.
bool is_axis(const std::string &p) {
    return p == "pan" || p == "tilt" || p == "x" || p == "y";
}

// Reads "P1=V1[&P2=V2]" at p. Returns 0 and fills the parameters, or the
// reply to give: 1 Not Valid Syntax, 2 Value Error.
int parse_movement(const char *p, track_param *first, track_param *second, bool *has_second) {
    *has_second = false;
    // Name: up to 255 lowercase letters, followed directly by '='.
    size_t n = span_of(p, kLower, 255);
    if (n == 0 || p[n] != '=') {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 1");
        return 1;
    }
    first->name = word(p, n);
    if (!is_axis(first->name)) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 2");
        return 1;
    }
    p += n + 1;
    // Value: up to 10 characters from kNumberChars. An empty value is a value error, not a syntax
    // error.
    n = span_of(p, kNumberChars, 10);
    if (n == 0) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 3");
        return 2;
    }
    first->value = word(p, n);
    p += n;
    // A single parameter is done here. has_second stays false and second is left untouched.
    if (*p == '\0') return 0;

    // A second name is only looked for when a character follows the separator.
    size_t m = p[1] ? span_of(p + 1, kLower, 255) : 0;
    if (p[0] != '&' || m == 0) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 4");
        // When the tail is not "&name", the reply depends on whether an '&' appears anywhere in
        // it. "pan=5x" gives 1; "pan=5x&tilt=3" and "pan=5&" give 2.
        return strchr(p, '&') ? 2 : 1;
    }
    second->name = word(p + 1, m);
    const std::string &a = first->name, &b = second->name;
    // The second name must be the partner of the first: pan with tilt, or x with y, in either
    // order. Repeating an axis or mixing pan with x is a syntax error.
    if (b == "pan") {
        if (a != "tilt") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 5");
            return 1;
        }
    } else if (b == "tilt") {
        if (a != "pan") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 6");
            return 1;
        }
    } else if (b == "x") {
        if (a != "y") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 7");
            return 1;
        }
    } else if (b == "y") {
        if (a != "x") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 8");
            return 1;
        }
    } else {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 9");
        return 1;
    }
    p += 1 + m;
    if (*p != '=') {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 10");
        return 1;
    }
    p++;
    n = span_of(p, kNumberChars, 10);
    if (n == 0) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 11");
        return 2;
    }
    second->value = word(p, n);
    // Anything after the second value is a value error.
    if (p[n] != '\0') {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 12");
        return 2;
    }
    *has_second = true;
    return 0;
}

// track/set?...: p points after "set?".
void track_set(int fd, std::string &res, unsigned short thread, context **cnt, const char *p) {
    track_param first, second;
    bool has_second;
    int bad = parse_movement(p, &first, &second, &has_second);
    if (bad == 1) {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    if (bad == 2) {
        send_error(fd, cnt, error_value, error_value_raw);
        return;
    }

    context *c = cnt[thread];
    std::string pan, tilt, x, y;
    // Values are sorted by axis name. The second parameter only counts when it was parsed.
    for (const track_param *t : {&first, has_second ? &second : nullptr}) {
        if (!t) continue;
        if (t->name == "pan") pan = t->value;
        if (t->name == "tilt") tilt = t->value;
        if (t->name == "x") x = t->value;
        if (t->name == "y") y = t->value;
    }

    // Builds the move from the two offsets and the image size, calls track_move, and keeps its
    // result in c->moved, where 0 counts as failure.
    auto relative = [c](int pan_deg, int tilt_deg) {
        coord cent = {};
        cent.x = pan_deg;
        cent.y = tilt_deg;
        cent.width = c->imgs.width;
        cent.height = c->imgs.height;
        c->moved = track_move(&c->track, c->cap.video_dev, &cent, c->imgs.width, c->imgs.height, 1);
        return c->moved;
    };

    bool ok;
    // With both axes, pan moves first and tilt follows after a one-second pause. A failed pan
    // skips the tilt.
    if (!pan.empty() && !tilt.empty()) {
        ok = relative(atoi(pan.c_str()), 0) != 0;
        if (ok) {
            pause_one_second();
            ok = relative(0, atoi(tilt.c_str())) != 0;
        }
    } else if (!pan.empty()) {
        ok = relative(atoi(pan.c_str()), 0) != 0;
    } else if (!tilt.empty()) {
        ok = relative(0, atoi(tilt.c_str())) != 0;
    } else {
        // Absolute move: an axis that was not given is passed as 1000.
        int ax = x.empty() ? 1000 : atoi(x.c_str());
        int ay = y.empty() ? 1000 : atoi(y.c_str());
        c->moved = track_center(&c->track, c->cap.video_dev, 1, ax, ay);
        ok = c->moved != 0;
    }

    // A failed move replies with track_error and a back link to the track page.
    if (!ok) {
        res_printf(res, "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b>\n",
                   thread, thread);
        send_error(fd, cnt, track_error, track_error_raw, res.c_str());
        return;
    }

    // head holds a copy of the link and thread header. In HTML mode each branch passes it back in
    // as the first %s; plain replies leave it out.
    bool html = html_mode(cnt);
    std::string head;
    res_printf(res, "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>\n",
               thread, thread);
    head = res;
    if (!pan.empty() && !tilt.empty()) {
        if (html)
            res_printf(res, "%strack relative pan=%s tilt=%s\n", head.c_str(), pan.c_str(),
                       tilt.c_str());
        else
            res_printf(res, "track relative pan=%s tilt=%s\nDone\n", pan.c_str(), tilt.c_str());
    } else if (!pan.empty()) {
        if (html)
            res_printf(res, "%strack set relative pan=%s<br>\n", head.c_str(), pan.c_str());
        else
            res_printf(res, "track set relative pan=%s\nDone\n", pan.c_str());
    } else if (!tilt.empty()) {
        if (html)
            res_printf(res, "%strack set relative tilt=%s\n", head.c_str(), tilt.c_str());
        else
            res_printf(res, "track set relative tilt=%s\nDone\n", tilt.c_str());
    } else if (!x.empty() && !y.empty()) {
        if (html)
            res_printf(res, "%strack absolute set x=%s y=%s<br>\n", head.c_str(), x.c_str(),
                       y.c_str());
        else
            res_printf(res, "track absolute set x=%s y=%s\nDone\n", x.c_str(), y.c_str());
    } else if (!x.empty()) {
        if (html)
            res_printf(res, "%strack set absolute x=%s\n", head.c_str(), x.c_str());
        else
            res_printf(res, "track set absolute x=%s\nDone\n", x.c_str());
    } else {
        if (html)
            res_printf(res, "%strack set absolute y=%s<br>\n", head.c_str(), y.c_str());
        else
            res_printf(res, "track set absolute y=%s\nDone\n", y.c_str());
    }
    send_page(fd, cnt, res);
}

// track/auto?value=V: p points after "auto?".
void track_auto(int fd, std::string &res, unsigned short thread, context **cnt, const char *p) {
    // Expects "value=" followed by up to 255 characters from kKeyChars. Any other key, or an empty
    // value, is not a valid command.
    size_t k = span_of(p, kLower, 255);
    size_t n = p[k] == '=' ? span_of(p + k + 1, kKeyChars, 255) : 0;
    if (p[k] != '=' || word(p, k) != "value" || n == 0) {
        not_valid_command(fd, cnt);
        return;
    }
    std::string value = word(p + k + 1, n);
    context *c = cnt[thread];
    bool html = html_mode(cnt);
    // "status" reports the current switch without changing it.
    if (value == "status") {
        const char *state = c->track.active ? "enabled" : "disabled";
        if (html)
            res_printf(res,
                       "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>track "
                       "auto %s",
                       thread, thread, state);
        else
            res_printf(res, "Thread %hu\n track auto %s\nDone\n", thread, state);
        send_page(fd, cnt, res);
        return;
    }
    // strtol reads the leading digits: "1" and "01" both give 1, "2" is rejected, and a value with
    // no leading digits reads as 0.
    long active = strtol(value.c_str(), nullptr, 10);
    if (active != 0 && active != 1) {
        not_valid_command(fd, cnt);
        return;
    }
    // After the 0 or 1 check, active always fits in the unsigned short.
    c->track.active = static_cast<unsigned short>(active);
    const char *state = active ? "enabled" : "disabled";
    if (html)
        res_printf(res,
                   "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>track auto "
                   "%s<br>",
                   thread, thread, state);
    else
        res_printf(res, "track auto %s\nDone\n", state);
    send_page(fd, cnt, res);
}

} // namespace

namespace httpd_section {

unsigned short track(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                     int client_socket, context **cnt) {
    int fd = client_socket;
    bool html = html_mode(cnt);
    // A camera whose track type is 0 gets the not_track error with a back link, whatever command
    // was asked for.
    if (cnt[thread]->track.type == 0) {
        res_printf(res, "<a href=/%hd/>&lt;&ndash; back</a>\n", thread);
        send_error(fd, cnt, not_track, not_track_raw, res.c_str());
        return 1;
    }
    // The command is the run of lowercase letters, and question is the character after it: '?'
    // means parameters follow.
    size_t n = span_of(pointer, kLower, 255);
    std::string command = word(pointer, n);
    char question = pointer[n];

    // length_uri equal to the command's length means nothing follows the command.
    if (command == "status" && length_uri == 6) {
        const char *state = cnt[thread]->track.active ? "enabled" : "disabled";
        if (html)
            res_printf(
                res,
                "<a href=/%hu/track>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>track "
                "auto %s",
                thread, thread, state);
        else
            res_printf(res, "Thread %hu\n track auto %s\nDone\n", thread, state);
        send_page(fd, cnt, res);
    } else if (command == "auto" && length_uri == 4) {
        if (html) {
            const char *sel = cnt[thread]->track.active ? "selected" : "";
            res_printf(res,
                       "<a href=/%hu/track>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<form "
                       "action='auto'><select name='value'>\n<option value='0' %s>Disable</"
                       "option><option value='1' %s>Enable</option>\n<option "
                       "value='status'>status</option>\n</select><input type=submit "
                       "value='set'>\n</form>\n",
                       thread, thread, sel, sel);
            send_page(fd, cnt, res);
        } else {
            // Outside HTML mode a bare "auto" only gets a usage line.
            send_page(fd, cnt, "auto accepts only  0,1 or status as valid value\n");
        }
    } else if (command == "auto" && question == '?') {
        // pointer + 5 skips "auto?".
        track_auto(fd, res, thread, cnt, pointer + 5);
    } else if (command == "set" && length_uri == 3) {
        if (html) {
            res_printf(res,
                       "<a href=/%hu/track>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>\n"
                       "<form action='set'>\nPan<input type=text name='pan' value=''>\nTilt<input "
                       "type=text name='tilt' value=''>\n<input type=submit value='set "
                       "relative'>\n</form>\n<form action='set'>\nX<input type=text name='x' "
                       "value=''>\nY<input type=text name='y' value=''>\n<input type=submit "
                       "value='set absolute'>\n</form>\n",
                       thread, thread);
            send_page(fd, cnt, res);
        } else {
            // Outside HTML mode a bare "set" only gets a usage line.
            send_page(fd, cnt, "set needs a pan/tilt or x/y values\n");
        }
    } else if (command == "set" && length_uri >= 6 && question == '?') {
        track_set(fd, res, thread, cnt, pointer + 4);
    } else {
        not_valid_command(fd, cnt);
    }
    // Every outcome, including errors, has already been answered on the socket, and the function
    // returns 1.
    return 1;
}

} // namespace httpd_section
