#include "log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "log/encoding.h"

namespace tsd::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

constexpr std::string_view kGzSuffix = ".gz";
constexpr size_t kStampLen = std::string_view("2006-01-02T15-04-05.000").size();

// "<dir>/<prefix>-" and "<ext>" of a log file path, the parts around a backup's stamp.
struct NameParts {
  fs::path dir;
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // from the last dot of the base name, or empty
};

NameParts SplitName(std::string_view path) {
  const fs::path p(path);
  NameParts parts;
  parts.dir = p.parent_path();
  const std::string base = p.filename().string();
  const size_t dot = base.rfind('.');
  parts.ext = dot == std::string::npos ? std::string() : base.substr(dot);
  parts.prefix = base.substr(0, base.size() - parts.ext.size()) + "-";
  return parts;
}

std::string BackupNameFor(const NameParts& parts, Clock::time_point t) {
  std::string name = parts.prefix;
  internal::AppendBackupStamp(name, internal::UtcTime(t));
  name += parts.ext;
  return (parts.dir / name).string();
}

bool ParseNumber(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The moment in a stamp "2006-01-02T15-04-05.000", or nothing when it is not one.
std::optional<Millis> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.')
    return std::nullopt;
  int y, mo, d, h, mi, sec, ms;
  if (!ParseNumber(s.substr(0, 4), y) || !ParseNumber(s.substr(5, 2), mo) ||
      !ParseNumber(s.substr(8, 2), d) || !ParseNumber(s.substr(11, 2), h) ||
      !ParseNumber(s.substr(14, 2), mi) || !ParseNumber(s.substr(17, 2), sec) ||
      !ParseNumber(s.substr(20, 3), ms))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return Millis(std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) +
                std::chrono::minutes(mi) + std::chrono::seconds(sec) +
                std::chrono::milliseconds(ms));
}

// Work for the background thread: tidy the rotated files of one log file.
struct CleanupJob {
  NameParts name;
  uint64_t max_backups = 0;
  int64_t max_age_days = 0;

  bool SameFile(const CleanupJob& o) const {
    return name.dir == o.name.dir && name.prefix == o.name.prefix && name.ext == o.name.ext;
  }
};

struct Backup {
  std::string file;   // name inside the directory
  std::string plain;  // the name without ".gz": a file and its compressed copy count once
  Millis stamp;
};

std::vector<Backup> ListBackups(const NameParts& name) {
  std::vector<Backup> out;
  std::error_code ec;
  const fs::path dir = name.dir.empty() ? fs::path(".") : name.dir;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string file = it->path().filename().string();
    std::string_view plain = file;
    if (plain.ends_with(kGzSuffix)) plain.remove_suffix(kGzSuffix.size());
    if (!plain.starts_with(name.prefix) || !plain.ends_with(name.ext) ||
        plain.size() != name.prefix.size() + kStampLen + name.ext.size())
      continue;
    if (auto stamp = ParseStamp(plain.substr(name.prefix.size(), kStampLen))) {
      out.push_back({file, std::string(plain), *stamp});
    }
  }
  // Newest first.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.file > b.file;
  });
  return out;
}

// gzip `src` into `dst` and remove `src`; on failure or stop the partial `dst` goes and `src`
// stays for the next round.
bool Compress(const fs::path& src, const fs::path& dst, const std::stop_token& stop) {
  internal::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return false;
  internal::UniqueFd out(
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return false;
  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    ::unlink(dst.c_str());
    return false;
  }
  out.release();  // gzclose closes it
  bool ok = true;
  std::vector<char> buf(256 * 1024);
  while (ok && !stop.stop_requested()) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    ok = gzwrite(gz, buf.data(), unsigned(n)) == int(n);
  }
  ok = gzclose(gz) == Z_OK && ok && !stop.stop_requested();
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

