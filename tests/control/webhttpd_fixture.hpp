#pragma once

#include "support/test_util.hpp"
// A control server on a free loopback port serving a context list built by
// the test (a main context and some camera contexts), and the two clients the
// tests talk to it with: raw sockets for exact bytes, and curl.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "control/webhttpd.hpp"

namespace webhttpd_test {

using ::free_port;

inline std::string read_file(const std::string &path) {
    return read_text(path);
}

inline int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

inline void send_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes.
inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs curl with args; returns what it printed on standard output.
inline std::string run_curl(const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("curl"));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp("curl", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text = read_all(out[0]);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// The body of a reply: what follows the first blank line.
inline std::string body_of(const std::string &reply) {
    size_t pos = reply.find("\r\n\r\n");
    if (pos != std::string::npos) return reply.substr(pos + 4);
    pos = reply.find("\n\n");
    return pos == std::string::npos ? std::string() : reply.substr(pos + 2);
}

// The whole reply to a GET of path on the loopback port, or "<no
// connection>".
inline std::string get_reply(int port, const std::string &path) {
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = read_all(fd);
    close(fd);
    return reply;
}

// The body of the reply to a GET of path, or "<no connection>".
inline std::string get_body(int port, const std::string &path) {
    std::string reply = get_reply(port, path);
    return reply == "<no connection>" ? reply : body_of(reply);
}

inline std::string html_page(const std::string &text) {
    return std::string(ok_response) + ini_template + text + end_template;
}

inline std::string raw_page(const std::string &text) {
    return std::string(ok_response_raw) + text;
}

// Main context plus `cameras` camera contexts, each with its configuration
// file in a temporary folder, and a control server serving them.
class ControlServer : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrik_httpd_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override {
        stop();
        free_list();
        [[maybe_unused]] int rc = system(("rm -rf '" + dir + "'").c_str());
    }

    // Each context publishes the record its file would give it, as start-up
    // does.
    void make_list(int cameras) {
        list = static_cast<context **>(calloc(static_cast<size_t>(cameras) + 2, sizeof(context *)));
        for (int i = 0; i <= cameras; i++) {
            context *c = context_new();
            c->threadnr = i;
            std::string name = i == 0 ? "tavrik.conf" : "cam" + std::to_string(i) + ".conf";
            config *record = conf_new();
            record->conf_filename = mystrdup((dir + "/" + name).c_str());
            context_use_options(c, conf_snapshot(*record));
            conf_delete(record);
            list[i] = c;
        }
    }

    // Sets an option as the control server does (thread 0: every context).
    void set(int thread, const char *name, const std::string &value) {
        ASSERT_EQ(context_set_option(list, thread, name, value.c_str(), "test"), 0) << name;
    }

    // The options of context i as published.
    config_snapshot options(int i) const { return context_options(list[i]); }

    // Starts the server on a free port (html: control_html_output).
    void start(bool html, const char *userpass = nullptr) {
        if (!list) make_list(2);
        set(0, "control_html_output", html ? "on" : "off");
        set(0, "control_localhost", "on");
        if (userpass) set(0, "control_authentication", userpass);
        port = free_port();
        ASSERT_GT(port, 0);
        set(0, "control_port", std::to_string(port));
        // The server starts from the main context's copy of its options.
        context_take_options(list[0]);
        server = std::thread([this] { httpd_run(list); });
        for (int i = 0; i < 500; i++) {
            int fd = connect_to(port);
            if (fd >= 0) {
                // An empty connection: the server logs it and goes on.
                close(fd);
                return;
            }
            usleep(10000);
        }
        FAIL() << "control server did not start listening";
    }

    void stop() {
        if (!server.joinable()) return;
        list[0]->finish = 1;
        tavrik_web_control_wake();
        server.join();
    }

    void free_list() {
        if (!list) return;
        for (int i = 0; list[i]; i++)
            context_delete(list[i]);
        free(list);
        list = nullptr;
    }

    // Sends text as the whole request and returns the whole reply.
    std::string request(const std::string &text) {
        int fd = connect_to(port);
        if (fd < 0) return "<no connection>";
        send_all(fd, text);
        std::string reply = read_all(fd);
        close(fd);
        return reply;
    }

    std::string get(const std::string &path, const std::string &headers = "") {
        return request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
    context **list = nullptr;
    int port = -1;
    std::thread server;
};

} // namespace webhttpd_test
