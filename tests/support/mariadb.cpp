// Starts and stops a private MariaDB server for tests.

#include "support/mariadb.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "support/test_util.hpp"
#include <unistd.h>

#include <mysql.h>

namespace tavrik_test {

namespace {

// start() checks that both programs are executable before it creates anything.
const char kServer[] = "/usr/sbin/mariadbd";
const char kInstallDb[] = "/usr/bin/mariadb-install-db";

// Small InnoDB files: the server holds a handful of rows.
const char *const kSizeOptions[] = {"--innodb-buffer-pool-size=8M", "--innodb-log-file-size=4M"};

// The client library reads the default port and socket once per process.
int process_port = 0;
// Created once per process under /tmp, shared by every server the process starts, and removed at
// exit by remove_socket_dir.
std::string process_socket_dir;

// Registered with atexit; the error_code overload keeps remove_all from throwing during exit.
void remove_socket_dir() {
    if (!process_socket_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(process_socket_dir, ec);
    }
}

bool port_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// "Tv" followed by 16 bytes as 32 lowercase hex digits, 34 characters in all.
std::string random_password() {
    unsigned char bytes[16] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, bytes, sizeof(bytes));
        (void)n;
        close(fd);
    }
    static const char hex[] = "0123456789abcdef";
    std::string pw = "Tv";
    for (unsigned char b : bytes) {
        // High nibble first: a byte 0xa5 becomes "a5".
        pw += hex[b >> 4];
        pw += hex[b & 15];
    }
    return pw;
}

// The end of a log file, for an error message that outlives the folder.
std::string log_tail(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    // Keeps only the last 3000 characters; a 5000-character log yields characters 2000 to 4999.
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

std::string quote(MYSQL *h, const std::string &s) {
    // Escaping can at most double each byte, plus one for the terminator, hence 2n + 1.
    std::vector<char> buf(s.size() * 2 + 1);
    mysql_real_escape_string(h, buf.data(), s.data(), s.size());
    return std::string("'") + buf.data() + "'";
}

} // namespace

// Stops the server before removing the folder so nothing is still writing into it; removal errors
// are ignored.
mariadb_server::~mariadb_server() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::vector<std::string> mariadb_server::client_env() const {
    return {"MYSQL_TCP_PORT=" + std::to_string(port_), "MYSQL_UNIX_PORT=" + socket_};
}

