// Recordings of what a device sent, in the hex-line format that the driver's capture writes and
// its replay command reads: one read per line, an optional RFC 3339 time, then pairs of hex digits
// with any blanks between pairs; blank lines are skipped and `#` starts a comment.
//
//   # tcp-server-driver capture
//   # peer: 10.0.0.7:50212
//   2026-12-16T02:51:31.200Z 68 0a 00 01 00 07 01 2c 61 c9
//   680a000200080190147b
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct CaptureRead {
  std::optional<int64_t> ms;  // milliseconds since the Unix epoch, when the line has a time
  std::vector<uint8_t> bytes;
  int line = 0;
};

// The reads of a capture's text; on a mistake returns false with `why` naming the line.
bool ParseCapture(const std::string& text, std::vector<CaptureRead>& out, std::string& why);

// An RFC 3339 time ("2026-03-02T08:00:00.120Z", "2026-03-02T16:00:00+08:00") in milliseconds
// since the Unix epoch.
std::optional<int64_t> ParseTime(const std::string& text);

}  // namespace devsim
