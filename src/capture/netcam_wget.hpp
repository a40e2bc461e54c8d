#pragma once
// Line-oriented reading of HTTP headers from a network camera.

#include <cstddef>
#include <sys/types.h>

struct netcam_context;

struct rbuf {
    char buffer[4096];
    char *buffer_pos;
    size_t buffer_left;
    ssize_t ret;
    size_t line_bytes; // bytes the last header_get consumed
};

enum { HG_OK = 0, HG_ERROR = 1, HG_EOF = 2 };
enum { HG_NONE = 0, HG_NO_CONTINUATIONS = 2 };

void rbuf_initialize(netcam_context *netcam);
// Refills the (empty) buffer with one receive; the receive result.
ssize_t rbuf_read_bufferful(netcam_context *netcam);
// 1 and the next byte in *res, or the refill result 0 / -1.
int rbuf_peek(netcam_context *netcam, char *res);
// Consumes up to maxsize buffered bytes, copied to where when not NULL.
size_t rbuf_flush(netcam_context *netcam, char *where, size_t maxsize);

// One header line in *hdr (caller frees with free()); HG_OK, HG_ERROR or
// HG_EOF. A line longer than NETCAM_MAX_HEADER_LINE is cut there (the rest
// of it is consumed and dropped).
int header_get(netcam_context *netcam, char **hdr, int flags);
// procfun(value, arg) when header is "name: value", else 0.
int header_process(const char *header, const char *name, int (*procfun)(const char *, void *),
                   void *arg);
// The value up to ";" without trailing white space, as a new string in
// *(char **)arg; 1.
int http_process_type(const char *hdr, void *arg);
// Decimal value into *(long *)arg; 1 only when nothing but white space follows.
int header_extract_number(const char *header, void *arg);
char *strdupdelim(const char *beg, const char *end);
// Status code of an "HTTP..." status line, else -1.
long http_result_code(const char *header);
