/*
 * Records the bytes received on connections as hex text, one file per connection. A Capture owns
 * the directory and the byte budget shared by its files; each CaptureFile also has its own limit.
 * Open creates a file and writes its header, Record adds a timed line per chunk until a limit or a
 * write error stops it, and End adds the closing line. The limits count received bytes, not the
 * longer hex text, headers or markers. One process-wide Capture is kept behind a mutex.
 */
#include "driver/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "driver/logging.h"
#include "log/log.h"
#include "sdk/config.h"
#include "sdk/weak_decode.h"

namespace tsd::driver {

namespace fs = std::filesystem;

namespace {

log::Logger CaptureLogger() { return NewLoggerWithGroup({WithModule(std::string(kModuleConn))}); }

// Peer addresses hold ':' and '[' (IPv6), which some file systems and tools dislike.
std::string FileSafe(std::string_view s) {
  // For example, "[::1]:80" becomes "___1__80". The cast matters because isalnum is undefined for
  // negative char values.
  std::string out;
  for (char c : s) out.push_back((std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_');
  return out;
}

Mutex g_capture_mu;
// Null until SetProcessCapture stores one, so users of ProcessCapture must check for null.
std::shared_ptr<Capture> g_capture GUARDED_BY(g_capture_mu);

}  // namespace

// UTC with milliseconds: 1500 gives "1970-01-01T00:00:01.500Z".
std::string CaptureTime(int64_t unixMillis) {
  const std::time_t secs = std::time_t(unixMillis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(unixMillis % 1000));
}

CaptureOptions CaptureOptions::FromSettings() {
  CaptureOptions o;
  auto& settings = sdk::ProcessSettings();
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleStart))});
  {
    const Json v = settings.Get("capture.dir");
    sdk::WeakDecoder d;
    d.String(&v, "capture.dir", o.dir);
    if (auto st = d.Result(); !st) logger.Errorf("读取配置 capture.dir 失败, {}", st.error());
  }
  const auto size = [&](std::string_view key, uint64_t& out) {
    const Json v = settings.Get(key);
    // An unset or empty setting keeps the default without an error in the log.
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return;
    sdk::WeakDecoder d;
    uint64_t n = 0;
    d.Uint(&v, key, n);
    // Zero is refused like an unreadable value. Because out is assigned only at the end, it still
    // holds the default for the message.
    if (auto st = d.Result(); !st || n == 0) {
      logger.Errorf("读取配置 {} 失败, 使用默认值 {}, {}", key, out,
                    st ? std::string("must be positive") : st.error().Text());
      return;
    }
    out = n;
  };
  size("capture.maxBytes", o.maxBytes);
  size("capture.maxTotalBytes", o.maxTotalBytes);
  o.project = sdk::ProcessConfig().Project;
  return o;
}

// Returns null when the directory cannot be made or the path is not a directory; the reason goes
// to error if the caller passed one. The result must be held by a shared_ptr, since Open calls
// shared_from_this.
std::shared_ptr<Capture> Capture::New(CaptureOptions options, std::string* error) {
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec || !fs::is_directory(options.dir)) {
    if (error) *error = fmt::format("capture directory {}: {}", options.dir, ec ? ec.message() : "not a directory");
    return nullptr;
  }
  // What lands here is device data: keep it from other users of the machine.
  fs::permissions(options.dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return std::shared_ptr<Capture>(new Capture(std::move(options)));
}

// Reserves up to n bytes of the shared budget and returns how many were granted: with a maximum of
// 100 and 90 used, asking for 20 gives 10. Reservations are not handed back.
uint64_t Capture::Take(uint64_t n) {
  uint64_t used = total_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t left = used >= options_.maxTotalBytes ? 0 : options_.maxTotalBytes - used;
    const uint64_t take = std::min(n, left);
    if (take == 0) return 0;
    // On failure the exchange reloads used, so the next round computes the remainder afresh and
    // concurrent callers cannot overspend together. Relaxed order is enough, as the counter
    // publishes no other data.
    if (total_.compare_exchange_weak(used, used + take, std::memory_order_relaxed)) return take;
  }
}

