/*
 * Process, file and network helpers shared by the tests. free_port and listen_loopback both bind
 * port 0 on the loopback address and read back the port the kernel chose. free_port closes its
 * socket at once, so the port is only likely to stay free, while listen_loopback keeps it
 * listening. wait_listening reads the kernel's socket table instead of connecting. spawn_logged
 * ties its child to the test process with a parent-death signal.
 */
#include "support/test_util.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    // sin_port is left 0, so bind picks an ephemeral port and getsockname then reports it.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

std::vector<std::string> chromium_command(const std::string &binary,
                                          const std::string &profile_dir) {
    return {binary,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + profile_dir};
}

// The search restarts one past each match. An empty what matches at every position, text.size() +
// 1 times.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

int listen_loopback(int *port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets the address be bound while older connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

bool wait_listening(int port, double seconds) {
    char want[16];
    // /proc/net/tcp gives the local port as four uppercase hex digits after a colon: port 8080
    // becomes ":1F90". Only this file is read, and it lists IPv4 sockets.
    snprintf(want, sizeof(want), ":%04X", port);
    for (double waited = 0; waited < seconds; waited += 0.05) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        while (std::getline(f, line)) {
            // local_address is the second column, state 0A is LISTEN.
            std::istringstream is(line);
            std::string sl, local, remote, state;
            is >> sl >> local >> remote >> state;
            // Only the port is compared, so a listener on any local IPv4 address counts.
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string run_command(const std::string &cmd, int *rc) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // pclose returns a wait status, not the bare exit code; WEXITSTATUS extracts it.
    int status = pclose(p);
    if (rc) *rc = status;
    return out;
}

pid_t spawn_logged(const std::vector<std::string> &args, const std::string &log, int death_signal) {
    // argv is built before the fork, so the child allocates nothing between fork and exec.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // The parent's pid is taken before the fork. If the parent dies before prctl takes effect, the
    // child has been reparented, getppid differs, and the child exits instead of running
    // unwatched.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, death_signal);
        if (getppid() != parent) _exit(1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The pid is -1 when fork fails; a failed exec shows only as exit status 127 of the child.
    return pid;
}
