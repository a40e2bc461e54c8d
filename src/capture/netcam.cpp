/*
 * Network camera client for HTTP, FTP and file sources. netcam_start parses the configured URL and
 * an optional proxy, and picks a per-source picture reader (get_image). It reads the first picture
 * on the calling thread, checks its size, then starts a detached handler thread that keeps
 * refilling the client's buffers. netcam_next hands the newest picture to the capture loop and,
 * for non-streaming sources, asks the handler for the next one through start_capture and cap_cond.
 * netcam_cleanup sets finish, waits a bounded time for the handler's exiting signal, and either
 * frees the client or leaves it to the still-running handler through the abandoned flag.
 */
#include "capture/netcam.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "capture/netcam_ftp.hpp"
#include "capture/netcam_http.hpp"
#include "capture/netcam_jpeg.hpp"
#include "capture/netcam_wget.hpp"
#include "capture/video_dev.hpp"
#include "conf/config.hpp"

namespace {

// Copies the text of one regex submatch into a new NUL-terminated string. Returns nullptr when the
// group took no part in the match (rm_so is -1), which callers use to tell an absent part from an
// empty one.
char *dup_match(const char *text, const regmatch_t &m) {
    if (m.rm_so < 0) return nullptr;
    size_t len = static_cast<size_t>(m.rm_eo - m.rm_so);
    char *s = static_cast<char *>(mymalloc(len + 1));
    memcpy(s, text + m.rm_so, len);
    s[len] = '\0';
    return s;
}

// Allocates a zeroed buffer record with NETCAM_BUFF_STEP bytes of storage, so used and size start
// at 0 and later writes grow it through netcam_check_buffsize.
netcam_buff_ptr new_buff() {
    auto *b = static_cast<netcam_buff_ptr>(mymalloc(sizeof(netcam_buff)));
    memset(b, 0, sizeof(*b));
    b->ptr = static_cast<char *>(mymalloc(NETCAM_BUFF_STEP));
    return b;
}

// Accepts nullptr, so netcam_free_context can pass its three buffers without checking them.
void free_buff(netcam_buff_ptr b) {
    if (!b) return;
    free(b->ptr);
    free(b);
}

} // namespace

void netcam_url_parse(url_t *parse_url, const char *text_url) {
    static const char re_file[] =
        "(file)://(((.*):(.*))@)?([^/:]|[-.a-z0-9]*)(:([0-9]*))?($|(/[^:][-/-_.a-z0-9]+))";
    static const char re_net[] =
        "(http|ftp)://(((.*):(.*))@)?(\\[[0-9a-f:.]+\\]|[^/:]|[-.a-z0-9]+)(:([0-9]+))?($|(/[^:]*))";

    memset(parse_url, 0, sizeof(*parse_url));
    if (!text_url) return;
    if (debug_level > 7) {
        char *masked = netcam_mask_url(text_url);
        tavrik_log(-1, 0, "Entry netcam_url_parse data %s", masked);
        free(masked);
    }

    regex_t pattbuf;
    // Only a "file" prefix selects the file pattern; any other text, including unknown schemes, is
    // matched against the http|ftp pattern and then fails to match there.
    const char *re = strncmp(text_url, "file", 4) == 0 ? re_file : re_net;
    if (regcomp(&pattbuf, re, REG_EXTENDED | REG_ICASE) != 0) return;
    regmatch_t matches[10];
    // Only groups 0 to 9 are asked for. Group 1 is the service, 3 is user:password, 6 is the host,
    // 8 is the port digits and 9 is the path. Groups 2, 4 and 5 repeat the credentials.
    if (regexec(&pattbuf, text_url, 10, matches, 0) != REG_NOMATCH) {
        for (int i = 0; i < 10; i++) {
            char *s = dup_match(text_url, matches[i]);
            if (!s) continue;
            if (debug_level > 7) {
                // The user and password never reach the log.
                bool secret = i >= 2 && i <= 5;
                char *shown = secret ? nullptr : netcam_mask_url(s);
                tavrik_log(-1, 0, "Parse case %d data %s", i, secret ? "*****" : shown);
                free(shown);
            }
            switch (i) {
            case 1:
                parse_url->service = s;
                break;
            case 3:
                parse_url->userpass = s;
                break;
            case 6:
                parse_url->host = s;
                break;
            // The port is set only when group 8 matched. An absent port leaves 0, which the
            // default below replaces for http and ftp. Digits outside 1..65535, or an empty ":"
            // port in a file URL, give -1.
            case 8: {
                char *end = nullptr;
                long port = strtol(s, &end, 10);
                // Out of range: -1, refused at start.
                parse_url->port =
                    (*s && !*end && port > 0 && port <= 65535) ? static_cast<int>(port) : -1;
                free(s);
                break;
            }
            case 9:
                parse_url->path = s;
                break;
            default:
                // The copies of groups 2, 4 and 5 hold the credentials, so they are wiped before
                // being freed, as userpass is in netcam_url_free.
                if (i == 2 || i == 4 || i == 5) memset(s, 0, strlen(s));
                free(s);
                break;
            }
        }
    }
    // Fills in the well-known port only when no port was written, so an explicit -1 stays and is
    // refused later. File URLs keep port 0.
    if (!parse_url->port && parse_url->service) {
        if (!strcasecmp(parse_url->service, "http"))
            parse_url->port = 80;
        else if (!strcasecmp(parse_url->service, "ftp"))
            parse_url->port = 21;
    }
    regfree(&pattbuf);
}