std::unique_ptr<CaptureFile> Capture::Open(std::string_view connectionId, std::string_view peer) {
  // Avoids creating files that could hold no data; the binding check is in Take.
  if (total_.load(std::memory_order_relaxed) >= options_.maxTotalBytes) return nullptr;
  const int64_t now = UnixMillis();
  // Sortable by time; the sequence number keeps two connections of one millisecond apart.
  std::string stamp = CaptureTime(now);
  std::erase(stamp, ':');
  const std::string name = fmt::format("{}-{}-{}.hex", stamp, FileSafe(peer),
                                       files_.fetch_add(1, std::memory_order_relaxed));
  const std::string path = (fs::path(options_.dir) / name).string();
  // O_EXCL makes an existing file an error, so an earlier capture is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    CaptureLogger().Errorf("接收数据: 客户端={}. 创建数据记录文件 {} 失败, {}", peer, path, std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<CaptureFile> f(new CaptureFile(shared_from_this(), fd, path));
  f->Write(fmt::format("# tcp-server-driver capture\n# peer: {}\n# connection: {}\n# project: {}\n# started: {}\n",
                       peer, connectionId, options_.project, CaptureTime(now)));
  return f;
}

CaptureFile::~CaptureFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Does not look at stopped_, because truncation markers and the end line are still written after
// recording has stopped.
void CaptureFile::Write(const std::string& text) {
  // One write per line: a crash loses at most the line being written, and lines from the kernel's
  // point of view are never interleaved.
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Logged only if recording was still active, so a full disk does not produce an error for
      // each later line.
      if (!stopped_) CaptureLogger().Errorf("写入数据记录文件 {} 失败, {}", path_, std::strerror(errno));
      stopped_ = true;
      return;
    }
    off += size_t(n);
  }
}

void CaptureFile::Record(std::span<const uint8_t> bytes) {
  if (stopped_ || bytes.empty()) return;
  const auto& o = owner_->options();
  // Cannot wrap: recording stops as soon as written_ reaches maxBytes. With a limit of 16 and 10
  // written, a chunk of 10 is cut to 6.
  uint64_t n = std::min<uint64_t>(bytes.size(), o.maxBytes - written_);
  const uint64_t granted = owner_->Take(n);
  // A short grant means the shared budget ran out. If it was used up exactly, the next chunk gets
  // 0 bytes and writes only the marker.
  const bool totalFull = granted < n;
  n = granted;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = CaptureTime(UnixMillis());
  // Each byte takes a space and two digits, plus one newline for the line.
  line.reserve(line.size() + 3 * n + 1);
  for (uint64_t i = 0; i < n; ++i) {
    line.push_back(' ');
    line.push_back(kHex[bytes[i] >> 4]);
    line.push_back(kHex[bytes[i] & 0xF]);
  }
  line.push_back('\n');
  if (n > 0) Write(line);
  written_ += n;
  if (totalFull) {
    stopped_ = true;
    Write(fmt::format("# truncated: capture.maxTotalBytes ({} bytes) reached\n", o.maxTotalBytes));
    // The exchange lets just one file of this Capture log the warning, though each one that hits
    // the limit writes its own marker.
    if (!owner_->totalReported_.exchange(true)) {
      CaptureLogger().Warnf("数据记录已达到 capture.maxTotalBytes ({} byte), 不再记录新的数据", o.maxTotalBytes);
    }
  } else if (written_ >= o.maxBytes) {
    stopped_ = true;
    Write(fmt::format("# truncated: capture.maxBytes ({} bytes) reached\n", o.maxBytes));
  }
}

void CaptureFile::End(std::string_view reason) {
  // Only the first reason is written; later calls do nothing.
  if (ended_) return;
  ended_ = true;
  Write(fmt::format("# end: {}\n", reason));
}

// Hands out a shared owner, so the Capture stays alive for the caller even if another one is set
// meanwhile.
std::shared_ptr<Capture> ProcessCapture() {
  MutexLock lock(g_capture_mu);
  return g_capture;
}

void SetProcessCapture(std::shared_ptr<Capture> capture) {
  MutexLock lock(g_capture_mu);
  g_capture = std::move(capture);
}

}  // namespace tsd::driver
