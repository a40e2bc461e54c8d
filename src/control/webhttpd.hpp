#pragma once
// The HTTP control server: one thread for the whole process that reads one
// GET request per connection, checks where it comes from and its Basic
// authentication, and answers the command tree (options, actions, detection,
// tracking) in HTML or plain text. Clients are served side by side from one
// poll loop, so a slow or silent client holds up nobody.

#include <cstddef>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

struct context;

// Held by the server while it decides on and answers one request, and by the
// supervisor while it puts a fresh context into the list.
extern pthread_mutex_t httpd_mutex;
// Seconds a client may take to send its whole request, and again to take the
// whole reply.
extern int httpd_client_timeout;
// Milliseconds between looks at the main context's finish flag when nothing
// wakes the server (a signal handler sets the flag without a wake).
extern int httpd_finish_check_ms;

enum {
    HTTPD_MAX_CLIENTS = 128,  // connections served at once; more wait to be accepted
    HTTPD_HEADER_MAX = 16384, // header bytes looked at for where a request comes from
};

// The start of every 200 reply of the command tree and the status pages:
// only the content type that follows differs.
#define HTTPD_OK_HEADERS                                                                           \
    "HTTP/1.1 200 OK\r\n"                                                                          \
    "Server: Tavrik-httpd/" TAVRIK_VERSION "\r\n"                                                  \
    "Connection: close\r\n"                                                                        \
    "Max-Age: 0\r\n"                                                                               \
    "Expires: 0\r\n"                                                                               \
    "Cache-Control: no-cache\r\n"                                                                  \
    "Cache-Control: private\r\n"                                                                   \
    "Pragma: no-cache\r\n"

// Fixed reply texts. A "_raw" twin is the plain-text form used when
// control_html_output is off.
extern const char ok_response[];
extern const char ok_response_raw[];
extern const char ini_template[];
extern const char set_template[];
extern const char end_template[];
extern const char bad_request_response[];
extern const char bad_request_response_raw[];
extern const char bad_method_response_template[];
extern const char bad_method_response_template_raw[];
extern const char request_auth_response_template[];
extern const char not_found_response_template[];
extern const char not_found_response_template_raw[];
extern const char not_found_response_valid[];
extern const char not_found_response_valid_raw[];
extern const char not_found_response_valid_command[];
extern const char not_found_response_valid_command_raw[];
extern const char not_valid_syntax[];
extern const char not_valid_syntax_raw[];
extern const char not_track[];
extern const char not_track_raw[];
extern const char track_error[];
extern const char track_error_raw[];
extern const char error_value[];
extern const char error_value_raw[];
// A request refused because it comes from another site, or names a host that
// is not this machine while the server listens on loopback only.
extern const char forbidden_response[];
extern const char forbidden_response_raw[];

// Where the help links of the option pages point ("#" and the option name
// are appended): the option reference, served by this server at this path.
extern const char httpd_option_help_url[];
// Shown instead of the value of a password option that is set.
extern const char httpd_password_placeholder[];

// ---- Server ----

// Thread body; arg is the context list. Serves until it sees the main
// context's finish flag (while no camera thread runs on that context), the
// process-wide finish flag or tavrik_web_control_stop (at once after
// tavrik_web_control_wake, else within a second), or a handler asks to stop.
void *tavrik_web_control(void *arg);
// Starts tavrik_web_control as a joinable thread on list, with every signal
// blocked in it, after joining a server that has ended by itself. Main thread
// only. Returns the pthread_create result.
int tavrik_web_control_start(context **list);
// Makes a running server look at the main context's finish flag now; call it
// after setting the flag. Safe from any thread, before or after the start.
void tavrik_web_control_wake();
// Tells the server started by tavrik_web_control_start to end and joins it,
// waiting up to seconds. Returns 0 once no server thread is left, or -1
// (logged) when it did not end: it may still use its context list, which must
// then not be released. Main thread only.
int tavrik_web_control_stop(int seconds);

// The server itself; returns when it ends.
void httpd_run(context **cnt);
// Waits up to timeout seconds for a connection on serverfd and accepts it
// (non-blocking, closed on exec). Returns the client descriptor, or a
// negative value when none arrived.
int acceptnonblocking(int serverfd, int timeout);
// Reads and answers one request on its own, waiting for the client (within
// httpd_client_timeout). userdata is the context list, auth the expected
// Base64 credential or NULL. Returns the keep-serving flag.
unsigned short read_client(int client_socket, void *userdata, const char *auth);

// ---- Request parsing, on a buffer ----

enum {
    HTTPD_RECV_BUFFER = 1024, // receive buffer; one byte stays for the NUL
    HTTPD_METHOD_MAX = 9,
    HTTPD_URL_MAX = 511,
    HTTPD_PROTOCOL_MAX = 9,
};

struct httpd_request {
    char method[HTTPD_METHOD_MAX + 1];
    char url[HTTPD_URL_MAX + 1];
    char protocol[HTTPD_PROTOCOL_MAX + 1];
};

// What the server does with a request it has read.
enum httpd_verdict {
    HTTPD_SERVE,        // pass the URL to handle_get
    HTTPD_BAD_REQUEST,  // 400: protocol not HTTP/1.0 or HTTP/1.1, or a NUL byte
    HTTPD_BAD_METHOD,   // 501: method not GET
    HTTPD_FORBIDDEN,    // 403: from another site, or for a host that is not this one
    HTTPD_UNAUTHORIZED, // 401: credential missing or wrong
};