// Order matters: check the binaries, make the folder, fix the process-wide port and socket, run
// mariadb-install-db, launch and wait, run the root setup, then create the table as the test user.
int mariadb_server::start(const std::string &parent_dir) {
    if (access(kServer, X_OK) != 0 || access(kInstallDb, X_OK) != 0) {
        error_ = "mariadbd or mariadb-install-db not installed";
        return -1;
    }
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer rather
    // than the string's own data.
    std::string templ = parent_dir + "/mariadb.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error_ = "mkdtemp failed: " + std::string(strerror(errno));
        return -1;
    }
    dir_ = buf.data();
    datadir_ = dir_ + "/data";

    // Only the first server of a process picks the port and socket and exports them, so the
    // environment is set before the client library first reads it; later servers reuse both.
    if (process_port == 0) {
        char sockdir[] = "/tmp/tavrik-mysql.XXXXXX";
        if (!mkdtemp(sockdir)) {
            error_ = "mkdtemp failed for the socket";
            return -1;
        }
        process_socket_dir = sockdir;
        atexit(remove_socket_dir);
        process_port = free_port();
        if (process_port <= 0) {
            error_ = "no free port";
            return -1;
        }
        setenv("MYSQL_TCP_PORT", std::to_string(process_port).c_str(), 1);
        setenv("MYSQL_UNIX_PORT", (process_socket_dir + "/mysqld.sock").c_str(), 1);
    }
    port_ = process_port;
    socket_ = process_socket_dir + "/mysqld.sock";
    password_ = random_password();

    std::vector<std::string> install = {kInstallDb, "--no-defaults", "--datadir=" + datadir_,
                                        "--auth-root-authentication-method=normal",
                                        "--skip-test-db"};
    // When the process runs as root, --user=root is passed so the server agrees to run under that
    // account.
    if (geteuid() == 0) install.push_back("--user=root");
    for (const char *opt : kSizeOptions)
        install.push_back(opt);
    // A server removes every "#sql" file it finds in its tmpdir at start, so
    // servers of tests running in parallel must not share one.
    if (mkdir((dir_ + "/tmp").c_str(), 0700) != 0) {
        error_ = "mkdir tmp failed";
        return -1;
    }
    install.push_back("--tmpdir=" + dir_ + "/tmp");
    // Waits for the installer and requires a normal exit with status 0; any other outcome reports
    // the tail of install.log.
    pid_t pid = spawn_logged(install, dir_ + "/install.log", SIGTERM);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        error_ = "mariadb-install-db failed:\n" + log_tail(dir_ + "/install.log");
        return -1;
    }

    // Both calls set error_ themselves on failure.
    if (launch() < 0 || wait_ready() < 0) return -1;

    // Root gets the password too: no password-less account on the server.
    const std::string setup = "CREATE DATABASE " + database_ +
                              ";CREATE USER 'tavrik'@'127.0.0.1' IDENTIFIED BY PASSWORD_PLACEHOLDER"
                              ";CREATE USER 'tavrik'@'localhost' IDENTIFIED BY PASSWORD_PLACEHOLDER"
                              ";GRANT ALL ON " +
                              database_ + ".* TO 'tavrik'@'127.0.0.1'" + ";GRANT ALL ON " +
                              database_ + ".* TO 'tavrik'@'localhost'" +
                              ";ALTER USER 'root'@'localhost' IDENTIFIED BY PASSWORD_PLACEHOLDER";
    // Until this succeeds, admin connects as root with an empty password; afterwards
    // root_password_set_ makes it use password_.
    if (admin(setup) < 0) return -1;
    root_password_set_ = true;
    // The table is created over TCP as the test user, which also checks that account's login; this
    // query's result is start()'s result.
    return query("CREATE TABLE security (camera int, filename varchar(4096), frame int, "
                 "file_type int, time_stamp datetime, event_time_stamp varchar(4096), "
                 "id int AUTO_INCREMENT PRIMARY KEY) DEFAULT CHARSET=utf8mb4");
}

// Listens only on loopback with the process-wide port and socket, and keeps its pid file, error
// log and tmpdir inside the folder. It returns right after spawning, without waiting for
// readiness.
int mariadb_server::launch() {
    std::vector<std::string> args = {kServer,
                                     "--no-defaults",
                                     "--datadir=" + datadir_,
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--socket=" + socket_,
                                     "--pid-file=" + dir_ + "/mariadbd.pid",
                                     "--log-error=" + dir_ + "/error.log",
                                     "--tmpdir=" + dir_ + "/tmp",
                                     "--skip-name-resolve",
                                     "--skip-log-bin"};
    if (geteuid() == 0) args.push_back("--user=root");
    for (const char *opt : kSizeOptions)
        args.push_back(opt);
    pid_ = spawn_logged(args, dir_ + "/server.log", SIGTERM);
    if (pid_ < 0) {
        error_ = "fork failed";
        return -1;
    }
    return 0;
}

// Polls every 50 ms for up to 60 s and needs both a TCP connect and the socket file. If the
// process has already exited, waitpid reaps it and pid_ becomes -1, so stop() sends it nothing.
int mariadb_server::wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "mariadbd ended at start:\n" + log_tail(dir_ + "/error.log");
            return -1;
        }
        if (port_accepts(port_) && access(socket_.c_str(), F_OK) == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "mariadbd did not start within 60 s:\n" + log_tail(dir_ + "/error.log");
    // Kills the server that never became ready, so no process is left behind.
    stop();
    return -1;
}

int mariadb_server::stop() {
    if (pid_ <= 0) return 0;
    // A stopped process would not act on SIGTERM until continued, so a frozen server is resumed
    // first.
    thaw();
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status;
    // Polls every 20 ms; after 60 s it sends SIGKILL and reaps with a blocking wait. It returns 0
    // either way.
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return 0;
}

int mariadb_server::freeze() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
        error_ = "no server to freeze";
        return -1;
    }
    // Stopped once the kernel says so, not merely signalled.
    int status;
    // WUNTRACED makes waitpid block until the child is reported stopped.
    if (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
        error_ = "server did not stop";
        return -1;
    }
    frozen_ = true;
    return 0;
}

