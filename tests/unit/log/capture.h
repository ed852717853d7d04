// Test helper: collects what the process writes to a file descriptor (standard output or error).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace tsd::log::test {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/log-capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  ~CaptureFd() { Finish(); }

  // Restores the descriptor and returns everything written since construction.
  std::string Finish() {
    if (file_ < 0) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::lseek(file_, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) text_.append(buf, size_t(n));
    ::close(file_);
    file_ = -1;
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));  // an unterminated tail shows up
  return out;
}

// Each line with its time stamp checked against `stamp` and replaced by "T".
inline std::vector<std::string> Stamped(const std::string& text, const std::regex& stamp) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      out.push_back(m.prefix().str() + "T" + m.suffix().str());
    } else {
      out.push_back("no time stamp in: " + line);
    }
  }
  return out;
}

// Time stamps of the three layouts.
inline const std::regex kJsonStamp(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
inline const std::regex kTextStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
inline const std::regex kConsoleStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");

}  // namespace tsd::log::test
