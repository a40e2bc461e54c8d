// The option reference page (tavrik_options.html), served by the control
// server itself: browsers refuse file:// links from an http:// page. The file
// is the one the install put into the documentation directory; which file is
// read is fixed by the build and the binary's own place, never by a request.
#include "control/webhttpd.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.hpp"

const char httpd_option_help_url[] = "/tavrik_options.html";

namespace {

const char option_reference_missing[] = "HTTP/1.0 404 Not Found\r\n"
                                        "Content-type: text/plain\r\n\r\n"
                                        "The option reference (tavrik_options.html) is not "
                                        "installed.\n";

// Far more than the page will ever be; a larger file is not ours.
constexpr off_t kReferenceMax = 16 << 20;

std::string own_directory() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "";
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Reads the whole regular file into *out. 0, or an errno value.
int read_reference(const std::string &path, std::string *out) {
    // Non-blocking: a FIFO in its place must not hold up the server.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EISDIR;
    else if (st.st_size > kReferenceMax)
        err = EFBIG;
    if (!err) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out->size()) {
            ssize_t n = read(fd, out->data() + done, out->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break; // cut short while we read: serve what is there
            done += static_cast<size_t>(n);
        }
        out->resize(done);
    }
    close(fd);
    return err;
}

} // namespace

// From the build: TAVRIK_OPTIONS_HTML, the reference under the configured
// installation prefix; TAVRIK_OPTIONS_HTML_FROM_BIN, the same file seen from
// the installed binary's directory ("../share/doc/tavrik/tavrik_options.html"),
// empty when the install directories are absolute.
std::vector<std::string> httpd_option_reference_paths() {
    std::vector<std::string> paths;
    // The copy installed with this binary comes first: "cmake --install
    // --prefix" may put both somewhere else than the configured prefix.
    const std::string from_bin = TAVRIK_OPTIONS_HTML_FROM_BIN;
    if (!from_bin.empty()) {
        std::string dir = own_directory();
        if (!dir.empty()) paths.push_back(dir + "/" + from_bin);
    }
    paths.push_back(TAVRIK_OPTIONS_HTML);
    return paths;
}

void httpd_option_reference(int client_socket) {
    std::string page;
    bool logged = false;
    for (const std::string &path : httpd_option_reference_paths()) {
        int err = read_reference(path, &page);
        if (!err) {
            send_template_raw(client_socket, ok_response);
            send_bytes(client_socket, page.data(), page.size());
            return;
        }
        if (err != ENOENT && err != ENOTDIR) {
            errno = err;
            tavrik_log(LOG_ERR, 1, "Can't read the option reference %s", path.c_str());
            logged = true;
        }
    }
    if (!logged)
        tavrik_log(LOG_WARNING, 0, "Option reference requested, but it is not installed in %s",
                   TAVRIK_OPTIONS_HTML);
    send_template_raw(client_socket, option_reference_missing);
}
