#include "base/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

pthread_key_t tls_key_threadnr;
unsigned short debug_level = 0;

namespace {
pthread_once_t tls_once = PTHREAD_ONCE_INIT;
bool tls_ready = false;

void tls_create() {
    if (pthread_key_create(&tls_key_threadnr, nullptr) == 0) tls_ready = true;
}

// XSI strerror_r returns int, the GNU one a pointer; cope with either.
[[maybe_unused]] const char *error_text(int rc, char *buf) {
    return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *error_text(const char *text, char *) {
    return text;
}
} // namespace

void tavrik_tls_init() {
    pthread_once(&tls_once, tls_create);
}

void tavrik_set_threadnr(int threadnr) {
    tavrik_tls_init();
    if (tls_ready)
        pthread_setspecific(tls_key_threadnr,
                            reinterpret_cast<void *>(static_cast<intptr_t>(threadnr)));
}

int tavrik_get_threadnr() {
    tavrik_tls_init();
    if (!tls_ready) return 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(tls_key_threadnr)));
}

void tavrik_log(int level, int errno_flag, const char *fmt, ...) {
    int saved_errno = errno;
    // syslog() and the writes below are cancellation points: a camera thread
    // cancelled by the watchdog must not leave a half-written line or a held
    // syslog/stdio lock behind, so a line is always logged as a whole.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int threadnr = tavrik_get_threadnr();

    // Room for the newline added for standard error.
    char buf[1025];
    int n = snprintf(buf, 1024, "[%d] ", threadnr);

    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf + n, 1024 - n, fmt, ap);
    va_end(ap);
    size_t len =
        m < 0 ? n : std::min<size_t>(static_cast<size_t>(n) + static_cast<size_t>(m), 1023);

    if (errno_flag) {
        char errbuf[256];
        errbuf[0] = '\0';
        const char *text = error_text(strerror_r(saved_errno, errbuf, sizeof(errbuf)), errbuf);
        int k = snprintf(buf + len, 1024 - len, ": %s", text);
        len = k < 0 ? len : std::min<size_t>(len + static_cast<size_t>(k), 1023);
    }
    buf[len] = '\0';

    if (level >= 0) syslog(level, "%s", buf);

    buf[len] = '\n';
    // One write per line, so lines from several threads never interleave.
    ssize_t ignored = write(STDERR_FILENO, buf, len + 1);
    (void)ignored;
    fflush(stderr);
    pthread_setcancelstate(cancel_state, nullptr);
    errno = saved_errno;
}