// Frees every part and resets it to nullptr, so a second call on the same url_t does nothing
// harmful. userpass is zeroed before it is freed.
void netcam_url_free(url_t *parse_url) {
    free(parse_url->service);
    parse_url->service = nullptr;
    if (parse_url->userpass) {
        memset(parse_url->userpass, 0, strlen(parse_url->userpass));
        free(parse_url->userpass);
        parse_url->userpass = nullptr;
    }
    free(parse_url->host);
    parse_url->host = nullptr;
    free(parse_url->path);
    parse_url->path = nullptr;
}

char *netcam_mask_url(const char *url) {
    size_t len = strlen(url);
    char *out = static_cast<char *>(mymalloc(len + 8));
    const char *scheme = strstr(url, "://");
    const char *auth = scheme ? scheme + 3 : url;
    // The credentials end at the last "@" before the path.
    const char *path = strchr(auth, '/');
    // The scan keeps the last '@' seen, so a password that itself contains '@' is masked whole.
    const char *at = nullptr;
    for (const char *p = auth; *p && (!path || p < path); p++)
        if (*p == '@') at = p;
    if (!at) {
        memcpy(out, url, len + 1);
        return out;
    }
    size_t head = static_cast<size_t>(auth - url);
    memcpy(out, url, head);
    snprintf(out + head, len + 8 - head, "*****%s", at);
    return out;
}

// The context starts zeroed, with no open descriptor (-1) and last_st_mtime 0, so the first file
// read takes any existing file whose mtime is non-zero.
file_context *file_new_context() {
    auto *ret = static_cast<file_context *>(mymalloc(sizeof(file_context)));
    memset(ret, 0, sizeof(*ret));
    ret->control_file_desc = -1;
    return ret;
}

void file_free_context(file_context *ctxt) {
    if (!ctxt) return;
    if (ctxt->control_file_desc >= 0) close(ctxt->control_file_desc);
    free(ctxt->path);
    free(ctxt);
}

// Waits until the file's modification time differs from the one last read, then reads the whole
// file into the receiving buffer. Each call naps at least once, for file_poll_ms, before the mtime
// is compared. With file_polls at 3 there are naps at counts 0, 1 and 2, and the fourth stat gives
// up with -1. A failing stat, an aborted nap, an unopenable file, or a non-regular or oversized
// file also return -1.
int netcam_read_file_jpeg(netcam_context *netcam) {
    if (debug_level > 8) tavrik_log(-1, 0, "Begin %s", "netcam_read_file_jpeg");

    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    buff->content_length = 0;
    file_context *file = netcam->file;

    struct stat statbuf;
    int loop_counter = 0;
    do {
        if (stat(file->path, &statbuf) < 0) {
            tavrik_log(-1, 0, "stat(%s) error", file->path);
            return -1;
        }
        if (debug_level > 8)
            tavrik_log(-1, 0, "statbuf.st_mtime[%d] != last_st_mtime[%d]",
                       static_cast<int>(statbuf.st_mtime), static_cast<int>(file->last_st_mtime));
        if (loop_counter++ >= netcam_timing.file_polls) {
            tavrik_log(-1, 0, "waiting new file image timeout");
            return -1;
        }
        if (debug_level > 8) tavrik_log(-1, 0, "delay waiting new file image ");
        if (!netcam_nap(netcam, netcam_timing.file_poll_ms)) return -1;
    } while (statbuf.st_mtime == file->last_st_mtime);

    // Stored before the read, so a file that then fails to read is not retried until it changes
    // again.
    file->last_st_mtime = statbuf.st_mtime;
    if (debug_level > 5)
        tavrik_log(LOG_INFO, 0, "processing new file image - st_mtime %d",
                   static_cast<int>(statbuf.st_mtime));

    file->control_file_desc = open(file->path, O_RDONLY | O_CLOEXEC);
    if (file->control_file_desc < 0) {
        tavrik_log(-1, 0, "open(%s) error:%d", file->path, file->control_file_desc);
        return -1;
    }
    // The size of the file as opened: the writer may have replaced it since
    // the look above, and a picture read to the old size would be cut short.
    struct stat openbuf;
    if (fstat(file->control_file_desc, &openbuf) < 0 || !S_ISREG(openbuf.st_mode) ||
        openbuf.st_size > NETCAM_MAX_PICTURE) {
        tavrik_log(LOG_ERR, 0, "%s is not a picture file of at most %d bytes", file->path,
                   NETCAM_MAX_PICTURE);
        close(file->control_file_desc);
        file->control_file_desc = -1;
        return -1;
    }
    // The buffer is grown until it holds the whole file size measured through the open descriptor.
    size_t want = static_cast<size_t>(openbuf.st_size);
    while (buff->size < want)
        netcam_check_buffsize(buff, want);

    // The read is retried on EINTR. A file that shrank after fstat ends at EOF with used below
    // want, and that shorter picture is still handed on.
    while (buff->used < want) {
        ssize_t len = read(file->control_file_desc, buff->ptr + buff->used, want - buff->used);
        if (len < 0 && errno == EINTR) continue;
        if (len < 0) {
            tavrik_log(-1, 0, "read(%s) error:%d", file->path, static_cast<int>(len));
            close(file->control_file_desc);
            file->control_file_desc = -1;
            return -1;
        }
        if (len == 0) break;
        buff->used += static_cast<size_t>(len);
    }
    close(file->control_file_desc);
    file->control_file_desc = -1;

    // Passes the filled receiving buffer to the shared completion step, the same one the FTP
    // reader ends with.
    netcam_image_read_complete(netcam);
    if (debug_level > 8) tavrik_log(-1, 0, "End %s", "netcam_read_file_jpeg");
    return 0;
}

