/*
 * Reads a camera's HTTP response through the rbuf kept in the netcam context. rbuf_read_bufferful
 * refills it with one receive, rbuf_peek looks at the next byte without taking it, and rbuf_flush
 * hands on bytes already buffered. header_get builds one header line at a time from that buffer
 * and joins continuation lines. The other functions parse a finished line: header_process matches
 * a header name and passes its value to a parser such as http_process_type or
 * header_extract_number, and http_result_code reads the status line. rbuf_initialize has to run
 * before the first read so that buffer_pos is set.
 */
#include "capture/netcam_wget.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "capture/netcam_context.hpp"

void rbuf_initialize(netcam_context *netcam) {
    rbuf *rb = netcam->response;
    rb->buffer_pos = rb->buffer;
    rb->buffer_left = 0;
}

ssize_t rbuf_read_bufferful(netcam_context *netcam) {
    rbuf *rb = netcam->response;
    ssize_t res = netcam_recv(netcam, rb->buffer, sizeof(rb->buffer));
    rb->ret = res;
    rb->buffer_pos = rb->buffer;
    // A closed or failed receive (res <= 0) leaves buffer_left at 0, so the next reader refills
    // instead of consuming old bytes.
    rb->buffer_left = res > 0 ? static_cast<size_t>(res) : 0;
    return res;
}

int rbuf_peek(netcam_context *netcam, char *res) {
    rbuf *rb = netcam->response;
    // Only refills an empty buffer; buffer_pos is not advanced, so the byte stays for the next
    // header_get.
    if (!rb->buffer_left) {
        ssize_t have = rbuf_read_bufferful(netcam);
        if (have <= 0) {
            *rb->buffer = '\0';
            return static_cast<int>(have);
        }
    }
    *res = *rb->buffer_pos;
    return 1;
}

size_t rbuf_flush(netcam_context *netcam, char *where, size_t maxsize) {
    rbuf *rb = netcam->response;
    if (!rb->buffer_left) return 0;
    size_t howmuch = rb->buffer_left < maxsize ? rb->buffer_left : maxsize;
    if (where) memcpy(where, rb->buffer_pos, howmuch);
    rb->buffer_left -= howmuch;
    rb->buffer_pos += howmuch;
    return howmuch;
}

int header_get(netcam_context *netcam, char **hdr, int flags) {
    rbuf *rb = netcam->response;
    // The line buffer starts at 80 bytes and doubles (80, 160, 320 ...) up to
    // NETCAM_MAX_HEADER_LINE + 1.
    size_t bufsize = 80;
    size_t i = 0;
    size_t kept = 0; // bytes stored; stops growing at the line limit
    char *line = static_cast<char *>(mymalloc(bufsize));
    *hdr = line;
    rb->line_bytes = 0;

    for (;;) {
        if (!rb->buffer_left) {
            ssize_t res = rbuf_read_bufferful(netcam);
            if (res <= 0) {
                line[kept] = '\0';
                return res == 0 ? HG_EOF : HG_ERROR;
            }
        }
        char c = *rb->buffer_pos++;
        rb->buffer_left--;
        i++;
        rb->line_bytes = i;
        // i counts every byte consumed, including continuation lines and any dropped tail, so the
        // byte limit holds even after storing has stopped.
        if (i > static_cast<size_t>(NETCAM_MAX_HEADER_BYTES)) {
            tavrik_log(LOG_ERR, 0, "Camera header line longer than %d bytes",
                       NETCAM_MAX_HEADER_BYTES);
            line[kept] = '\0';
            return HG_ERROR;
        }

        // Grows when the next byte and the terminator would not fit. Once bufsize passes the line
        // limit it stops growing, the next line stops storing, and the rest of the line is only
        // consumed.
        if (kept + 1 >= bufsize && bufsize <= static_cast<size_t>(NETCAM_MAX_HEADER_LINE)) {
            bufsize = std::min(bufsize * 2, static_cast<size_t>(NETCAM_MAX_HEADER_LINE) + 1);
            line = static_cast<char *>(myrealloc(line, bufsize, "header_get"));
            *hdr = line;
        }
        if (kept + 1 < bufsize) line[kept++] = c;
        line[kept] = '\0';

        if (c != '\n') continue;

        // A lone "\n" is the blank line that ends the header block and comes back as an empty
        // string.
        if (i == 1) {
            line[0] = '\0';
            return HG_OK;
        }
        // A "\r\n" line also ends the block, so no receive is started just to peek at the byte
        // after it.
        if (!(flags & HG_NO_CONTINUATIONS) && !(kept == 2 && line[0] == '\r')) {
            char next = 0;
            int res = rbuf_peek(netcam, &next);
            if (res == 0) return HG_EOF;
            if (res < 0) return HG_ERROR;
            // A following line that starts with a space or tab continues this header; its newline
            // stays in the line and reading goes on.
            if (next == '\t' || next == ' ') continue;
        }
        // Trailing CR, LF and blanks go, so "Content-Length: 42\r\n" becomes "Content-Length: 42".
        while (kept > 0 && isspace(static_cast<unsigned char>(line[kept - 1])))
            kept--;
        line[kept] = '\0';
        return HG_OK;
    }
}

int header_process(const char *header, const char *name, int (*procfun)(const char *, void *),
                   void *arg) {
    size_t len = strlen(name);
    // The name compare ignores case, and the colon must follow the name directly: "content-type:x"
    // matches "Content-Type", but "Content-Type :x" does not.
    if (strncasecmp(header, name, len) != 0 || header[len] != ':') return 0;
    header += len + 1;
    while (*header && (*header == ' ' || *header == '\t' || *header == '\r' || *header == '\n'))
        header++;
    return procfun(header, arg);
}

int http_process_type(const char *hdr, void *arg) {
    char **result = static_cast<char **>(arg);
    // For "image/jpeg ; q=1" the result is "image/jpeg".
    const char *p = strchr(hdr, ';');
    if (!p) p = hdr + strlen(hdr);
    while (p > hdr && isspace(static_cast<unsigned char>(p[-1])))
        p--;
    *result = strdupdelim(hdr, p);
    return 1;
}

int header_extract_number(const char *header, void *arg) {
    long result = 0;
    const char *p = header;
    // Empty or signed values are refused. "42 \r" gives 42, while "42x" returns 0 and leaves *arg
    // untouched.
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        // Saturate: a number this large is refused by every caller anyway.
        if (result < 100000000000000L) result = 10 * result + (*p - '0');
    }
    while (*p && isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p) return 0;
    *static_cast<long *>(arg) = result;
    return 1;
}

char *strdupdelim(const char *beg, const char *end) {
    size_t len = static_cast<size_t>(end - beg);
    char *res = static_cast<char *>(mymalloc(len + 1));
    memcpy(res, beg, len);
    res[len] = '\0';
    return res;
}

long http_result_code(const char *header) {
    if (strncmp(header, "HTTP", 4) != 0) return -1;
    const char *p = strchr(header, ' ');
    if (!p) return -1;
    long code = 0;
    int digits = 0;
    // Reads at most 9 digits after the first space: "HTTP/1.0 200 OK" gives 200, and "HTTP/1.0 OK"
    // gives -1.
    for (p++; isdigit(static_cast<unsigned char>(*p)) && digits < 9; p++, digits++)
        code = code * 10 + (*p - '0');
    return digits ? code : -1;
}
