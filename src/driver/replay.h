// `tcp-server-driver replay`: runs an instance's scripts on recorded device bytes the way a
// connection runs them, without a broker, a driver manager or etcd, and prints what happened as
// JSON lines - for script authors at a desk and for CI jobs that check scripts.
//
// Input formats (the capture of capture.h writes the first):
//
//   hex lines   One line per read. A line is an optional time followed by the bytes in hex:
//                 2026-12-16T02:51:31.200Z 68 0a 00 01 00 07 01 2c 61 c9
//                 680a0001000701 2c61c9
//               The time is RFC 3339 (a 'T' between date and time, fraction optional, 'Z' or an
//               offset). The bytes are pairs of hex digits, upper or lower case, with any blanks
//               between pairs (never inside one). Blank lines are skipped; lines starting with '#'
//               are comments, and "# key: value" comments before the first read are the header
//               (peer and project are used, see below).
//   raw         The bytes exactly as the device sent them (--raw), fed as the socket would: as
//               much as the receive buffer takes per read.
//
// The recording ends like a connection the peer closed: the split script gets its end-of-stream
// call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tsd::driver::replay {

// One recorded read.
struct Read {
  std::vector<uint8_t> bytes;
  std::optional<int64_t> unixMillis;  // the read's time, when the recording gives one
  size_t line = 0;                    // its line in the file (1-based); 0 for raw input
};

struct Recording {
  std::vector<Read> reads;
  std::map<std::string, std::string> header;  // "# key: value" lines before the first read
};

// Reads the hex-line format. Errors name the line: "line 3: odd number of hex digits", "line 5:
// 'x' is not a hex digit", "line 2: bad time '...'".
Result<Recording> ParseHexLines(std::string_view text);
// An RFC 3339 time as milliseconds since the epoch.
std::optional<int64_t> ParseTime(std::string_view text);

// Runs `replay ARGS...` (the words after "replay"). JSON lines go to `out`, usage and the reason a
// replay could not run to `err`. Exit status: 0 when every script ran clean, 1 when a script
// failed (see the README), 2 when the replay could not run (arguments, input, instance).
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The usage text.
std::string Usage();

}  // namespace tsd::driver::replay
