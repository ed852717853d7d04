// What the data-processing script returns, and the step from its records to data points.
//
// Both are plain functions of their inputs (the script's exported value, the device registry), so
// they run without a socket or a script runtime: a replay of recorded packets, a fuzzer of the
// result reader and the connection engine all use the same code.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "log/log.h"
#include "sdk/entity.h"

namespace tsd::driver {

class DeviceMgr;
class TcpClient;

// One record of the data-processing script's result.
struct ParseResult {
  std::string Table;
  std::string ID;
  std::string CID;
  int64_t Time = 0;
  Json Values = Json::object();
};

// Reads the script's result, exported to JSON: a list of records (null reads as an empty list).
// Keys match exactly or without regard to case; a value of the wrong type fails the whole result.
Result<std::vector<ParseResult>> DecodeParseResults(const Json& j);
// The same, taking the records' values out of j instead of copying them. On failure j is left as
// it was.
Result<std::vector<ParseResult>> DecodeParseResults(Json&& j);

// Turns records into points: each record is resolved to a device of the registry (by table and
// custom identifier, or by custom identifier alone), its values are matched against the device's
// tags in tag order, and records that fail a test are logged and skipped. `addr` names the
// connection in the messages. When `reporter` is set, it becomes the latest connection of every
// device that got a point. "数据脚本返回结果全部解析失败" when no point came out of a non-empty list.
Result<std::vector<sdk::Point>> RecordsToPoints(const std::vector<ParseResult>& records,
                                                DeviceMgr* mgr, std::string_view addr,
                                                const log::Logger& logger,
                                                const std::shared_ptr<TcpClient>& reporter);

// Bytes as "%+v" prints them: decimal numbers in square brackets.
std::string FormatBytes(std::span<const uint8_t> data);

}  // namespace tsd::driver