// Why a request counts as coming from elsewhere.
enum httpd_site {
    HTTPD_SITE_OK,      // nothing against it
    HTTPD_SITE_HOST,    // Host is not a loopback name or address (loopback-only server)
    HTTPD_SITE_FETCH,   // Sec-Fetch-Site names another site
    HTTPD_SITE_ORIGIN,  // Origin differs from Host
    HTTPD_SITE_REFERER, // Referer differs from Host
    HTTPD_SITE_UNSEEN,  // a change whose header was too long to look at whole
};

// The request as received: buf is the first HTTPD_RECV_BUFFER - 1 bytes,
// NUL-terminated (where the credential is looked for); header is every byte
// of the header seen, up to HTTPD_HEADER_MAX; seen_all is false when the
// header went on beyond that.
struct httpd_received {
    const char *buf;
    std::string_view header;
    bool seen_all;
};

// Splits the request line at the start of buf (NUL-terminated) into its three
// words; a missing word stays empty, a longer one is cut.
void httpd_parse_request_line(const char *buf, httpd_request *req);
// The verdict on the request line alone: 400, 501 or HTTPD_SERVE.
httpd_verdict httpd_check_request_line(const httpd_request *req);
// Decides on a fully read request. auth is the expected credential or NULL
// (no authentication); loopback_only: the server listens on 127.0.0.1 only.
// *why (when given) tells the reason of a 403.
httpd_verdict httpd_check_request(const httpd_received &in, const httpd_request *req,
                                  const char *auth, bool loopback_only, httpd_site *why = nullptr);

// ---- Where a request comes from ----

// True for URLs that change something (set, write, actions, pause and start,
// tracking); reading pages changes nothing.
bool httpd_url_changes(const char *url);
// True for a loopback name ("localhost", "*.localhost") or address
// (127.0.0.0/8, ::1), as written in a Host header without its port.
bool httpd_host_is_loopback(std::string_view host);
// The checks against other sites and DNS rebinding, on the header lines.
httpd_site httpd_check_site(std::string_view header, bool seen_all, const char *url,
                            bool loopback_only);
// The log text for a refusal.
const char *httpd_site_text(httpd_site why);

// ---- Basic authentication ----

// True when the Basic credential of the request's Authorization header equals
// auth, compared in time that does not depend on where they differ.
bool httpd_credential_matches(const char *buf, const char *auth);
// Equal length and bytes, in time independent of the first difference.
bool httpd_token_equal(const char *a, size_t alen, const char *b, size_t blen);

// ---- Reply writers ----

void send_template_ini_client(int client_socket, const char *template_text);
void send_template_ini_client_raw(int client_socket);
void send_template(int client_socket, const char *res);
void send_template_raw(int client_socket, const char *res);
void send_template_end_client(int client_socket);
// Writes template_text; then, when back is given, back and end_template.
void response_client(int client_socket, const char *template_text, const char *back);
// Writes len bytes of data as they are (a file's content).
void send_bytes(int client_socket, const char *data, size_t len);

// ---- Command tree ----

// Answers one request for url (decoded in place where values are read).
// Returns the keep-serving flag: 0 after a restart or quit of thread 0.
unsigned short handle_get(int client_socket, char *url, void *userdata);

// Section handlers: pointer is the URL after "<section>/", length_uri its
// length, res the request's work buffer. Each returns the keep-serving flag.
namespace httpd_section {
unsigned short config(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                      int client_socket, context **userdata);
unsigned short action(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                      int client_socket, context **userdata);
unsigned short detection(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                         int client_socket, context **userdata);
unsigned short track(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                     int client_socket, context **userdata);
} // namespace httpd_section

// ---- Status and metrics ----

// Headers of the two replies: JSON, and the Prometheus text format.
extern const char ok_response_json[];
extern const char ok_response_metrics[];
// "NOT RUNNING", "Lost connection" or "Connection OK", as detection/connection
// answers.
const char *httpd_connection_state(const context *c);
// What a camera reads from: netcam_url with any user name and password shown
// as "*****", else videodevice.
std::string httpd_masked_source(const char *netcam_url, const char *videodevice);
// /status.json: the version, uptime and the state and figures of every
// camera (the main context when it is the only one, else entries 1 on).
std::string httpd_status_json(context **cnt);
// /metrics: the same figures in the Prometheus text format.
std::string httpd_metrics(context **cnt);

// ---- Option reference ----

// The files the option reference is read from, in order: the copy installed
// beside this binary (<bindir>/../share/doc/tavrik), then the configured
// documentation directory.
std::vector<std::string> httpd_option_reference_paths();
// Answers a request for httpd_option_help_url: the first of those files that
// reads, as HTML, else 404 with a plain message (logged).
void httpd_option_reference(int client_socket);

// Decodes a URL value in place: "+" is a space, "%XY" below 128 its byte;
// other escapes stay as they are.
void url_decode(char *urlencoded, size_t length);
// The help text of an option for the option pages (HTML, escaped).
std::string httpd_help_text(const char *param_help);
