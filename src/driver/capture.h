// Recording what devices send, so that a problem seen at a site can be replayed at a desk with
// `tcp-server-driver replay` (replay.h).
//
// With `capture.dir` set, every accepted connection writes the bytes it receives to a file of its
// own in that directory, one line per read in the replay format:
//
//   # tcp-server-driver capture
//   # peer: 10.0.0.7:50212
//   # connection: 0b4f...          (the connection's identifier in the driver's log)
//   # project: p1
//   2026-12-16T02:51:31.200Z 68 0a 00 01 00 07 01 2c 61 c9
//   # end: peer closed
//
// The files hold device data as it came over the wire: they are made readable by the driver's
// user only. Each file stops at `capture.maxBytes` bytes of device data and all files of the
// process together at `capture.maxTotalBytes`; a capture that stopped early says so in its last
// line. Off by default; when off, a connection pays one pointer test per read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tsd::driver {

struct CaptureOptions {
  std::string dir;                             // capture.dir; empty: off
  uint64_t maxBytes = 1 << 20;                 // capture.maxBytes: device bytes per connection
  uint64_t maxTotalBytes = uint64_t(64) << 20;  // capture.maxTotalBytes: all connections
  std::string project;                          // written into each file's header

  // The options from the process settings; a bad value is logged and its default kept.
  static CaptureOptions FromSettings();
};

class CaptureFile;

// The capture of a process: where files go and how much is left.
class Capture : public std::enable_shared_from_this<Capture> {
 public:
  // Makes the directory (owner only) if it does not exist; the error says why it cannot be used.
  static std::shared_ptr<Capture> New(CaptureOptions options, std::string* error);

  // A file for one connection; null when the total is used up or the file cannot be made (logged).
  std::unique_ptr<CaptureFile> Open(std::string_view connectionId, std::string_view peer);

  const CaptureOptions& options() const { return options_; }
  uint64_t totalWritten() const { return total_.load(std::memory_order_relaxed); }

 private:
  friend class CaptureFile;
  explicit Capture(CaptureOptions o) : options_(std::move(o)) {}
  // Takes up to n bytes from the total; returns how many may be written.
  uint64_t Take(uint64_t n);

  CaptureOptions options_;
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> totalReported_{false};
  std::atomic<uint64_t> files_{0};
};

// One connection's file. Used by one thread at a time (the connection's own work).
class CaptureFile {
 public:
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // One read: a line with the time and the bytes (cut at the limits).
  void Record(std::span<const uint8_t> bytes);
  // The last line: why the connection ended. Later calls do nothing.
  void End(std::string_view reason);
  const std::string& path() const { return path_; }

 private:
  friend class Capture;
  CaptureFile(std::shared_ptr<Capture> owner, int fd, std::string path)
      : owner_(std::move(owner)), fd_(fd), path_(std::move(path)) {}
  void Write(const std::string& text);

  std::shared_ptr<Capture> owner_;
  int fd_;
  std::string path_;
  uint64_t written_ = 0;  // device bytes in this file
  bool stopped_ = false;  // a limit was reached: nothing more is recorded
  bool ended_ = false;
};

// The process's capture, set at start-up from the settings; null when capturing is off.
std::shared_ptr<Capture> ProcessCapture();
void SetProcessCapture(std::shared_ptr<Capture> capture);

// A time as the replay format writes it: RFC 3339, UTC, milliseconds ("2026-12-16T02:51:31.200Z").
std::string CaptureTime(int64_t unixMillis);

}  // namespace tsd::driver