// Fetches one picture over the FTP data connection in 1024-byte steps until the server closes it
// (a read of 0). data_deadline is cleared on every exit path, so later control-channel exchanges
// are not bound by this picture's limit.
int netcam_read_ftp_jpeg(netcam_context *netcam) {
    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    buff->content_length = 0;

    // A server that sends a byte now and then must not hold the picture
    // (and a stopping client) for ever.
    netcam->ftp->data_deadline = netcam_deadline(netcam, netcam_timing.picture_ms);
    if (ftp_get_socket(netcam->ftp) <= 0) {
        netcam->ftp->data_deadline = 0;
        tavrik_log(LOG_ERR, 0, "ftp_get_socket failed in netcam_read_jpeg");
        return -1;
    }
    int len;
    do {
        // Makes room for the next 1024 bytes before each read, so ftp_read never writes past the
        // buffer.
        netcam_check_buffsize(buff, 1024);
        len = ftp_read(netcam->ftp, buff->ptr + buff->used, 1024);
        if (len < 0) {
            netcam->ftp->data_deadline = 0;
            return -1;
        }
        buff->used += static_cast<size_t>(len);
        // The size check comes after the bytes are counted. Dropping the connection here means the
        // next get_image starts with a fresh transfer.
        if (buff->used > static_cast<size_t>(NETCAM_MAX_PICTURE)) {
            tavrik_log(LOG_ERR, 0, "ftp picture larger than %d bytes - transfer dropped",
                       NETCAM_MAX_PICTURE);
            ftp_close_connection(netcam->ftp);
            netcam->ftp->data_deadline = 0;
            return -1;
        }
    } while (len > 0);
    netcam->ftp->data_deadline = 0;

    netcam_image_read_complete(netcam);
    return 0;
}

// The memory comes from mymalloc and is built with placement new, so netcam_free_context must run
// the destructor before free. The three buffers work as a rotation: receiving is filled, latest is
// the newest complete picture, and jpegbuf is the one being decoded.
netcam_context *netcam_new_context() {
    void *mem = mymalloc(sizeof(netcam_context));
    auto *netcam = new (mem) netcam_context();
    netcam->sock = -1;
    netcam->latest = new_buff();
    netcam->receiving = new_buff();
    netcam->jpegbuf = new_buff();
    // Splits recv_ms into a timeval. For example, 2500 ms gives 2 s and 500000 us.
    netcam->timeout.tv_sec = netcam_timing.recv_ms / 1000;
    netcam->timeout.tv_usec = (netcam_timing.recv_ms % 1000) * 1000;
    pthread_mutex_init(&netcam->mutex, nullptr);
    pthread_cond_init(&netcam->cap_cond, nullptr);
    pthread_cond_init(&netcam->pic_ready, nullptr);
    pthread_cond_init(&netcam->exiting, nullptr);
    return netcam;
}

