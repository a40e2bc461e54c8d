#pragma once
// Captures what the code under test writes to standard error (fd 2).

#include <string>

class capture_stderr {
  public:
    capture_stderr();
    ~capture_stderr();
    capture_stderr(const capture_stderr &) = delete;
    capture_stderr &operator=(const capture_stderr &) = delete;
    // Everything written so far.
    std::string text();

  private:
    int saved_fd_;
    int file_fd_;
};
