// An application that records what the driver hands it (points, run logs, platform logs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/app.h"

namespace tsd::driver {

using namespace std::chrono_literals;

// Callbacks from the driver's threads append to vectors under one mutex, and the test thread waits
// for points or reads the vectors under the same mutex. Holding the application blocks WritePoints
// until Release, while run logs and platform logs still get through.
class RecordingApp final : public sdk::App {
 public:
  Status FindDevice(const Context&, const std::string&, const std::string&, Json&) override {
    return Fail("unused");
  }
  std::string GetProjectId() const override { return "proj"; }
  void LogDebug(const std::string&, const std::string&, const sdk::Value&) override {}
  void LogError(const std::string& t, const std::string& d, const sdk::Value&) override {
    std::lock_guard l(mu);
    errors.push_back(t + "/" + d);
  }
  void LogInfo(const std::string& t, const std::string& d, const sdk::Value&) override {
    std::lock_guard l(mu);
    infos.push_back(t + "/" + d);
  }
  void LogWarn(const std::string&, const std::string&, const sdk::Value&) override {}
  Status RunLog(const Context&, const sdk::Log& l) override {
    std::lock_guard lock(mu);
    // Recorded before the serial number is checked, so a log refused for an empty one can still be
    // seen by the test.
    runLogs.push_back(l);
    if (l.SerialNo.empty()) return Fail("serialNo 不能为空");
    return Ok();
  }
  [[noreturn]] void Start(sdk::Driver&) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, sdk::Value>&) override {
    return Ok();
  }
  Status WriteEvent(const Context&, const sdk::Event&) override { return Ok(); }
  Status WritePoints(const Context&, const sdk::Point& p) override {
    // The wait below gives up the mutex while held, so Release and the other callbacks can still
    // take it.
    std::unique_lock l(mu);
    // A held application stands for a broker that takes nothing for now.
    cv.wait(l, [&] { return !held; });
    points.push_back(p);
    cv.notify_all();
    return Ok();
  }
  void Hold() {
    std::lock_guard l(mu);
    held = true;
  }
  void Release() {
    std::lock_guard l(mu);
    held = false;
    // Wakes every blocked WritePoints call. WaitPoints shares this condition variable, so it may
    // wake too and simply checks its count again.
    cv.notify_all();
  }
  Status WriteWarning(const Context&, const sdk::Warn&) override { return Ok(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const sdk::WarnRecovery&) override {
    return Ok();
  }

  // Counts all points since the object was created, not new ones: after one earlier point, waiting
  // for one more means n = 2. Returns false if the limit passes first.
  bool WaitPoints(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return points.size() >= n; });
  }
  std::vector<sdk::Point> Points() {
    std::lock_guard l(mu);
    return points;
  }

  // Not recursive: a test that locks it to read a vector directly must not call WaitPoints, Points
  // or RunLogCount meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sdk::Point> points;
  bool held = false;
  std::vector<sdk::Log> runLogs;
  std::vector<std::string> errors, infos;

  size_t RunLogCount() {
    std::lock_guard l(mu);
    return runLogs.size();
  }
};

}  // namespace tsd::driver