// Wipes the stored password and the prepared request, which may hold encoded credentials, before
// freeing them. After this call the pointer is dangling.
void netcam_free_context(netcam_context *netcam) {
    // The password must not linger in freed memory.
    std::fill(netcam->auth_password.begin(), netcam->auth_password.end(), '\0');
    free(netcam->connect_host);
    if (netcam->connect_request) {
        // It may carry the encoded credentials.
        memset(netcam->connect_request, 0, strlen(netcam->connect_request));
        free(netcam->connect_request);
    }
    free(netcam->boundary);
    free_buff(netcam->latest);
    free_buff(netcam->receiving);
    free_buff(netcam->jpegbuf);
    // An FTP client owns its own connection, which its context frees. For any other source,
    // netcam_disconnect closes the client's socket.
    if (netcam->ftp)
        ftp_free_context(netcam->ftp);
    else
        netcam_disconnect(netcam);
    file_free_context(netcam->file);
    free(netcam->response);
    pthread_mutex_destroy(&netcam->mutex);
    pthread_cond_destroy(&netcam->cap_cond);
    pthread_cond_destroy(&netcam->pic_ready);
    pthread_cond_destroy(&netcam->exiting);
    netcam->~netcam_context();
    free(netcam);
}

namespace {

// Body of the detached handler thread. On each pass it reconnects if needed, reads headers for
// HTTP sources, and fetches one picture through get_image. Non-streaming sources then sleep on
// cap_cond until netcam_next asks again or finish is set. The failure counters pace reconnects so
// a dead camera is retried at reconnect_ms intervals rather than in a tight loop.
void *netcam_handler_loop(void *arg) {
    auto *netcam = static_cast<netcam_context *>(arg);
    int open_error = 0;
    int header_failures = 0;
    int image_failures = 0;

    tavrik_set_threadnr(netcam->cam_threadnr);
    if (netcam->setup_mode || debug_level > 4)
        tavrik_log(LOG_INFO, 0, "Camera handler thread [%d]  started", netcam->threadnr);

    // A stopping process ends the thread as well: every wait gives up at
    // once then, and going round would only spin until clean-up comes.
    while (!netcam_stopping(netcam)) {
        // response is set only for HTTP sources. FTP and file sources go straight to get_image.
        if (netcam->response) {
            if (netcam->caps.streaming) {
                // A streaming camera sends a part header before each picture. A failed header read
                // means the stream broke, and a full reconnect follows.
                if (netcam_read_next_header(netcam) < 0) {
                    // A read cut short by clean-up is no lost camera.
                    if (netcam_stopping(netcam)) break;
                    if (netcam_connect(netcam, open_error) < 0) {
                        if (!open_error) {
                            tavrik_log(LOG_ERR, 0, "re-opening camera (streaming)");
                            open_error = 1;
                        }
                        netcam_nap(netcam, netcam_timing.reconnect_ms);
                        continue;
                    }
                    // A return of 2 from the first header means a multipart stream. Anything else
                    // on a streaming camera counts as a failed reconnect.
                    int retval = netcam_read_first_header(netcam);
                    if (retval != 2) {
                        tavrik_log(LOG_ERR, 0, "Unrecognized image header (%d)", retval);
                        netcam_disconnect(netcam);
                        // A camera that answers but not with a stream must
                        // not be hammered.
                        netcam_nap(netcam, netcam_timing.reconnect_ms);
                        continue;
                    }
                    // As at start-up, the part header comes before the picture.
                    if (netcam_read_next_header(netcam) < 0) {
                        netcam_disconnect(netcam);
                        netcam_nap(netcam, netcam_timing.reconnect_ms);
                        continue;
                    }
                }
                if (open_error) {
                    tavrik_log(LOG_ERR, 0, "camera re-connected");
                    open_error = 0;
                }
            } else {
                // keepalive_timeup is set once the camera announced it would close, so the socket
                // is dropped here and reopened just below.
                if (netcam->connect_keepalive && netcam->keepalive_timeup) {
                    tavrik_log(LOG_INFO, 0,
                               "Closing netcam socket as Keep-Alive time is up (camera sent "
                               "Close field). A reconnect should happen.");
                    netcam_disconnect(netcam);
                    netcam->keepalive_timeup = 0;
                }
                // Without keep-alive every picture needs a new connection. With keep-alive only a
                // closed socket does.
                if (!netcam->connect_keepalive || netcam->sock == -1) {
                    if (netcam_connect(netcam, open_error) < 0) {
                        if (!open_error) {
                            tavrik_log(LOG_ERR, 0, "re-opening camera (non-streaming)");
                            open_error = 1;
                        }
                        netcam_nap(netcam, netcam_timing.reconnect_ms);
                        continue;
                    }
                    if (open_error) {
                        tavrik_log(LOG_ERR, 0, "camera re-connected");
                        open_error = 0;
                    }
                }
                // For a non-streaming camera a return of 1 means a single-picture reply. A return
                // of -1 has already been reported elsewhere, so only other values are logged here.
                int retval = netcam_read_first_header(netcam);
                if (retval != 1) {
                    if (retval > 0)
                        tavrik_log(LOG_ERR, 0, "Unrecognized image header (%d)", retval);
                    else if (retval != -1)
                        tavrik_log(LOG_ERR, 0, "Error in header (%d)", retval);
                    netcam_disconnect(netcam);
                    // A dropped kept-alive connection is replaced at once; a
                    // camera that keeps failing is asked again only after the
                    // reconnect pause, never in a tight loop.
                    netcam_nap(netcam, header_failures++ ? netcam_timing.reconnect_ms : 50);
                    continue;
                }
                // header_failures is cleared only after a good header, so the next failure again
                // gets the quick 50 ms retry.
                header_failures = 0;
            }
        }

        // FTP recovery closes the control descriptor and logs in again with binary mode. A second
        // failure in a row then adds a reconnect pause. image_failures counts consecutive failures
        // and is cleared after the first good picture.
        if (netcam->get_image(netcam) < 0) {
            if (netcam_stopping(netcam)) break;
            tavrik_log(LOG_ERR, 0, "Error getting jpeg image");
            if (netcam->ftp) {
                if (netcam->ftp->control_file_desc >= 0) {
                    close(netcam->ftp->control_file_desc);
                    netcam->ftp->control_file_desc = -1;
                }
                if (ftp_connect(netcam) < 0 || ftp_send_type(netcam->ftp, 'I') != 0) {
                    tavrik_log(LOG_ERR, 0, "Trying to re-connect");
                    netcam_nap(netcam, netcam_timing.reconnect_ms);
                } else if (image_failures) {
                    // The file keeps failing (missing, say): do not hammer
                    // the server with logins.
                    netcam_nap(netcam, netcam_timing.reconnect_ms);
                }
            } else if (netcam->file) {
                // A missing file must not turn into a busy loop.
                netcam_nap(netcam, netcam_timing.file_poll_ms);
            } else if (netcam->response) {
                netcam_disconnect(netcam);
            }
            image_failures++;
            continue;
        }
        image_failures = 0;

        // Streaming cameras push pictures continuously, so no request from netcam_next is awaited.
        if (netcam->caps.streaming) continue;

        pthread_mutex_lock(&netcam->mutex);
        if (netcam->finish) {
            pthread_mutex_unlock(&netcam->mutex);
            break;
        }
        // The loop guards against spurious wakeups. start_capture is consumed, so one netcam_next
        // call allows exactly one further fetch.
        while (!netcam->start_capture && !netcam->finish)
            pthread_cond_wait(&netcam->cap_cond, &netcam->mutex);
        netcam->start_capture = 0;
        pthread_mutex_unlock(&netcam->mutex);
    }

    // Both branches run under the client mutex, which cleanup holds while it waits, so abandoned
    // and handler_running are read and written consistently.
    pthread_mutex_lock(&netcam->mutex);
    if (netcam->abandoned) {
        // Clean-up stopped waiting for us and left the client to us.
        pthread_mutex_unlock(&netcam->mutex);
        netcam_free_context(netcam);
        return nullptr;
    }
    // When cleanup gave up waiting it already decremented threads_running and set abandoned, so
    // this path and that one never both decrement.
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running - 1;
    pthread_mutex_unlock(&global_lock);
    tavrik_log(LOG_INFO, 0, "netcam camera handler: finish set, exiting");
    netcam->handler_running = 0;
    pthread_cond_signal(&netcam->exiting);
    pthread_mutex_unlock(&netcam->mutex);
    return nullptr;
}

// Credentials from conf.netcam_userpass take precedence over those in the URL. The text is split
// at the first ':', and a value with no ':' sets only the user. A successful setup leaves the
// control connection in binary (TYPE I) mode, ready for netcam_read_ftp_jpeg.
int netcam_setup_ftp(netcam_context *netcam, url_t *url, const config &conf) {
    netcam->ftp = ftp_new_context();
    netcam->ftp->path = url->path ? strdup(url->path) : nullptr;
    if (!netcam->ftp->path) {
        tavrik_log(LOG_ERR, 0, "Invalid netcam_url: no file to fetch");
        return -1;
    }

    const char *userpass = conf.netcam_userpass;
    if (!userpass || !*userpass) userpass = url->userpass;
    if (userpass && *userpass) {
        const char *colon = strchr(userpass, ':');
        if (colon) {
            netcam->ftp->user = strndup(userpass, static_cast<size_t>(colon - userpass));
            netcam->ftp->passwd = strdup(colon + 1);
        } else {
            netcam->ftp->user = strdup(userpass);
        }
    }

    if (ftp_connect(netcam) < 0) {
        ftp_free_context(netcam->ftp);
        netcam->ftp = nullptr;
        return -1;
    }
    if (ftp_send_type(netcam->ftp, 'I') != 0) {
        tavrik_log(LOG_ERR, 0, "Error sending TYPE I to ftp server");
        return -1;
    }
    netcam->get_image = netcam_read_ftp_jpeg;
    return 0;
}

// Only checks that a path is named. The file itself is first looked at when get_image runs.
int netcam_setup_file(netcam_context *netcam, url_t *url) {
    netcam->file = file_new_context();
    netcam->file->path = url->path ? strdup(url->path) : nullptr;
    if (!netcam->file->path || !*netcam->file->path) {
        tavrik_log(LOG_ERR, 0, "Invalid netcam_url: no file named");
        return -1;
    }
    if (debug_level > 5)
        tavrik_log(LOG_INFO, 0, "netcam_setup_file: netcam->file->path %s", netcam->file->path);
    netcam->get_image = netcam_read_file_jpeg;
    return 0;
}

// Reads width and height from the first picture, which netcam_start then validates. JFIF_marker is
// reset before each parse.
int first_picture_dimensions(netcam_context *netcam) {
    netcam->JFIF_marker = 0;
    if (netcam_get_dimensions(netcam) != 0) {
        tavrik_log(LOG_ERR, 0, "libjpeg decompression failure on first frame - giving up!");
        return -1;
    }
    return 0;
}

// Fills connect_host and connect_port from the proxy, when one is set and the camera is HTTP, or
// else from the camera URL. It also turns netcam_http into HTTP version and keep-alive flags, then
// runs the setup for the URL's service. Every path frees the parsed URL, and the return is the
// setup's result or -1.
int start_with_urls(netcam_context *netcam, const config &conf) {
    const char *proxy = conf.netcam_proxy;
    const char *url_text = conf.netcam_url;
    url_t url;

    if (proxy && *proxy) {
        netcam_url_parse(&url, proxy);
        if (!url.host || url.port < 0) {
            char *masked = netcam_mask_url(proxy);
            tavrik_log(LOG_ERR, 0, "Invalid netcam_proxy (%s)", masked);
            free(masked);
            netcam_url_free(&url);
            return -1;
        }
        // A proxy URL carrying a user:password part is refused outright rather than used.
        if (url.userpass) {
            tavrik_log(LOG_ERR, 0, "Username/password not allowed on a proxy URL");
            netcam_url_free(&url);
            return -1;
        }
        netcam->connect_host = strdup(url.host);
        netcam->connect_port = url.port;
        netcam_url_free(&url);
    }

    netcam_url_parse(&url, url_text);
    if (!url.host || url.port < 0) {
        char *masked = netcam_mask_url(url_text ? url_text : "");
        tavrik_log(LOG_ERR, 0, "Invalid netcam_url (%s)", masked);
        free(masked);
        netcam_url_free(&url);
        return -1;
    }
    if (netcam->connect_host && (!url.service || strcasecmp(url.service, "http") != 0)) {
        // A proxy only speaks HTTP: FTP and file cameras are reached directly.
        tavrik_log(LOG_INFO, 0, "netcam_proxy is not used for %s cameras",
                   url.service ? url.service : "these");
        free(netcam->connect_host);
        netcam->connect_host = nullptr;
    }
    if (!netcam->connect_host) {
        netcam->connect_host = strdup(url.host);
        netcam->connect_port = url.port;
    }

    // "keep_alive" gives HTTP/1.0 with keep-alive, "1.0" gives plain HTTP/1.0, and "1.1" gives
    // HTTP/1.1 with keep-alive. Any other value leaves all three flags at the zero set by
    // netcam_new_context.
    const char *http = conf.netcam_http;
    if (http && !strcmp(http, "keep_alive")) {
        netcam->connect_http_10 = 1;
        netcam->connect_http_11 = 0;
        netcam->connect_keepalive = 1;
    } else if (http && !strcmp(http, "1.0")) {
        netcam->connect_http_10 = 1;
    } else if (http && !strcmp(http, "1.1")) {
        netcam->connect_http_11 = 1;
        netcam->connect_keepalive = 1;
    }
    if (debug_level > 5)
        tavrik_log(LOG_INFO, 0,
                   "netcam_start: Netcam_http parameter '%s' converts to flags: HTTP1.0:%s "
                   "HTTP1.1: %s Keep-Alive %s.",
                   http ? http : "", netcam->connect_http_10 ? "1" : "0",
                   netcam->connect_http_11 ? "1" : "0", netcam->connect_keepalive ? "ON" : "OFF");

    netcam->sock = -1;
    int ret;
    if (url.service && !strcasecmp(url.service, "http")) {
        if (debug_level > 5) tavrik_log(-1, 0, "netcam_start: now calling netcam_setup_html()");
        ret = netcam_setup_html(netcam, &url, conf);
    } else if (url.service && !strcasecmp(url.service, "ftp")) {
        if (debug_level > 5) tavrik_log(-1, 0, "netcam_start: now calling netcam_setup_ftp");
        ret = netcam_setup_ftp(netcam, &url, conf);
    } else if (url.service && !strcasecmp(url.service, "file")) {
        if (debug_level > 5) tavrik_log(-1, 0, "netcam_start: now calling netcam_setup_file()");
        ret = netcam_setup_file(netcam, &url);
    } else {
        tavrik_log(LOG_ERR, 0, "Invalid netcam service  '%s' - must be http or ftp",
                   url.service ? url.service : "");
        ret = -1;
    }
    netcam_url_free(&url);
    return ret;
}

} // namespace

