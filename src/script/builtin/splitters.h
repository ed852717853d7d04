// Ready-made splitters for split scripts: fixed-size length header, delimiter, and start/end
// delimiters. A script creates one at top level and calls it from its handler with the client
// object and the pending data; it returns undefined (more data needed) or
// {"package": {"start", "length", "next"}, "drop"}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "script/option.h"

namespace tsd::script::builtin {

// Where one packet lies in the data a splitter was given.
struct Package {
  int64_t Start = 0;
  int64_t Length = 0;
  int64_t Next = 0;

  // The first rule the package breaks for data of size n, in the order start, length, end, next.
  Status Check(int64_t n) const;
  Json ToMap() const;
  bool operator==(const Package&) const = default;
};

// One split step: a packet, or a number of leading bytes to discard (0: nothing to discard).
struct Result {
  std::optional<Package> package;
  int64_t Drop = 0;

  // {"package": {...}} when there is a packet, and "drop" always.
  Json ToMap() const;
  bool operator==(const Result&) const = default;
};

enum class ByteOrder { Big, Little };

// The split steps; no result means more data are needed.
std::optional<Result> FixedLengthSplit(int64_t header_length, ByteOrder order,
                                       std::span<const uint8_t> data);
std::optional<Result> DelimiterSplit(std::span<const uint8_t> delimiter, std::span<const uint8_t> data);
std::optional<Result> StartEndDelimiterSplit(std::span<const uint8_t> start, std::span<const uint8_t> end,
                                             std::span<const uint8_t> data);

// A splitter as the script calls it: (client object, data) -> undefined or the result object.
using SplitFn = NativeFn;

tsd::Result<SplitFn> NewFixedLengthSplit(int64_t header_length, std::string_view order);
tsd::Result<SplitFn> NewDelimiterSplit(std::vector<uint8_t> delimiter);
tsd::Result<SplitFn> NewStartEndDelimiterSplit(std::vector<uint8_t> start, std::vector<uint8_t> end);

// Adds createFixedLengthSplitFn, createDelimiterSplitFn and createStartEndDelimiterSplitFn.
OptionPtr WithBuiltinSplitsOption();

}  // namespace tsd::script::builtin
