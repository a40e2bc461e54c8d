// The command tree over real connections: navigation, options (list, set,
// get, write), actions, detection and tracking, escaping and hidden
// passwords.

#include "webhttpd_fixture.hpp"

#include <sys/socket.h>

#include "conf/conf.hpp"
#include "support/capture_stderr.hpp"
#include "base/util.hpp"
#include "track/track.hpp"

namespace webhttpd_test {
namespace {

// ---- Navigation and fixed replies (plain text), with one main context and
// two cameras ----

struct PlainCase {
    // The path sent to get, as it appears on the request line.
    const char *path;
    std::string reply; // complete reply
};

// The reply for a thread that exists with an unknown or cut-short command, returned as a
// std::string so it can fill a reply field in the tables.
std::string ncmd() {
    return not_found_response_valid_command_raw;
}

// The server runs with plain output over the main context and two cameras. Unknown thread numbers
// (3, -1, a non-number, a number too long for any integer) are told apart from unknown commands of
// a valid thread. A query that is not query=NAME is a syntax error, while an unknown or hidden
// option name is an unknown command. An empty thread= answers "unknown".
const PlainCase kPlainCases[] = {
    {"/", raw_page("Tavrik " TAVRIK_VERSION " Running [3] Threads\n0\n1\n2\n")},
    {"/2", raw_page("Thread 2\nconfig\naction\ndetection\ntrack\n")},
    {"/2/", raw_page("Thread 2\nconfig\naction\ndetection\ntrack\n")},
    {"/1/action", raw_page("Thread 1\nmakemovie\nsnapshot\nrestart\nquit\n")},
    {"/1/detection", raw_page("Thread 1\nstatus\nstart\npause\nconnection\n")},
    {"/0/track", raw_page("Thread 0\nset pan/tilt\nauto\nstatus\n")},
    {"/0/config/set", raw_page("set needs param_name=value\n")},
    {"/0/config/get", raw_page("get needs param_name\n")},
    {"x", not_found_response_template_raw},
    {"/3/", not_found_response_valid_raw},
    {"/-1/", not_found_response_valid_raw},
    {"/abc", not_found_response_valid_raw},
    {"/99999999999999999999/", not_found_response_valid_raw},
    {"/0/nosuch", ncmd()},
    {"/0/config/", ncmd()},
    {"/0/config/lists", ncmd()},
    {"/0/config/nosuch", ncmd()},
    {"/0/action/snap", ncmd()},
    {"/0/action/snapshotx", ncmd()},
    {"/0/detection/stat", ncmd()},
    {"/0/detection/status2", ncmd()},
    {"/0/config/get?qu", not_valid_syntax_raw},
    {"/0/config/getxyz", ncmd()},
    {"/0/config/get/abcdefghij", not_valid_syntax_raw},
    // Only "query=" may introduce the name.
    {"/0/config/get?name=threshold", not_valid_syntax_raw},
    {"/0/config/get?query=nosuch", ncmd()},
    {"/0/config/get?query=thread", ncmd()},
    {"/1/config/get?query=daemon", ncmd()},
    {"/0/config/get?query=THRESHOLD", ncmd()},
    {"/0/config/get?query=threshold", raw_page("threshold = 1500\nDone\n")},
    {"/1/config/get?query=text_right", raw_page("text_right = %Y-%m-%d\\n%T\nDone\n")},
    {"/0/config/get?query=mask_file", raw_page("mask_file = (null)\nDone\n")},
    {"/0/config/set?threshold", ncmd()},
    {"/0/config/set?=5", ncmd()},
    {"/1/config/set?daemon=on", ncmd()},
    {"/0/config/set?thread=/etc/passwd", ncmd()},
    {"/0/config/set?thread=", raw_page("thread = unknown\nDone\n")},
    {"/0/config/write", raw_page("Thread 0 write\nDone\n")},
};

// Makes gtest show each case by its path in test names and failure messages.
void PrintTo(const PlainCase &c, std::ostream *os) {
    *os << c.path;
}

class Plain : public ControlServer, public ::testing::WithParamInterface<PlainCase> {};

// Compares the whole reply, status line and headers included.
TEST_P(Plain, Reply) {
    start(false);
    EXPECT_EQ(get(GetParam().path), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Tree, Plain, ::testing::ValuesIn(kPlainCases));

// In HTML output, an unknown thread gets a back link to the root, and an unknown command gets a
// back link to its thread's page.
TEST_F(ControlServer, InvalidThreadGetsBackLinkInHtml) {
    start(true);
    EXPECT_EQ(get("/7/config"), std::string(not_found_response_valid) +
                                    "<a href=/>&lt;&ndash; back</a>\n" + end_template);
    EXPECT_EQ(get("/1/what"), std::string(not_found_response_valid_command) +
                                  "<a href=/1/>&lt;&ndash; back</a>\n" + end_template);
    // config with too short a rest: no link.
    EXPECT_EQ(get("/1/config/ab"), not_found_response_valid_command);
}

// The exact markup of a camera's menu, its config menu and its track menu in HTML output.
TEST_F(ControlServer, HtmlMenus) {
    start(true);
    EXPECT_EQ(get("/1/"), html_page("<a href=/>&lt;&ndash; back</a><br><br>\n<b>Thread "
                                    "1</b><br>\n<a href='/1/config'>config</a><br>\n<a "
                                    "href='/1/action'>action</a><br>\n<a "
                                    "href='/1/detection'>detection</a><br>\n<a "
                                    "href='/1/track'>track</a><br>\n"));
    EXPECT_EQ(get("/1/config"),
              html_page("<a href=/1/>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b><br>\n<a "
                        "href=/1/config/list>list</a><br>\n<a "
                        "href=/1/config/write>write</a><br>\n<a "
                        "href=/1/config/set>set</a><br>\n<a href=/1/config/get>get</a><br>\n"));
    // The track menu is shown even without tracking.
    EXPECT_EQ(get("/2/track"),
              html_page("<a href=/2/>&lt;&ndash; back</a><br><br>\n<b>Thread 2</b><br>\n<a "
                        "href=/2/track/set>track set pan/tilt</a><br>\n<a "
                        "href=/2/track/auto>track auto</a><br>\n<a "
                        "href=/2/track/status>track status</a><br>\n"));
}

// make_list(0) leaves only the main context. The root page then counts one thread and offers /0/
// as All, and /1/ is out of range.
TEST_F(ControlServer, RootPageWithOnlyTheMainContext) {
    make_list(0);
    start(true);
    EXPECT_EQ(get("/"), html_page("<b>Tavrik " TAVRIK_VERSION
                                  " Running [1] Threads</b><br>\n<a href='/0/'>All</a><br>\n"));
    EXPECT_EQ(get("/1/"), std::string(not_found_response_valid) +
                              "<a href=/>&lt;&ndash; back</a>\n" + end_template);
}

// ---- Options ----

TEST_F(ControlServer, ListPlainShowsEveryOptionHtmlForACameraLeavesProcessOptionsOut) {
    // The plain list starts with daemon, process_id_file and setup_mode, in that order. It has one
    // line for each entry of config_params, even for a camera, so process-wide options such as
    // daemon and control_port appear.
    start(false);
    std::string plain = body_of(get("/1/config/list"));
    EXPECT_EQ(plain.rfind("daemon = off\nprocess_id_file = (null)\nsetup_mode = off\n", 0), 0u)
        << plain;
    EXPECT_NE(plain.find("\nthreshold = 1500\n"), std::string::npos);
    EXPECT_NE(plain.find("\ncontrol_port = "), std::string::npos);
    int lines = 0;
    for (char ch : plain)
        lines += ch == '\n';
    EXPECT_EQ(lines, config_params_count);

    set(0, "control_html_output", "on");
    // The HTML list of the same camera leaves out daemon and control_port, which the plain list
    // shows.
    std::string html = get("/1/config/list");
    EXPECT_EQ(html.find(">daemon<"), std::string::npos);
    EXPECT_EQ(html.find(">control_port<"), std::string::npos);
    EXPECT_NE(html.find("<li><a href=/1/config/set?threshold>threshold</a> = 1500</li>\n"),
              std::string::npos);
    // Unset for the camera and the main context.
    EXPECT_NE(html.find("<li><a href=/1/config/set?mask_file>mask_file</a> = (not defined)</li>"),
              std::string::npos);
    // The page begins with the OK header, the ini template, a back link to the config menu and the
    // thread title, and only then the list items.
    EXPECT_EQ(html.rfind(std::string(ok_response) + ini_template +
                             "<a href=/1/config>&lt;&ndash; back</a><br><br>\n<b>Thread "
                             "1</b>\n<ul><li>",
                         0),
              0u);
    EXPECT_NE(html.find("</ul><a href=/1/config>&lt;&ndash; back</a></body>\n</html>\n"),
              std::string::npos);
}

TEST_F(ControlServer, HtmlListOfThreadZeroNamesTheCameraFiles) {
    start(true);
    std::string html = get("/0/config/list");
    EXPECT_NE(html.find("<li><a href=/0/config/set?thread>thread</a> = thread " +
                        path("cam1.conf") + "<br>thread " + path("cam2.conf") + "<br></li>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(">daemon</a> = off</li>"), std::string::npos);
}

TEST_F(ControlServer, HtmlListWithoutCamerasSaysNoThreads) {
    make_list(0);
    start(true);
    // With no cameras, the thread option reads "No threads" instead of file names.
    EXPECT_NE(get("/0/config/list").find(">thread</a> = No threads</li>"), std::string::npos);
}

TEST_F(ControlServer, SetThroughThreadZeroReachesEveryContextThroughACameraOnlyThatOne) {
    start(false);
    // The threshold option is stored in the max_changes field. A set through /0/ writes it in all
    // three contexts.
    EXPECT_EQ(get("/0/config/set?threshold=2000"), raw_page("threshold = 2000\nDone\n"));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(options(i)->max_changes, 2000) << "context " << i;
    // A set through /2/ changes only camera 2, so the 2000 from the first set remains in the main
    // context and camera 1.
    EXPECT_EQ(get("/2/config/set?threshold=3000"), raw_page("threshold = 3000\nDone\n"));
    EXPECT_EQ(options(0)->max_changes, 2000);
    EXPECT_EQ(options(1)->max_changes, 2000);
    EXPECT_EQ(options(2)->max_changes, 3000);
    EXPECT_EQ(get("/2/config/get?query=threshold"), raw_page("threshold = 3000\nDone\n"));
    // A camera without a value of its own shows the main one.
    EXPECT_EQ(get("/1/config/get?query=threshold"), raw_page("threshold = 2000\nDone\n"));
}

struct SetCase {
    const char *query;
    const char *reply;  // plain reply body
    const char *stored; // text_left afterwards (NULL: unset)
};

// %41 decodes to A. %C3%A9 would decode to bytes above 0x7f, so it is kept as sent. + becomes a
// blank. A lone % or an invalid hex pair stays as written. An empty value unsets the option, which
// is then shown as (null).
const SetCase kSetCases[] = {
    {"text_left=%41b", "text_left = Ab\nDone\n", "Ab"},
    {"text_left=%C3%A9", "text_left = %C3%A9\nDone\n", "%C3%A9"},
    {"text_left=a+b", "text_left = a b\nDone\n", "a b"},
    {"text_left=50%", "text_left = 50%\nDone\n", "50%"},
    {"text_left=%4G", "text_left = %4G\nDone\n", "%4G"},
    {"text_left=", "text_left = (null)\nDone\n", nullptr},
};

// Names each case by its query in gtest output.
void PrintTo(const SetCase &c, std::ostream *os) {
    *os << c.query;
}

class SetValue : public ControlServer, public ::testing::WithParamInterface<SetCase> {};

// text_left is set first, so the empty-value case shows a value being cleared, not one that was
// never set.
TEST_P(SetValue, IsDecodedAndStored) {
    start(false);
    set(0, "text_left", "before");
    EXPECT_EQ(get(std::string("/0/config/set?") + GetParam().query), raw_page(GetParam().reply));
    // The set goes through /0/, so every context must hold the same result.
    for (int i = 0; i < 3; i++) {
        if (GetParam().stored)
            EXPECT_STREQ(options(i)->text_left, GetParam().stored);
        else
            EXPECT_EQ(options(i)->text_left, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SetValue, ::testing::ValuesIn(kSetCases));

// An empty value means 0 for a number, off for a boolean and 0 for the palette, in every context,
// since each set goes through /0/.
TEST_F(ControlServer, EmptyValueByType) {
    start(false);
    set(0, "threshold_tune", "on");
    EXPECT_EQ(get("/0/config/set?threshold="), raw_page("threshold = 0\nDone\n"));
    EXPECT_EQ(get("/0/config/set?threshold_tune="), raw_page("threshold_tune = off\nDone\n"));
    EXPECT_EQ(get("/0/config/set?v4l2_palette="), raw_page("v4l2_palette = 0\nDone\n"));
    EXPECT_EQ(options(0)->max_changes, 0);
    EXPECT_EQ(options(2)->threshold_tune, 0);
    EXPECT_EQ(options(1)->v4l2_palette, 0);
    set(0, "control_html_output", "on");
    // The same empty value for gap, sent to a camera with HTML output.
    EXPECT_EQ(get("/1/config/set?gap="),
              html_page("<a href=/1/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                        "1</b>\n<ul><li><a href=/1/config/set?gap>gap</a>= 0</li></ul><br><b>Done</"
                        "b>"));
}

// Three refusals: threshold=abc is not a number, 70000 is above the port range, and sometimes is
// not an allowed word for output_normal. Camera 2's own 1700 shows that even a context with its
// own value keeps it.
TEST_F(ControlServer, ValueTheOptionDoesNotAllowIsAValueErrorAndChangesNothing) {
    start(false);
    set(2, "threshold", "1700");
    capture_stderr cap;
    EXPECT_EQ(get("/0/config/set?threshold=abc"), error_value_raw);
    EXPECT_EQ(get("/2/config/set?webcam_port=70000"), error_value_raw);
    EXPECT_EQ(get("/1/config/set?output_normal=sometimes"), error_value_raw);
    // An empty value stands for 0, below the lowest noise level.
    EXPECT_EQ(get("/1/config/set?noise_level="), error_value_raw);
    // Each field is checked in all three contexts, so no context was changed by any refused set.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(options(i)->max_changes, i == 2 ? 1700 : 1500) << i;
        EXPECT_EQ(options(i)->webcam_port, 0) << i;
        EXPECT_STREQ(options(i)->output_normal, "on") << i;
        EXPECT_EQ(options(i)->noise, 32) << i;
    }
    std::string log = cap.text();
    // The log gives the option, the refused value, the reason and the request, which is cut after
    // the option name and so does not repeat the value.
    EXPECT_NE(log.find("Option threshold: \"abc\" is not a number; the option keeps its value "
                       "(control request /0/config/set?threshold)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Option webcam_port: \"70000\" is out of range 0 to 65535"),
              std::string::npos);

    set(0, "control_html_output", "on");
    // An HTML value error adds a back link to the option list.
    EXPECT_EQ(get("/1/config/set?gap=soon"), std::string(error_value) +
                                                 "<a href=/1/config/list>&lt;&ndash; back</a>\n" +
                                                 end_template);
    // A value the option's rule changes is taken, and the reply shows what was sent.
    EXPECT_EQ(get("/1/config/set?framerate=1"),
              html_page("<a href=/1/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                        "1</b>\n<ul><li><a href=/1/config/set?framerate>framerate</a> = "
                        "1</li></ul><b>Done</b>"));
    // framerate 1 is stored in frame_limit as 2 on camera 1, so the rule raised the value while
    // the reply still shows the 1 that was sent. Camera 2 keeps 100.
    EXPECT_EQ(options(1)->frame_limit, 2);
    EXPECT_EQ(options(2)->frame_limit, 100);
}

TEST_F(ControlServer, ValueWithALineBreakIsRefusedAndChangesNothing) {
    start(false);
    // %0A and %0D decode to a line feed and a carriage return. Both are refused as syntax errors
    // before anything is stored.
    EXPECT_EQ(get("/0/config/set?text_left=a%0Aon_event_start%20touch"), not_valid_syntax_raw);
    EXPECT_EQ(get("/0/config/set?text_left=a%0Db"), not_valid_syntax_raw);
    EXPECT_EQ(options(0)->text_left, nullptr);
}

TEST_F(ControlServer, HtmlSetReplyAndOptionForms) {
    start(true);
    // The reply for a set in HTML output: a back link to the list, the thread, and the option as a
    // link to its own form.
    EXPECT_EQ(
        get("/2/config/set?gap=30"),
        html_page("<a href=/2/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                  "2</b>\n<ul><li><a href=/2/config/set?gap>gap</a> = 30</li></ul><b>Done</b>"));
    // The help under the form is httpd_help_text applied to the option's param_help entry.
    std::string help = httpd_help_text(config_params[config_param_index("gap")].param_help);
    EXPECT_EQ(get("/2/config/set?gap"),
              html_page("<a href=/2/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                        "2</b>\n<form action=set?>\n<b>gap</b>&nbsp;<input type=text name='gap' "
                        "value='30' size=50>\n<input type='submit' "
                        "value='set'>\n&nbsp;&nbsp;&nbsp;&nbsp;<a href='" +
                        std::string(httpd_option_help_url) +
                        "#gap' target=_blank>[help]</a></form>\n<hr><i>" + help + "</i>"));
    set(0, "noise_tune", "on");
    // A boolean option gets a select with its current value marked as selected, instead of a text
    // field.
    std::string bool_form = get("/0/config/set?noise_tune");
    EXPECT_NE(bool_form.find("<b>noise_tune</b>&nbsp;<select name='noise_tune'>\n<option "
                             "value='on' selected>on</option>\n<option "
                             "value='off'>off</option>\n</select>"),
              std::string::npos)
        << bool_form;
    // Form for an option the camera may not see, and in plain mode.
    EXPECT_EQ(get("/1/config/set?daemon"), not_found_response_valid_command);
    set(0, "control_html_output", "off");
    EXPECT_EQ(get("/0/config/set?gap"), not_found_response_valid_command_raw);
}

TEST_F(ControlServer, HtmlPickersAndGet) {
    start(true);
    std::string set = get("/1/config/set");
    // The set picker starts with set_template, then a select of option names. For a camera its
    // first option is setup_mode, since daemon and process_id_file are left out.
    EXPECT_EQ(set.rfind(std::string(ok_response) + set_template +
                            "<a href=/1/config>&lt;&ndash; back</a><br><br>\n<b>Thread "
                            "1</b>\n<form name='n'>\n<select name='onames'>\n<option "
                            "value='setup_mode'>setup_mode</option>\n",
                        0),
              0u)
        << set;
    // The picker has no submit button; its button calls show(), the page script that builds the
    // set request.
    EXPECT_NE(set.find("<input type='button' value='set' onclick='javascript:show()'>\n</"
                       "form>\n</body>\n</html>\n"),
              std::string::npos);
    // The get picker of thread 0 starts with daemon, a process-wide option.
    std::string getpage = get("/0/config/get");
    EXPECT_NE(getpage.find("<select name='query'>\n<option value='daemon'>daemon</option>\n"),
              std::string::npos);

    std::string help = httpd_help_text(config_params[config_param_index("threshold")].param_help);
    // A get in HTML output shows the value with a help link and the help text, and links back to
    // the get picker.
    EXPECT_EQ(get("/1/config/get?query=threshold"),
              html_page("<a href=/1/config/get>&lt;&ndash; back</a><br><br>\n<b>Thread "
                        "1</b><br>\n<ul><li>threshold = 1500 &nbsp;&nbsp;&nbsp;&nbsp;<a href='" +
                        std::string(httpd_option_help_url) +
                        "#threshold' target=_blank>[help]</a></li></ul><hr><i>" + help + "</i>"));
}

// Without an installed option reference its path answers a plain 404 in
// either output mode (the page is a file, not a command tree page), and the
// log says where it was looked for.
TEST_F(ControlServer, OptionReferenceNotInstalledIsAPlainNotFound) {
    // The test depends on the reference being absent, so it is skipped where any of the paths
    // exists.
    for (const std::string &p : httpd_option_reference_paths())
        if (access(p.c_str(), F_OK) == 0) GTEST_SKIP() << "installed here: " << p;
    const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-type: text/plain\r\n\r\n"
                                "The option reference (tavrik_options.html) is not installed.\n";
    start(true);
    // The reply is the same plain-text 404 in both output modes, unlike the not-found page of the
    // command tree checked just before it.
    for (bool html : {true, false}) {
        SCOPED_TRACE(html ? "html" : "plain");
        set(0, "control_html_output", html ? "on" : "off");
        EXPECT_EQ(get("x"), html ? not_found_response_template : not_found_response_template_raw);
        capture_stderr cap;
        EXPECT_EQ(get(httpd_option_help_url), missing);
        // The log names the last of httpd_option_reference_paths.
        EXPECT_NE(cap.text().find("Option reference requested, but it is not installed in " +
                                  httpd_option_reference_paths().back()),
                  std::string::npos)
            << cap.text();
    }
}

TEST_F(ControlServer, MarkupInAValueIsEscapedEverywhereItIsShown) {
    start(true);
    const std::string sent = "%3Cscript%3Ealert('x')%3C/script%3E";
    std::string replies = get("/1/config/set?text_left=" + sent);
    // The value is stored decoded, with its markup intact.
    EXPECT_STREQ(options(1)->text_left, "<script>alert('x')</script>");
    replies += get("/1/config/list");
    replies += get("/1/config/get?query=text_left");
    replies += get("/1/config/set?text_left");
    // The list, the get reply and the set form must all show < > and ' escaped as &lt; &gt; and
    // &#39;.
    EXPECT_EQ(replies.find("<script>"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("alert('x')"), std::string::npos);
    EXPECT_NE(replies.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    // Inside the form's quoted attribute.
    EXPECT_NE(replies.find("value='&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;' size=50>"),
              std::string::npos);
}

TEST_F(ControlServer, PasswordValuesNeverAppearInAReply) {
    // Starts the server with op:Secr3tCtl as its control authentication, so every request below
    // carries a Basic Authorization header.
    start(true, "op:Secr3tCtl");
    std::string auth = "Authorization: Basic ";
    {
        // The buffer starts as 32 NULs. The 12 bytes of op:Secr3tCtl encode to 16 base64
        // characters, so c_str() ends right after the code.
        std::string token(32, '\0');
        base64_encode("op:Secr3tCtl", token.data(), 12);
        auth += token.c_str();
        auth += "\r\n";
    }
    std::string all;
    all += get("/0/config/set?mysql_password=Secr3tDb", auth);
    all += get("/2/config/set?netcam_userpass=cam:Secr3tCam", auth);
    EXPECT_STREQ(options(0)->mysql_password, "Secr3tDb");
    EXPECT_STREQ(options(2)->netcam_userpass, "cam:Secr3tCam");
    // Runs HTML output (1) first and plain output (0) second. Each thread's list, get and set form
    // is gathered for each of the three password options.
    for (int html = 1; html >= 0; html--) {
        set(0, "control_html_output", html ? "on" : "off");
        for (const char *t : {"0", "1", "2"}) {
            std::string base = std::string("/") + t + "/config/";
            all += get(base + "list", auth);
            for (const char *name :
                 {"mysql_password", "netcam_userpass", "control_authentication"}) {
                all += get(base + "get?query=" + name, auth);
                all += get(base + "set?" + name, auth);
            }
        }
    }
    // None of the three secrets appears in any reply.
    for (const char *secret : {"Secr3tDb", "Secr3tCam", "Secr3tCtl"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // A set value is shown as httpd_password_placeholder.
    EXPECT_NE(all.find(std::string("mysql_password = ") + httpd_password_placeholder),
              std::string::npos);
    EXPECT_NE(all.find(std::string("netcam_userpass</a> = ") + httpd_password_placeholder),
              std::string::npos);
    // The form leaves the text field of a password empty.
    EXPECT_NE(all.find("name='mysql_password' value='' size=50>"), std::string::npos);
    // Still settable and empty values still shown as unset.
    EXPECT_NE(all.find("<a href=/1/config/set?netcam_userpass>netcam_userpass</a> = (not defined)"),
              std::string::npos);
}

TEST_F(ControlServer, WriteProducesTheConfigurationFiles) {
    start(false);
    get("/0/config/set?threshold=2222");
    get("/1/config/set?gap=17");
    // The write goes through camera 1, yet the main file is written too.
    EXPECT_EQ(get("/1/config/write"), raw_page("Thread 1 write\nDone\n"));

    std::string main_file = read_file(path("tavrik.conf"));
    // The header is the file's path, an empty comment line, the generator line with the version,
    // then two empty lines.
    EXPECT_EQ(main_file.rfind("# " + path("tavrik.conf") +
                                  "\n#\n# This config file was generated by tavrik " TAVRIK_VERSION
                                  "\n\n\n",
                              0),
              0u);
    // The threshold set through /0/ is written to the main file, and gap keeps its 60 there
    // because the gap set went only to camera 1.
    EXPECT_NE(main_file.find("\nthreshold 2222\n\n"), std::string::npos);
    EXPECT_NE(main_file.find("\ngap 60\n\n"), std::string::npos);
    EXPECT_NE(
        main_file.find("\nthread " + path("cam1.conf") + "\nthread " + path("cam2.conf") + "\n\n"),
        std::string::npos);
    std::string cam1 = read_file(path("cam1.conf"));
    EXPECT_NE(cam1.find("\ngap 17\n\n"), std::string::npos);
    // cam1.conf has its own gap 17 and no threshold line, although the set through /0/ also
    // changed threshold in the cameras.
    EXPECT_EQ(cam1.find("\nthreshold "), std::string::npos);

    // The files are exactly what conf_print writes.
    std::string written[3] = {main_file, cam1, read_file(path("cam2.conf"))};
    // Writes the same files again with conf_print from the current options. The comparisons show
    // that the write request produced exactly conf_print's output.
    options_view view = context_list_options(list);
    conf_print(view.list.data());
    EXPECT_EQ(read_file(path("tavrik.conf")), written[0]);
    EXPECT_EQ(read_file(path("cam1.conf")), written[1]);
    EXPECT_EQ(read_file(path("cam2.conf")), written[2]);
}

TEST_F(ControlServer, HtmlWriteAsksFirstWriteyesWrites) {
    start(true);
    // HTML output only asks first; the file must not exist yet.
    EXPECT_EQ(get("/0/config/write"),
              html_page("<a href=/0/config>&lt;&ndash; back</a><br><br>Are you sure? <a "
                        "href=/0/config/writeyes>Yes</a>\n"));
    EXPECT_EQ(access(path("tavrik.conf").c_str(), F_OK), -1);
    // writeyes through camera 2 writes the main file and the camera files alike.
    EXPECT_EQ(get("/2/config/writeyes"),
              html_page("<a href=/2/config>&lt;&ndash; back</a><br><br>\n<b>Thread 2</b>  write "
                        "done !\n"));
    // All files, whatever the thread.
    EXPECT_EQ(access(path("tavrik.conf").c_str(), F_OK), 0);
    EXPECT_EQ(access(path("cam1.conf").c_str(), F_OK), 0);
}

// ---- Actions ----

TEST_F(ControlServer, MakemovieAndSnapshotFlags) {
    start(false);
    // makemovie through /0/ flags both cameras but not the main context.
    EXPECT_EQ(get("/0/action/makemovie"), raw_page("makemovie for thread 0\nDone\n"));
    EXPECT_EQ(list[0]->makemovie, 0);
    EXPECT_EQ(list[1]->makemovie, 1);
    EXPECT_EQ(list[2]->makemovie, 1);
    // snapshot through a camera flags only that camera; through /0/ it flags the main context and
    // the cameras.
    EXPECT_EQ(get("/1/action/snapshot"), raw_page("snapshot for thread 1\nDone\n"));
    EXPECT_EQ(list[1]->snapshot, 1);
    EXPECT_EQ(list[2]->snapshot, 0);
    EXPECT_EQ(get("/0/action/snapshot"), raw_page("snapshot for thread 0\nDone\n"));
    EXPECT_EQ(list[0]->snapshot, 1);
    EXPECT_EQ(list[2]->snapshot, 1);
    set(0, "control_html_output", "on");
    EXPECT_EQ(get("/2/action/makemovie"),
              html_page("<a href=/2/action>&lt;&ndash; back</a><br><br>\nmakemovie for thread 2 "
                        "done<br>\n"));
}

// With no cameras, makemovie through /0/ flags nothing, while snapshot still flags the main
// context.
TEST_F(ControlServer, MakemovieForThreadZeroWithoutCamerasSetsNothing) {
    make_list(0);
    start(false);
    EXPECT_EQ(get("/0/action/makemovie"), raw_page("makemovie for thread 0\nDone\n"));
    EXPECT_EQ(list[0]->makemovie, 0);
    get("/0/action/snapshot");
    EXPECT_EQ(list[0]->snapshot, 1);
}

TEST_F(ControlServer, RestartAndQuitOfOneCamera) {
    start(false);
    // No camera threads run in this fixture, so running is set by hand.
    list[1]->running = 1;
    // Restarting a running camera sets makemovie, finish and restart.
    EXPECT_EQ(get("/1/action/restart"), raw_page("restart for thread 1\nDone\n"));
    EXPECT_EQ(list[1]->makemovie, 1);
    EXPECT_EQ(list[1]->finish, 1);
    EXPECT_EQ(list[1]->restart, 1);
    // Not running: only asked to start again.
    EXPECT_EQ(get("/2/action/restart"), raw_page("restart for thread 2\nDone\n"));
    EXPECT_EQ(list[2]->finish, 0);
    EXPECT_EQ(list[2]->restart, 1);

    set(0, "control_html_output", "on");
    // quit clears the restart flag set just before, sets makemovie and finish, and puts watchdog
    // at -127.
    EXPECT_EQ(get("/2/action/quit"),
              html_page("<a href=/2/action>&lt;&ndash; back</a><br><br>\nquit for thread 2 "
                        "done<br>\n"));
    EXPECT_EQ(list[2]->restart, 0);
    EXPECT_EQ(list[2]->makemovie, 1);
    EXPECT_EQ(list[2]->finish, 1);
    EXPECT_EQ(list[2]->watchdog, -127);
    // The server itself goes on.
    EXPECT_EQ(get("/0/detection/status").rfind(ok_response, 0), 0u);
}

// ---- Detection ----

TEST_F(ControlServer, PauseStartStatusAndConnection) {
    // Only the cameras are marked running, and camera 2 is marked as having lost its connection.
    start(false);
    list[1]->running = 1;
    list[2]->running = 1;
    list[2]->lost_connection = 1;
    // Pause through /0/ pauses all three contexts. The main context still reports NOT RUNNING,
    // because status checks running before pause.
    EXPECT_EQ(get("/0/detection/pause"), raw_page("Thread 0 Detection paused\nDone\n"));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(list[i]->pause, 1) << i;
    EXPECT_EQ(get("/0/detection/status"), raw_page("Thread 0 Detection status NOT RUNNING\n"));
    EXPECT_EQ(get("/1/detection/status"), raw_page("Thread 1 Detection status PAUSE\n"));
    // start through a camera resumes only that camera; camera 1 stays paused until the /0/ start
    // below.
    EXPECT_EQ(get("/2/detection/start"), raw_page("Thread 2 Detection resumed\nDone\n"));
    EXPECT_EQ(list[1]->pause, 1);
    EXPECT_EQ(list[2]->pause, 0);
    EXPECT_EQ(get("/2/detection/status"), raw_page("Thread 2 Detection status ACTIVE\n"));
    // connection through /0/ gives one line for each context, in list order.
    EXPECT_EQ(get("/0/detection/connection"),
              raw_page("Thread 0 NOT RUNNING\nThread 1 Connection OK\nThread 2 Lost connection\n"));

    set(0, "control_html_output", "on");
    EXPECT_EQ(get("/1/detection/connection"),
              html_page("<a href=/1/detection>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b> "
                        "Connection OK\n"));
    // start through /0/ resumes camera 1 as well.
    EXPECT_EQ(get("/0/detection/start"),
              html_page("<a href=/0/detection>&lt;&ndash; back</a><br><br>\n<b>Thread 0</b> "
                        "Detection resumed\n"));
    EXPECT_EQ(list[1]->pause, 0);
    EXPECT_EQ(get("/1/detection/status"),
              html_page("<a href=/1/detection>&lt;&ndash; back</a><br><br><b>Thread 1</b> "
                        "Detection status ACTIVE\n"));
}

// ---- Tracking (generic mount on camera 1) ----

class Tracking : public ControlServer {
  protected:
    void SetUp() override {
        ControlServer::SetUp();
        // Camera 1 gets generic tracking with track_move_wait 7 and a 320x240 image. Camera 2 has
        // no tracking type.
        make_list(2);
        set(1, "track_type", std::to_string(TRACK_TYPE_GENERIC));
        set(1, "track_move_wait", "7");
        // Without a camera thread the test hands the options to the tracking
        // record itself, before the server runs.
        context_take_options(list[1]);
        list[1]->imgs.width = 320;
        list[1]->imgs.height = 240;
        start(false);
    }
};

struct TrackCase {
    const char *query; // after /1/track/
    std::string reply;
    unsigned short moved; // context moved afterwards
};

// Shorthand for the value-error reply in the table below.
std::string ve() {
    return error_value_raw;
}
// Shorthand for the syntax-error reply in the table below.
std::string nvs() {
    return not_valid_syntax_raw;
}

// A relative move (pan, tilt) leaves moved at 7, the track_move_wait; an absolute move (x, y)
// leaves 10. x and y may come in either order, and the reply names x first. These are syntax
// errors: mixing relative and absolute, a repeated key, a missing '=', an unknown key, an
// over-long number, or a bad first value. A bad or empty value after an '&' is a value error. Any
// refused command leaves moved at 0.
const TrackCase kTrackCases[] = {
    {"set?pan=10", raw_page("track set relative pan=10\nDone\n"), 7},
    {"set?tilt=-5", raw_page("track set relative tilt=-5\nDone\n"), 7},
    {"set?x=5", raw_page("track set absolute x=5\nDone\n"), 10},
    {"set?y=-20", raw_page("track set absolute y=-20\nDone\n"), 10},
    {"set?y=3&x=4", raw_page("track absolute set x=4 y=3\nDone\n"), 10},
    {"set?x=1&pan=2", nvs(), 0},
    {"set?pan=1&pan=2", nvs(), 0},
    {"set?pan=", ve(), 0},
    {"set?pan=1&", ve(), 0},
    {"set?pan=1&tilt", nvs(), 0},
    {"set?pan=1&tilt=", ve(), 0},
    {"set?pan=1&tilt=2x", ve(), 0},
    {"set?pan=1x", nvs(), 0},
    {"set?pan=12345678901", nvs(), 0},
    {"set?zoom=1", nvs(), 0},
    {"set?=1", nvs(), 0},
    {"set?pa", nvs(), 0},
    {"set?p", ncmd(), 0},
    {"setx", ncmd(), 0},
    {"status", raw_page("Thread 1\n track auto disabled\nDone\n"), 0},
    {"auto", raw_page("auto accepts only  0,1 or status as valid value\n"), 0},
    {"auto?value=status", raw_page("Thread 1\n track auto disabled\nDone\n"), 0},
    {"auto?value=2", ncmd(), 0},
    {"auto?value=", ncmd(), 0},
    {"auto?val=1", ncmd(), 0},
    {"set", raw_page("set needs a pan/tilt or x/y values\n"), 0},
    {"nosuch", ncmd(), 0},
};

// Names each case by its query in gtest output.
void PrintTo(const TrackCase &c, std::ostream *os) {
    *os << c.query;
}

class TrackTable : public Tracking, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(TrackTable, Reply) {
    // moved shows whether the mount was moved and how.
    EXPECT_EQ(get(std::string("/1/track/") + GetParam().query), GetParam().reply);
    EXPECT_EQ(list[1]->moved, GetParam().moved);
}

INSTANTIATE_TEST_SUITE_P(Commands, TrackTable, ::testing::ValuesIn(kTrackCases));

// Moves pan first, then tilt, with a pause between them that must last at least 900 ms.
TEST_F(Tracking, PanAndTiltMovesBothWithAPauseBetween) {
    auto begin = std::chrono::steady_clock::now();
    // With both pan and tilt, the reply reads "track relative" with no "set".
    EXPECT_EQ(get("/1/track/set?pan=10&tilt=5"), raw_page("track relative pan=10 tilt=5\nDone\n"));
    // The pause between the two moves is part of the protocol with the mount.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_EQ(list[1]->moved, 7);
}

TEST_F(Tracking, AutoSwitchesTheCamerasTracking) {
    // value=1 switches on automatic tracking of camera 1.
    EXPECT_EQ(get("/1/track/auto?value=1"), raw_page("track auto enabled\nDone\n"));
    // The option of that camera only; its camera thread hands it on.
    EXPECT_EQ(options(1)->track_auto, 1);
    EXPECT_EQ(options(2)->track_auto, 0);
    EXPECT_EQ(get("/1/track/status"), raw_page("Thread 1\n track auto enabled\nDone\n"));
    set(0, "control_html_output", "on");
    EXPECT_EQ(get("/1/track/auto"),
              html_page("<a href=/1/track>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b>\n<form "
                        "action='auto'><select name='value'>\n<option value='0' "
                        "selected>Disable</option><option value='1' selected>Enable</option>\n"
                        "<option value='status'>status</option>\n</select><input type=submit "
                        "value='set'>\n</form>\n"));
    EXPECT_EQ(get("/1/track/auto?value=0"),
              html_page("<a href=/1/track>&lt;&ndash; back</a><br><br><b>Thread 1</b><br>track "
                        "auto disabled<br>"));
    EXPECT_EQ(options(1)->track_auto, 0);
    // Hands the option to the tracking record, as a camera thread would, which then shows tracking
    // as inactive.
    context_take_options(list[1]);
    EXPECT_EQ(list[1]->track.active, 0);
}

// Camera 2 and the main context have no track type, so every track command, whether status or set,
// gives the not-enabled reply.
TEST_F(Tracking, WithoutTrackingTypeEveryCommandSaysNotEnabled) {
    EXPECT_EQ(get("/2/track/status"), not_track_raw);
    EXPECT_EQ(get("/0/track/set?pan=1"), not_track_raw);
    set(0, "control_html_output", "on");
    EXPECT_EQ(get("/2/track/set"),
              std::string(not_track) + "<a href=/2/>&lt;&ndash; back</a>\n" + end_template);
}

// The stepper's serial port does not exist, so every move fails with a track error and moved stays
// 0.
TEST_F(ControlServer, FailedMoveIsATrackError) {
    // A stepper mount whose serial port does not exist cannot move.
    make_list(2);
    set(2, "track_type", std::to_string(TRACK_TYPE_STEPPER));
    set(2, "track_port", path("no_such_tty"));
    // Hands the options to the tracking record before the server starts, as no camera thread does
    // it here.
    context_take_options(list[2]);
    start(false);
    EXPECT_EQ(get("/2/track/set?pan=3"), track_error_raw);
    set(0, "control_html_output", "on");
    EXPECT_EQ(get("/2/track/set?x=3"),
              std::string(track_error) +
                  "<a href=/2/track>&lt;&ndash; back</a><br><br><b>Thread 2</b>\n" + end_template);
    EXPECT_EQ(list[2]->moved, 0);
}

// ---- Direct calls for what a request line cannot carry ----

class Direct : public ControlServer {
  protected:
    // Calls handle_get on one end of a socket pair and reads the reply from the other end. Closing
    // sv[0] first lets read_all see end of file.
    std::string call(const char *url) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // handle_get takes a non-const char *, so it gets a writable copy of the URL.
        std::string copy = url;
        handle_get(sv[0], copy.data(), list);
        close(sv[0]);
        std::string reply = read_all(sv[1]);
        close(sv[1]);
        return reply;
    }
};

// A blank would end the path on a real request line, so only a direct call can deliver one. The
// value is refused and nothing is stored.
TEST_F(Direct, ValueWithABlankIsNotValidSyntax) {
    make_list(1);
    EXPECT_EQ(call("/0/config/set?text_left=a b"), not_valid_syntax);
    EXPECT_EQ(options(0)->text_left, nullptr);
}

struct DecodeCase {
    const char *in;
    const char *out;
};

// url_decode works in place. It decodes %XX only below %80, turns + into a blank, and keeps short,
// non-hex or lone % sequences as written. With %%41 the first % is not followed by hex digits, and
// the second % is kept too.
TEST(UrlDecode, Table) {
    const DecodeCase cases[] = {
        {"%41", "A"},         {"%7e", "~"},       {"%7F", "\x7f"},  {"%80", "%80"},
        {"%C3%A9", "%C3%A9"}, {"a+b", "a b"},     {"%", "%"},       {"%4", "%4"},
        {"%%41", "%%41"},     {"%zz%41", "%zzA"}, {"%20%2B", " +"}, {"", ""},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        url_decode(s.data(), s.size());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
}

TEST(HelpText, SkipsTheBannerAndBreaksLines) {
    // The lines of the banner up to the empty line are dropped. Each remaining line loses its
    // leading '#' but keeps the blank after it, lines are joined with <br>, and markup is escaped.
    EXPECT_EQ(httpd_help_text("#####\n# Banner\n#####\n\n# First line.\n# Second <b>."),
              " First line.<br> Second &lt;b&gt;.");
    EXPECT_EQ(httpd_help_text("# Only one."), " Only one.");
}

} // namespace
} // namespace webhttpd_test
