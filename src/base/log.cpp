#include "base/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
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

// Under systemd, JOURNAL_STREAM holds "device:inode" of the stream the journal
// reads our standard error from.
struct journal_stream_id {
    bool set = false;
    unsigned long long dev = 0, ino = 0;
};

journal_stream_id read_journal_stream() {
    journal_stream_id id;
    const char *env = getenv("JOURNAL_STREAM");
    char tail;
    if (env && sscanf(env, "%llu:%llu%c", &id.dev, &id.ino, &tail) == 2) id.set = true;
    return id;
}

enum class stderr_kind { plain, terminal, journal };

// Checked on every line: daemon mode points standard error at /dev/null after
// start-up, and then the journal no longer hears us there.
stderr_kind stderr_destination() {
    const journal_stream_id journal = read_journal_stream();
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return stderr_kind::plain;
    if (journal.set && static_cast<unsigned long long>(st.st_dev) == journal.dev &&
        static_cast<unsigned long long>(st.st_ino) == journal.ino)
        return stderr_kind::journal;
    if (S_ISCHR(st.st_mode) && isatty(STDERR_FILENO)) return stderr_kind::terminal;
    return stderr_kind::plain;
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

    char buf[1024];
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

    // The journal would get every line twice if we used the system log as
    // well, so there it gets each line once on standard error with its
    // priority in front ("<3>"), which it turns into the entry's priority.
    // Console-only lines get the journal's own default, info.
    stderr_kind dest = stderr_destination();
    if (level >= 0 && dest != stderr_kind::journal) syslog(level, "%s", buf);

    char line[1100];
    size_t pos = 0;
    if (dest == stderr_kind::journal) {
        pos =
            static_cast<size_t>(snprintf(line, 16, "<%d>", level >= 0 ? LOG_PRI(level) : LOG_INFO));
    } else if (dest == stderr_kind::terminal) {
        // The system log stamps its lines; a terminal does not.
        time_t now = time(nullptr);
        struct tm tm;
        if (localtime_r(&now, &tm)) pos = strftime(line, 32, "%Y-%m-%d %H:%M:%S ", &tm);
    }
    memcpy(line + pos, buf, len);
    pos += len;
    line[pos++] = '\n';
    // One write per line, so lines from several threads never interleave.
    ssize_t ignored = write(STDERR_FILENO, line, pos);
    (void)ignored;
    fflush(stderr);
    pthread_setcancelstate(cancel_state, nullptr);
    errno = saved_errno;
}
