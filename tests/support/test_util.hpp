#pragma once
// Small process and network helpers the tests share.

#include <string>
#include <sys/types.h>
#include <vector>

// A loopback TCP port nothing listens on right now, or -1.
int free_port();
// A TCP socket listening on a loopback port the kernel picks (close-on-exec),
// its port through *port; -1 when it could not be made.
int listen_loopback(int *port, int backlog = 16);
// True once something listens on the loopback port (read from the socket
// table, so a server that takes a single client keeps it); false after
// seconds.
bool wait_listening(int port, double seconds);
// The whole of a file ("" when it cannot be read).
std::string read_text(const std::string &path);
// Writes text as the whole of a file.
void write_text(const std::string &path, const std::string &text);
// How often what stands in text (overlaps counted).
int count_of(const std::string &text, const std::string &what);
// The command line of a headless Chromium with its profile in profile_dir
// (binary first). Running as root needs --no-sandbox; the background
// switches keep Chromium from calling out to a network this machine does not
// reach. Callers append their own switches and the page.
std::vector<std::string> chromium_command(const std::string &binary,
                                          const std::string &profile_dir);
// Runs a shell command; its standard output, the wait status through *rc.
std::string run_command(const std::string &cmd, int *rc = nullptr);
// Starts args[0] with args, standard output and error appended to log,
// standard input from /dev/null. The child gets death_signal when the test
// process dies, so a crashed test leaves nothing running. Its pid, or -1.
pid_t spawn_logged(const std::vector<std::string> &args, const std::string &log, int death_signal);
