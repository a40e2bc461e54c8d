#pragma once
// A real MariaDB server for tests: its own data directory under a temporary
// folder, TCP on 127.0.0.1 with a free port, a unix socket in the folder, a
// generated password (never printed), a database with the table the default
// sql_query writes to.
//
// The MySQL client library reads the default port (MYSQL_TCP_PORT) and socket
// (MYSQL_UNIX_PORT) from the environment once per process, and the daemon
// connects with port 0 and no socket. start() therefore exports both before
// the library is first used, and every server a process starts reuses the
// first one's port: a test program starts servers one after another, never
// two at the same time.

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrik_test {

class mariadb_server {
  public:
    mariadb_server() = default;
    mariadb_server(const mariadb_server &) = delete;
    mariadb_server &operator=(const mariadb_server &) = delete;
    // Stops the server and removes its folder.
    ~mariadb_server();

    // Creates the data directory under parent_dir, starts the server, creates
    // the user, the database and the table. Returns 0, or -1 with error().
    int start(const std::string &parent_dir);
    // Stops the server (data kept). Returns 0, or -1.
    int stop();
    // Starts a stopped server again on the same port and data. Returns 0, or -1.
    int restart();
    bool running() const { return pid_ > 0; }
    // Freezes the server (SIGSTOP): connections stay open and unanswered.
    // thaw() resumes it (SIGCONT); stop() and the destructor thaw it first.
    int freeze();
    int thaw();
    bool frozen() const { return frozen_; }
    // Kills the server (SIGKILL) and reaps it, as a crash would; restart()
    // starts it again.
    int kill_hard();

    int port() const { return port_; }
    const std::string &socket_path() const { return socket_; }
    const std::string &host() const { return host_; }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    const std::string &database() const { return database_; }
    // "MYSQL_TCP_PORT=..." and "MYSQL_UNIX_PORT=...", for a child process.
    std::vector<std::string> client_env() const;
    const std::string &error() const { return error_; }

    // Runs one statement as the test user; rows of a result come back as
    // text (NULL as "NULL"). Returns 0, or -1 with error().
    int query(const std::string &sql, std::vector<std::vector<std::string>> *rows = nullptr);
    // Runs statements as the server's root (for example SET GLOBAL).
    // Returns 0, or -1 with error().
    int admin_query(const std::string &sql);

  private:
    int launch();
    int wait_ready();
    int admin(const std::string &sql);
    int run_sql(const std::string &user, const std::string &password, const std::string &sql,
                std::vector<std::vector<std::string>> *rows);

    std::string dir_;
    std::string datadir_;
    std::string socket_;
    std::string host_ = "127.0.0.1";
    std::string user_ = "tavrik";
    std::string password_;
    std::string database_ = "tavrik_test";
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool frozen_ = false;
    bool root_password_set_ = false;
};

} // namespace tavrik_test
