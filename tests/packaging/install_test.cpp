// cmake --install of this build tree into temporary places: the files it
// puts there, the systemd unit as systemd-analyze sees it, and the manual
// page as man renders it.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/webhttpd.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace {

// What the build generated, for comparison with what was installed.
const fs::path kBuiltSample = TAVRIK_BINARY_DIR "/packaging/tavrik.conf";
const fs::path kBuiltReference = TAVRIK_BINARY_DIR "/packaging/tavrik_options.html";

std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string shell_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct command_result {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out; // standard output and error together
};

command_result run(const std::string &cmd) {
    int rc = 0;
    command_result r;
    r.out = run_command("(" + cmd + ") 2>&1", &rc);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

// A folder of the test's own, removed with everything in it.
struct scratch_dir {
    fs::path path;
    scratch_dir() {
        char tmpl[] = "/tmp/tavrik-install-XXXXXX";
        const char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "/nonexistent";
    }
    ~scratch_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The value of "Key=" in a unit file, or "" when missing.
std::string unit_value(const std::string &unit, const std::string &key) {
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// The switches of the usage text: the lines of "tavrik -h" that start with
// "-" and a letter.
std::vector<std::string> usage_switches(const std::string &usage) {
    std::vector<std::string> switches;
    std::istringstream in(usage);
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 2 && line[0] == '-' && isalpha(static_cast<unsigned char>(line[1])))
            switches.push_back(line.substr(0, 2));
    return switches;
}

} // namespace

// Where the files land and what the unit names, for an install straight into
// a prefix, a packager's staged install (DESTDIR) and the /usr prefix, whose
// configuration directory is /etc.
TEST(Install, PutsDaemonUnitAndManualPageWhereThePrefixSays) {
    struct Case {
        const char *prefix; // "" means the scratch folder itself
        bool staged;        // DESTDIR set to the scratch folder
        const char *conf;   // expected -c file; "" means <prefix>/etc/tavrik.conf
    };
    const Case cases[] = {
        {"", false, ""},
        {"/usr/local", true, "/usr/local/etc/tavrik.conf"},
        {"/usr", true, "/etc/tavrik.conf"},
    };
    for (const Case &c : cases) {
        scratch_dir dir;
        std::string prefix = *c.prefix ? c.prefix : dir.path.string();
        SCOPED_TRACE(prefix + (c.staged ? " (staged)" : ""));
        std::string env = c.staged ? "DESTDIR=" + shell_quoted(dir.path.string()) + " " : "";
        command_result r = run(env + "cmake --install " + shell_quoted(TAVRIK_BINARY_DIR) +
                               " --prefix " + shell_quoted(prefix));
        ASSERT_EQ(r.status, 0) << r.out;

        fs::path root = c.staged ? dir.path / fs::path(prefix).relative_path() : fs::path(prefix);
        fs::path exe = root / "bin/tavrik";
        fs::path unit = root / "lib/systemd/system/tavrik.service";
        fs::path man = root / "share/man/man1/tavrik.1";
        fs::path reference = root / "share/doc/tavrik/tavrik_options.html";
        std::string conf = *c.conf ? c.conf : prefix + "/etc/tavrik.conf";
        // The sample is the file the unit names.
        fs::path sample = c.staged ? dir.path / fs::path(conf).relative_path() : fs::path(conf);
        for (const fs::path &p : {exe, unit, man, reference, sample})
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_EQ(access(exe.c_str(), X_OK), 0);
        EXPECT_EQ(read_file(sample), read_file(kBuiltSample));
        EXPECT_EQ(read_file(reference), read_file(kBuiltReference));
        // Passwords go into it: not for every user to read.
        struct stat st;
        ASSERT_EQ(stat(sample.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IROTH, 0u);

        // The installed program is the daemon.
        command_result usage = run(shell_quoted(exe.string()) + " -h");
        EXPECT_NE(usage.out.find("tavrik Version 3.2.12"), std::string::npos) << usage.out;

        // The unit names the installed paths, never the staging folder.
        std::string text = read_file(unit);
        EXPECT_EQ(unit_value(text, "ExecStart"), prefix + "/bin/tavrik -n -c " + conf);
        if (c.staged) {
            EXPECT_EQ(text.find(dir.path.string()), std::string::npos);
        }
    }
}

// Installed into the prefix the build was configured with, the option
// reference lies where the control server reads it.
TEST(Install, OptionReferenceIsWhereTheServerReadsIt) {
    scratch_dir dir;
    command_result r = run("DESTDIR=" + shell_quoted(dir.path.string()) + " cmake --install " +
                           shell_quoted(TAVRIK_BINARY_DIR));
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path configured = httpd_option_reference_paths().back();
    ASSERT_TRUE(configured.is_absolute()) << configured;
    fs::path target = dir.path / configured.relative_path();
    EXPECT_TRUE(fs::is_regular_file(target)) << target << "\n" << r.out;
    EXPECT_EQ(read_file(target), read_file(kBuiltReference));
}

// The installed daemon serves the installed reference on its control port,
// where the [help] links lead, behind the same checks as every control page;
// without it the answer is a plain 404. No request chooses another file.
TEST(Install, ControlServerServesTheInstalledOptionReference) {
    scratch_dir dir;
    command_result r = run("cmake --install " + shell_quoted(TAVRIK_BINARY_DIR) + " --prefix " +
                           shell_quoted(dir.path.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    const fs::path reference = dir.path / "share/doc/tavrik/tavrik_options.html";
    ASSERT_TRUE(fs::is_regular_file(reference));

    const int port = free_port();
    ASSERT_GT(port, 0);
    const fs::path conf = dir.path / "test.conf";
    std::ofstream(conf) << "control_port " << port
                        << "\ncontrol_authentication admin:secret\nframerate 5\n"
                           "videodevice "
                        << (dir.path / "no_such_video0").string() << "\n";
    const std::string log = (dir.path / "tavrik.log").string();
    struct daemon_guard {
        pid_t pid;
        ~daemon_guard() {
            if (pid <= 0) return;
            kill(pid, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                usleep(50000);
            if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } daemon{spawn_logged({(dir.path / "bin/tavrik").string(), "-n", "-c", conf.string()}, log,
                          SIGKILL)};
    ASSERT_GT(daemon.pid, 0);
    ASSERT_TRUE(wait_listening(port, 30)) << read_file(log);

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Status line and header, then the body.
    auto get = [&](const std::string &path, const std::string &extra) {
        return run("curl -s -i --path-as-is " + extra + " " + shell_quoted(base + path)).out;
    };
    const std::string user = "-u admin:secret";
    auto head_of = [](const std::string &reply) {
        return reply.substr(0, reply.find("\r\n\r\n") + 2);
    };
    auto body_of = [](const std::string &reply) {
        size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    };

    // The [help] link of an option page leads to the server's own path.
    std::string page = get("/0/config/get?query=threshold", user);
    const std::string link = std::string("href='") + httpd_option_help_url + "#threshold'";
    EXPECT_NE(page.find(link), std::string::npos) << page;
    EXPECT_EQ(std::string(httpd_option_help_url), "/tavrik_options.html");

    std::string reply = get("/tavrik_options.html", user);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head_of(reply);
    EXPECT_NE(head_of(reply).find("\r\nContent-type: text/html\r\n"), std::string::npos)
        << head_of(reply);
    EXPECT_EQ(body_of(reply), read_file(kBuiltReference));

    // The same checks as every control page: credentials, and the Host of a
    // loopback-only server.
    const struct {
        const char *what;
        std::string extra;
        const char *status;
    } refused[] = {
        {"no credentials", "", "HTTP/1.0 401 "},
        {"wrong password", "-u admin:wrong", "HTTP/1.0 401 "},
        {"foreign host", user + " -H 'Host: cameras.example.com'", "HTTP/1.0 403 "},
    };
    for (const auto &c : refused) {
        reply = get("/tavrik_options.html", c.extra);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << "\n" << head_of(reply);
        EXPECT_EQ(reply.find("<dl class=\"option\""), std::string::npos) << c.what;
    }

    // Only that one path: nothing else reaches a file.
    for (const char *path :
         {"/tavrik_options.html/../../../../etc/passwd", "/../share/doc/tavrik/tavrik_options.html",
          "/tavrik_options.html%00.txt", "/tavrik.conf", "/test.conf"}) {
        reply = get(path, user);
        EXPECT_NE(reply.rfind("HTTP/1.1 200 ", 0), 0u) << path << "\n" << reply;
        EXPECT_EQ(reply.find("root:"), std::string::npos) << path;
        EXPECT_EQ(reply.find("control_authentication"), std::string::npos) << path;
    }

    // Not installed: a plain 404, whatever the output mode. (Unless this
    // machine has a real install under the configured prefix, which the
    // server then serves.)
    fs::remove(reference);
    if (!fs::exists(httpd_option_reference_paths().back())) {
        reply = get("/tavrik_options.html", user);
        EXPECT_EQ(reply.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << reply;
        EXPECT_NE(head_of(reply).find("Content-type: text/plain"), std::string::npos) << reply;
        EXPECT_EQ(body_of(reply), "The option reference (tavrik_options.html) is not installed.\n");
        EXPECT_NE(read_file(log).find("Option reference requested, but it is not installed"),
                  std::string::npos)
            << read_file(log);
    }
    // The daemon is still serving.
    EXPECT_NE(get("/0/config/get?query=threshold", user).find(link), std::string::npos);
}

// Installing again never replaces the operator's configuration: the new
// sample goes beside it.
TEST(Install, KeepsAnExistingConfiguration) {
    scratch_dir dir;
    std::string install = "cmake --install " + shell_quoted(TAVRIK_BINARY_DIR) + " --prefix " +
                          shell_quoted(dir.path.string());
    command_result r = run(install);
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path conf = dir.path / "etc/tavrik.conf";
    ASSERT_TRUE(fs::is_regular_file(conf));
    EXPECT_FALSE(fs::exists(dir.path / "etc/tavrik.conf.sample"));

    // Installed again unchanged: still no second copy.
    r = run(install);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(dir.path / "etc/tavrik.conf.sample"));

    std::ofstream(conf) << "netcam_url http://192.168.1.20/video.mjpeg\n";
    r = run(install);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(conf), "netcam_url http://192.168.1.20/video.mjpeg\n");
    EXPECT_EQ(read_file(dir.path / "etc/tavrik.conf.sample"), read_file(kBuiltSample));
}

// systemd's own check of the unit, with its binary and manual page in place.
TEST(Install, SystemdAcceptsTheUnit) {
    scratch_dir dir;
    command_result r = run("cmake --install " + shell_quoted(TAVRIK_BINARY_DIR) + " --prefix " +
                           shell_quoted(dir.path.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path unit = dir.path / "lib/systemd/system/tavrik.service";
    std::string text = read_file(unit);
    for (const char *key : {"Restart", "ExecReload", "WorkingDirectory", "ProtectSystem"})
        EXPECT_NE(unit_value(text, key), "") << key;
    EXPECT_EQ(unit_value(text, "Restart"), "on-failure");
    // Devices stay reachable: nothing that closes the device list.
    for (const char *key : {"PrivateDevices", "DevicePolicy", "DeviceAllow", "ProtectClock"})
        EXPECT_EQ(unit_value(text, key), "") << key;

    // Documentation=man:tavrik(1) is looked up with man, so it must find the
    // installed page.
    command_result v = run("MANPATH=" + shell_quoted((dir.path / "share/man").string()) +
                           ": systemd-analyze verify " + shell_quoted(unit.string()));
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out, "");
}

TEST(Install, ManualPageRendersWithoutWarningsAndCoversTheCommandLine) {
    scratch_dir dir;
    command_result r = run("cmake --install " + shell_quoted(TAVRIK_BINARY_DIR) + " --prefix " +
                           shell_quoted(dir.path.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path man = dir.path / "share/man/man1/tavrik.1";

    std::string err_file = (dir.path / "man.err").string();
    command_result page = run("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " +
                              shell_quoted(man.string()) + " 2>" + shell_quoted(err_file));
    ASSERT_EQ(page.status, 0);
    EXPECT_EQ(read_file(err_file), "");
    for (const char *section : {"NAME", "SYNOPSIS", "OPTIONS", "CONFIGURATION", "SIGNALS", "PORTS",
                                "LOGGING", "FILES", "EXIT STATUS"})
        EXPECT_NE(page.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;

    // Every switch the program itself lists is described.
    command_result usage = run(shell_quoted(TAVRIK_EXE) + " -h");
    std::vector<std::string> switches = usage_switches(usage.out);
    EXPECT_GE(switches.size(), 6u) << usage.out;
    size_t options = page.out.find("\nOPTIONS\n");
    size_t next = page.out.find("\nCONFIGURATION\n");
    ASSERT_NE(options, std::string::npos);
    std::string described = page.out.substr(options, next - options);
    for (const std::string &s : switches)
        EXPECT_NE(described.find("\n       " + s), std::string::npos) << s;
    // The search order and the signals the daemon handles.
    for (const char *text : {"/usr/local/etc/tavrik.conf", ".tavrik/tavrik.conf", "SIGHUP",
                             "SIGTERM", "SIGUSR1", "SIGALRM", "webcam_port", "control_port"})
        EXPECT_NE(page.out.find(text), std::string::npos) << text;
    // The files it installs: the sample configuration and the option
    // reference, where the control server reads it, and the path it is served
    // at.
    size_t files = page.out.find("\nFILES\n");
    ASSERT_NE(files, std::string::npos);
    std::string listed = page.out.substr(files, page.out.find("\nENVIRONMENT\n") - files);
    for (const std::string &text :
         {std::string("sample"), std::string("tavrik.conf.sample"),
          httpd_option_reference_paths().back(), std::string(httpd_option_help_url),
          std::string("tavrik.service")})
        EXPECT_NE(listed.find(text), std::string::npos) << text << "\n" << listed;
}