namespace {

// After a failed start: says so when the start ran out of time or was cut
// short by a stop, which the failing step's own message does not tell.
int start_failed(const netcam_context *netcam) {
    if (netcam_stopping(netcam))
        tavrik_log(LOG_INFO, 0, "Network camera start stopped: tavrik is stopping or reloading");
    else if (netcam_now_ms() >= netcam->start_deadline)
        tavrik_log(LOG_ERR, 0, "Network camera did not start within %d ms - giving up for now",
                   netcam_timing.start_ms);
    return -1;
}

} // namespace

// Runs on the camera thread. It creates the client, connects through start_with_urls, reads and
// sizes the first picture, and only then starts the handler thread. On failure it returns -1 with
// cap.netcam still set, so netcam_cleanup with init_retry_flag set can free the client.
int netcam_start(vid_capture &cap, const config &conf) {
    if (debug_level > 5) tavrik_log(-1, 0, "entered netcam_start()");
    if (conf.setup_mode || debug_level > 4) tavrik_log(LOG_INFO, 0, "Camera thread starting...");

    netcam_context *netcam = netcam_new_context();
    netcam->cap = &cap;
    cap.netcam = netcam;
    netcam->cam_threadnr = cap.threadnr;
    netcam->setup_mode = conf.setup_mode;
    // A frame_limit of 0 or less counts as 1 fps. With frame_limit 5, av_frame_time is 200000 us.
    int framerate = conf.frame_limit > 0 ? conf.frame_limit : 1;
    netcam->av_frame_time = 1000000.0f / static_cast<float>(framerate);
    // The start runs on the camera thread: connecting, logging in and the
    // first picture together may take only this long, however slowly the
    // camera answers.
    netcam->start_deadline = netcam_now_ms() + netcam_timing.start_ms;

    if (start_with_urls(netcam, conf) < 0) return start_failed(netcam);

    int retval = netcam->get_image(netcam);
    if (retval != 0) {
        tavrik_log(LOG_ERR, 0, "Failed trying to read first image - retval:%d", retval);
        return start_failed(netcam);
    }

    netcam->netcam_tolerant_check = conf.netcam_tolerant_check;
    if (first_picture_dimensions(netcam) < 0) return -1;

    // The frame height must be a multiple of 16: 600 rows become 592.
    unsigned int width = netcam->width;
    // Odd heights lose their bottom rows. Width is not trimmed, so it must already be a multiple
    // of 8.
    unsigned int height = netcam->height - netcam->height % 16;
    if (width < 16 || width % 8 || height < 16 || width > static_cast<unsigned>(NETCAM_MAX_SIDE) ||
        height > static_cast<unsigned>(NETCAM_MAX_SIDE)) {
        tavrik_log(LOG_ERR, 0,
                   "Netcam picture size %ux%u not usable (width a multiple of 8, both sides "
                   "16 to %d pixels)",
                   netcam->width, netcam->height, NETCAM_MAX_SIDE);
        return -1;
    }
    netcam->height = height;
    cap.width = static_cast<int>(width);
    cap.height = static_cast<int>(height);
    cap.type = VIDEO_PALETTE_YUV420P;

    // From here on the receiving thread bounds each exchange by itself.
    netcam->start_deadline = 0;

    // threads_running is raised before the thread exists, and its new value becomes this handler's
    // number. A failed pthread_create undoes both the count and handler_running.
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running + 1;
    netcam->threadnr = threads_running;
    pthread_mutex_unlock(&global_lock);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Set before the thread starts, so a cleanup that comes at once still waits for the thread's
    // exit signal.
    netcam->handler_running = 1;
    int rc = pthread_create(&netcam->thread_id, &attr, netcam_handler_loop, netcam);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        netcam->handler_running = 0;
        pthread_mutex_lock(&global_lock);
        threads_running = threads_running - 1;
        pthread_mutex_unlock(&global_lock);
        errno = rc;
        tavrik_log(LOG_ERR, 1, "Starting camera handler thread [%d]", netcam->threadnr);
        return -1;
    }
    return 0;
}

