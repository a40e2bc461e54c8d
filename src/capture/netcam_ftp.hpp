#pragma once
// FTP client of cameras that upload their newest picture to an FTP server.

#include <cstddef>
#include <netinet/in.h>

struct netcam_context;

struct ftp_context {
    char *path;
    char *user;
    char *passwd;
    struct sockaddr_in ftp_address;
    int passive;
    int control_file_desc;
    int data_file_desc;
    int state;
    int returnValue;
    char control_buffer[1025];
    int control_buffer_index;
    int control_buffer_used;
    int control_buffer_answer;
    // Bytes to parse instead of the control connection (parsers on a buffer).
    const unsigned char *feed_data;
    size_t feed_left;
};

ftp_context *ftp_new_context();
void ftp_free_context(ftp_context *ctxt);
// Control connection to netcam->connect_host and login; 0 or -1.
int ftp_connect(netcam_context *netcam);
// "TYPE I"; 0 on a class 2 reply, else the negated class or -1.
int ftp_send_type(ftp_context *ctxt, char type);
// Data connection with the download of path started; the data socket (> 0)
// or a value of 0 or less.
int ftp_get_socket(ftp_context *ctxt);
// Up to len bytes of the file; 0 at its end, -1 on failure.
int ftp_read(ftp_context *ctxt, void *dest, int len);
// Class (first digit) of the next reply, or -1.
int ftp_get_response(ftp_context *ctxt);
int ftp_close_connection(ftp_context *ctxt);
int ftp_close(ftp_context *ctxt);