int mariadb_server::thaw() {
    if (!frozen_) return 0;
    // frozen_ is cleared even if SIGCONT fails; -1 means there was no process or the signal was
    // refused.
    frozen_ = false;
    return pid_ > 0 && kill(pid_, SIGCONT) == 0 ? 0 : -1;
}

int mariadb_server::kill_hard() {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGKILL);
    int status;
    // The blocking reap leaves no zombie, and frozen_ is cleared because SIGKILL also ends a
    // stopped process.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    frozen_ = false;
    return 0;
}

int mariadb_server::restart() {
    // Does nothing while a server is running. Otherwise it reuses port_, socket_ and the kept
    // data, so the passwords set earlier still hold.
    if (pid_ > 0) return 0;
    if (launch() < 0) return -1;
    return wait_ready();
}

int mariadb_server::admin_query(const std::string &sql) {
    return admin(sql);
}

int mariadb_server::admin(const std::string &sql) {
    // Root has no password until the setup statements give it one.
    MYSQL *h = mysql_init(nullptr);
    const char *root_password = root_password_set_ ? password_.c_str() : "";
    // Root connects over the unix socket (no host, port 0) with multi-statement support, so setup
    // can send several statements in one string.
    if (!h || !mysql_real_connect(h, nullptr, "root", root_password, nullptr, 0, socket_.c_str(),
                                  CLIENT_MULTI_STATEMENTS)) {
        error_ = std::string("root connection failed: ") + (h ? mysql_error(h) : "no memory");
        if (h) mysql_close(h);
        return -1;
    }
    std::string text = sql;
    const std::string placeholder = "PASSWORD_PLACEHOLDER";
    const std::string quoted = quote(h, password_);
    // Every occurrence is replaced with the escaped, single-quoted password, so the placeholder
    // word itself never reaches the server.
    for (size_t p; (p = text.find(placeholder)) != std::string::npos;)
        text.replace(p, placeholder.size(), quoted);

    int rc = 0;
    if (mysql_query(h, text.c_str()) != 0) {
        error_ = std::string("setup failed: ") + mysql_error(h);
        rc = -1;
    } else {
        // Drain every statement's result so errors further on are seen.
        for (;;) {
            MYSQL_RES *res = mysql_store_result(h);
            if (res) mysql_free_result(res);
            // mysql_next_result gives 0 when another result follows, -1 when none is left, and a
            // positive value when a later statement failed.
            int next = mysql_next_result(h);
            if (next > 0) {
                error_ = std::string("setup failed: ") + mysql_error(h);
                rc = -1;
                break;
            }
            if (next < 0) break;
        }
    }
    mysql_close(h);
    return rc;
}

int mariadb_server::query(const std::string &sql, std::vector<std::vector<std::string>> *rows) {
    return run_sql(user_, password_, sql, rows);
}

int mariadb_server::run_sql(const std::string &user, const std::string &password,
                            const std::string &sql, std::vector<std::vector<std::string>> *rows) {
    MYSQL *h = mysql_init(nullptr);
    // Connects over TCP to host_:port_ with database_ selected and no multi-statement flag, so sql
    // must be a single statement.
    if (!h || !mysql_real_connect(h, host_.c_str(), user.c_str(), password.c_str(),
                                  database_.c_str(), static_cast<unsigned>(port_), nullptr, 0)) {
        error_ = std::string("connection failed: ") + (h ? mysql_error(h) : "no memory");
        if (h) mysql_close(h);
        return -1;
    }
    int rc = 0;
    if (mysql_query(h, sql.c_str()) != 0) {
        error_ = std::string("query failed: ") + mysql_error(h);
        rc = -1;
    } else if (MYSQL_RES *res = mysql_store_result(h)) {
        unsigned int fields = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            // With no rows vector the rows are still fetched and discarded.
            if (!rows) continue;
            std::vector<std::string> r;
            for (unsigned int i = 0; i < fields; i++)
                r.emplace_back(row[i] ? row[i] : "NULL");
            rows->push_back(std::move(r));
        }
        mysql_free_result(res);
    }
    mysql_close(h);
    return rc;
}

} // namespace tavrik_test