// Returns NETCAM_NO_NEW_PICTURE until the handler has stored a first complete picture in latest.
// Otherwise it decodes the newest picture through netcam_proc_jpeg.
int netcam_next(vid_capture &cap, const frame &image) {
    netcam_context *netcam = cap.netcam;
    if (!netcam) return NETCAM_NO_CLIENT;

    pthread_mutex_lock(&netcam->mutex);
    size_t have = netcam->latest->used;
    pthread_mutex_unlock(&netcam->mutex);
    if (!have) {
        if (debug_level) tavrik_log(LOG_INFO, 0, "netcam_next called with no data in buffer");
        return NETCAM_NO_NEW_PICTURE;
    }

    // Signals the non-streaming handler to fetch the following picture while this one is decoded.
    if (!netcam->caps.streaming) {
        pthread_mutex_lock(&netcam->mutex);
        netcam->start_capture = 1;
        pthread_cond_signal(&netcam->cap_cond);
        pthread_mutex_unlock(&netcam->mutex);
    }

    return netcam_proc_jpeg(netcam, image.data);
}

// Returns -1 until a picture has been taken, which is judged from a zero image_time.tv_sec.
long long netcam_picture_age_us(const netcam_context *netcam) {
    // The buffer taken last is the camera thread's own until it takes the
    // next picture.
    if (!netcam || !netcam->jpegbuf || !netcam->jpegbuf->image_time.tv_sec) return -1;
    timeval now;
    gettimeofday(&now, nullptr);
    const timeval &at = netcam->jpegbuf->image_time;
    // For example, a picture stamped at 10 s 900000 us and read at 11 s 100000 us is 200000 us
    // old.
    const long long age = (now.tv_sec - at.tv_sec) * 1000000LL + (now.tv_usec - at.tv_usec);
    return age < 0 ? 0 : age; // the wall clock was set back
}

