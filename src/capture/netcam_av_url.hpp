#pragma once
// URLs of the FFmpeg-based network cameras: checked, given the credentials
// the libraries need, and shown in the log without them.

#include <string>

struct netcam_av_url {
    std::string scheme; // lower case: "rtsp", "rtsps" or "https"
    std::string url;    // for the libraries only: user and password percent-encoded
    std::string shown;  // for the log: "scheme://*****@host..." when there are credentials
};

// userpass ("user:password", NULL or empty for none) wins over credentials
// in the URL. 0, or -1 when url is no rtsp://, rtsps:// or https:// URL with
// a host, or holds spaces or control characters (they would end up inside
// the requests sent to the camera). shown is set either way.
int netcam_av_url_parse(const char *url, const char *userpass, netcam_av_url *out);
