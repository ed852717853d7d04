// A log file that is moved aside when it would grow past a size limit. Internal to the logging
// library.
//
// Writes and rotation happen under one lock. Rotation renames the file to
// "<base>-<UTC 2006-01-02T15-04-05.000><ext>" next to it and starts an empty one. Every rotation
// then asks one process-wide background thread to delete the rotated files beyond the newest
// `max_backups` and those older than `max_age_days` (judged by the stamp in their names), and to
// gzip the rest; writers never wait for that work.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "log/handler.h"

namespace tsd::log {

inline constexpr int64_t kMegabyte = 1048576;

class RotatingWriter final : public Writer {
 public:
  struct Options {
    std::string path;
    int64_t max_bytes = 100 * kMegabyte;  // a record that does not fit even an empty file is lost
    uint64_t max_backups = 0;             // 0 keeps every rotated file
    int64_t max_age_days = 0;             // 0 keeps rotated files regardless of age
  };
  // The "log" settings: RotationSize megabytes (0 means 100), RotationCount, MaxAge.
  static Options FromConfig(const Config& cfg);

  // Opens (creating the directory and the file when missing) right away, so that the file is
  // there from the start; a failed open is retried by the next write.
  explicit RotatingWriter(Options opts);
  ~RotatingWriter() override;

  void Write(std::string_view record) override;

  // Blocks until the clean-up and compression asked for so far have run.
  static void WaitForHousekeeping();

 private:
  bool OpenLocked();
  void RotateLocked();

  const Options opts_;
  std::mutex mu_;  // guards file_ and size_
  internal::UniqueFd file_;
  int64_t size_ = 0;
};

// The name a file at `path` gets when rotated at `t`, e.g. "/var/log/app.log" ->
// "/var/log/app-2026-12-15T11-47-29.123.log".
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t);

}  // namespace tsd::log