// Stops the handler and frees the client. A second call for the same client, or a call after cap
// has let go, returns at the first check, because cap->netcam no longer points at it.
// init_retry_flag skips the wait, since no handler thread exists after a failed start.
void netcam_cleanup(netcam_context *netcam, int init_retry_flag) {
    if (!netcam) return;

    pthread_mutex_lock(&netcam->mutex);
    if (!netcam->cap || netcam->cap->netcam != netcam) {
        pthread_mutex_unlock(&netcam->mutex);
        return;
    }
    netcam->cap->netcam = nullptr;
    netcam->cap = nullptr;
    // finish ends the handler at its next check, and the cap_cond signal wakes a non-streaming
    // handler that is waiting for a request.
    netcam->finish = 1;
    if (!netcam->caps.streaming) pthread_cond_signal(&netcam->cap_cond);

    if (!init_retry_flag && netcam->handler_running) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        // Builds an absolute wall-clock deadline cleanup_ms from now for pthread_cond_timedwait.
        // For example, tv_usec 900000 with cleanup_ms 500 gives 1.4e9 ns, which is one more second
        // plus 400000000 ns.
        long long ns = static_cast<long long>(tv.tv_usec) * 1000 +
                       static_cast<long long>(netcam_timing.cleanup_ms) * 1000000;
        timespec waittime{tv.tv_sec + static_cast<time_t>(ns / 1000000000),
                          static_cast<long>(ns % 1000000000)};
        int rc = 0;
        while (netcam->handler_running && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&netcam->exiting, &netcam->mutex, &waittime);
        // The handler has not answered by the deadline. Ownership of the client passes to it
        // through abandoned, and it frees the client when its loop ends.
        if (netcam->handler_running) {
            tavrik_log(-1, 0, "No response from camera handler - it must have already died");
            pthread_mutex_lock(&global_lock);
            threads_running = threads_running - 1;
            pthread_mutex_unlock(&global_lock);
            // Still alive after all: freeing now would pull the client from
            // under it, so it frees the client itself when it ends.
            netcam->abandoned = 1;
            pthread_mutex_unlock(&netcam->mutex);
            return;
        }
    }
    // Reached only when no handler is running, so freeing the client cannot race the thread.
    pthread_mutex_unlock(&netcam->mutex);
    netcam_free_context(netcam);
}