void RunCleanup(const CleanupJob& job, const std::stop_token& stop) {
  std::vector<Backup> files = ListBackups(job.name);
  std::vector<Backup> remove;
  if (job.max_backups > 0) {
    std::set<std::string_view> kept;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      kept.insert(f.plain);
      (kept.size() > job.max_backups ? remove : remaining).push_back(std::move(f));
    }
    files = std::move(remaining);
  }
  if (job.max_age_days > 0) {
    const auto cutoff = Clock::now() - std::chrono::days(job.max_age_days);
    std::erase_if(files, [&](Backup& f) {
      if (f.stamp >= cutoff) return false;
      remove.push_back(std::move(f));
      return true;
    });
  }
  const fs::path dir = job.name.dir;
  std::error_code ec;
  for (const Backup& f : remove) fs::remove(dir / f.file, ec);
  for (const Backup& f : files) {
    if (stop.stop_requested()) return;
    if (f.file.size() == f.plain.size()) {
      Compress(dir / f.file, dir / (f.file + std::string(kGzSuffix)), stop);
    }
  }
}

// The one background thread of the library. Jobs for the same log file coalesce: a clean-up
// that has not started yet covers every rotation before it. At process exit the thread is
// stopped and joined; a compression under way is abandoned and redone after the next rotation.
class Housekeeper {
 public:
  static Housekeeper& Get() {
    static internal::NoDestructor<Housekeeper> keeper;
    static const bool stop_at_exit = [] {
      std::atexit([] { Get().Stop(); });
      return true;
    }();
    (void)stop_at_exit;
    return *keeper;
  }

  Housekeeper() : worker_([this](std::stop_token stop) { Run(stop); }) {}

  void Submit(CleanupJob job) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      const bool pending = std::any_of(queue_.begin(), queue_.end(),
                                       [&](const CleanupJob& q) { return q.SameFile(job); });
      if (pending) return;
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return stopped_ || (queue_.empty() && !busy_); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
    }
    idle_.notify_all();
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (wake_.wait(lock, stop, [this] { return !queue_.empty(); })) {
      CleanupJob job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      RunCleanup(job, stop);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;  // guards queue_, busy_, stopped_
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<CleanupJob> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::jthread worker_;  // last: starts after the members it uses exist
};

}  // namespace

std::string BackupName(std::string_view path, Clock::time_point t) {
  return BackupNameFor(SplitName(path), t);
}

RotatingWriter::Options RotatingWriter::FromConfig(const Config& cfg) {
  Options o;
  o.path = cfg.OutputFile;
  if (cfg.RotationSize > 0) {
    o.max_bytes = cfg.RotationSize > std::numeric_limits<int64_t>::max() / kMegabyte
                      ? std::numeric_limits<int64_t>::max()
                      : cfg.RotationSize * kMegabyte;
  }
  o.max_backups = cfg.RotationCount;
  o.max_age_days = std::max<int64_t>(cfg.MaxAge, 0);
  return o;
}

RotatingWriter::RotatingWriter(Options opts) : opts_(std::move(opts)) {
  std::lock_guard lock(mu_);
  OpenLocked();
}

RotatingWriter::~RotatingWriter() = default;

void RotatingWriter::Write(std::string_view record) {
  const auto len = static_cast<int64_t>(record.size());
  std::lock_guard lock(mu_);
  if (len > opts_.max_bytes) return;
  if (!file_ && !OpenLocked()) return;
  if (size_ + len > opts_.max_bytes) {
    RotateLocked();
    if (!file_) return;
  }
  size_ += static_cast<int64_t>(internal::WriteAll(file_.get(), record));
}

bool RotatingWriter::OpenLocked() {
  const fs::path path(opts_.path);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  struct stat st {};
  if (!file_ || ::fstat(file_.get(), &st) != 0) {
    file_.reset();
    return false;
  }
  size_ = st.st_size;
  return true;
}

void RotatingWriter::RotateLocked() {
  file_.reset();
  const NameParts parts = SplitName(opts_.path);
  // Two rotations within one millisecond would share a name; the later one moves on by a
  // millisecond so that no rotated file is overwritten.
  auto t = Clock::now();
  std::string backup = BackupNameFor(parts, t);
  std::error_code ec;
  while (fs::exists(backup, ec) || fs::exists(backup + std::string(kGzSuffix), ec)) {
    t += std::chrono::milliseconds(1);
    backup = BackupNameFor(parts, t);
  }
  // When the file cannot be moved it is reopened and grows on; the next write tries again.
  const bool moved = ::rename(opts_.path.c_str(), backup.c_str()) == 0;
  OpenLocked();
  if (moved) Housekeeper::Get().Submit({parts, opts_.max_backups, opts_.max_age_days});
}

void RotatingWriter::WaitForHousekeeping() { Housekeeper::Get().WaitIdle(); }

}  // namespace tsd::log
