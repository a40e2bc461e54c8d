#pragma once
// FTP client of cameras that upload their newest picture to an FTP server.

#include <cstddef>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

struct netcam_context;

struct ftp_context {
    char *path;
    char *user;
    char *passwd;
    // The server address the control connection reached, IPv4 or IPv6; its
    // family picks the data connection commands (PASV/PORT or EPSV/EPRT).
    struct sockaddr_storage ftp_address;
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
    // The client this server serves (set by ftp_connect; NULL for a parser
    // on a buffer): its stop flag and start deadline end every wait.
    netcam_context *netcam;
    // Monotonic ms by which the download under way must be done, 0 for none.
    long long data_deadline;
};

ftp_context *ftp_new_context();
void ftp_free_context(ftp_context *ctxt);
// Control connection to netcam->connect_host (a name, an IPv4 address or
// an IPv6 one in brackets; each address it resolves to is tried in turn)
// and login; 0 or -1.
int ftp_connect(netcam_context *netcam);
// The port of an extended passive mode reply's text ("... (|||6446|)"),
// len bytes from text; 1 to 65535, or -1 when the text holds no such part.
int ftp_epsv_port(const char *text, size_t len);
// "TYPE I"; 0 on a class 2 reply, else the negated class or -1.
int ftp_send_type(ftp_context *ctxt, char type);
// Data connection with the download of path started; the data socket (> 0)
// or a value of 0 or less. Passive mode first (PASV, EPSV over IPv6), active
// mode (PORT, EPRT over IPv6) when the server refuses it; either way the data
// connection is with the control connection's peer only.
int ftp_get_socket(ftp_context *ctxt);
// Up to len bytes of the file; 0 at its end (the transfer reply then read),
// -1 on failure (the data and control connections are then closed: a
// transfer cut short leaves the server in an unknown state).
int ftp_read(ftp_context *ctxt, void *dest, int len);
// Class (first digit) of the next reply, or -1. A reply must come whole
// within the reply time and stay within NETCAM_FTP_MAX_REPLY_BYTES and
// NETCAM_FTP_MAX_REPLY_LINES; otherwise the control connection is closed.
int ftp_get_response(ftp_context *ctxt);
// Ends a transfer: closes the data connection and takes the transfer reply,
// which may already be buffered (sent together with the "150"). 0 when the
// reply is class 2 (the control connection stays) or did not come in time,
// -1 otherwise; the control connection is closed unless the reply was good.
int ftp_close_connection(ftp_context *ctxt);
int ftp_close(ftp_context *ctxt);
