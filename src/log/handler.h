// Record layouts and outputs. Internal to the logging library.
//
// A Handler turns one record (level, message, the logger's attached fields, the fields of an
// optional context) into one line and hands it to its Writer in a single call. The line is built
// in a per-thread buffer that is reused, so a record costs no allocation once the buffer has grown.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace tsd::log {

// Destination of whole records. Write is called concurrently; each implementation serialises
// its calls so that records never interleave, and swallows failures.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
};

// Standard output and standard error, one lock each for the whole process, written with write(2)
// so that nothing is buffered when the process ends abruptly.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

class Handler {
 public:
  enum class Layout {
    kJson,     // {"time":"<RFC 3339 nano>","level":"INFO","msg":"...",...}
    kText,     // time=<RFC 3339 millis> level=INFO msg=... k=v
    kConsole,  // 2006/01/02 15:04:05 INFO msg k=v   (the stand-in before InitLogger)
  };

  Handler(Layout layout, std::shared_ptr<Writer> out) : layout_(layout), out_(std::move(out)) {}

  void Handle(Level level, std::string_view msg, std::span<const Field> fields, const Context* ctx,
              const Syslog& syslog) const;
  // The message alone as a record of `level`, used for the standard log.
  void HandlePlain(Level level, std::string_view msg) const;

 private:
  void Emit(Level level, std::string_view msg, std::span<const Field> fields, const Context* ctx,
            const Syslog* syslog) const;

  const Layout layout_;
  const std::shared_ptr<Writer> out_;
};

namespace internal {

// Writes all of `data` to `fd`, retrying after interruptions and short writes; returns how many
// bytes went out (fewer than asked only on failure).
size_t WriteAll(int fd, std::string_view data);

// An owned file descriptor, closed when replaced or destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Process-wide objects that must outlive every thread still logging while the process ends: they
// are built on first use and never destroyed.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Lower-case hexadecimal digits of a tracing identifier, or empty when it is all zero.
template <size_t N>
std::string_view TraceHex(const uint8_t (&id)[N], char (&buf)[2 * N]) {
  constexpr char kHex[] = "0123456789abcdef";
  bool zero = true;
  for (size_t i = 0; i < N; ++i) {
    zero = zero && id[i] == 0;
    buf[2 * i] = kHex[id[i] >> 4];
    buf[2 * i + 1] = kHex[id[i] & 15];
  }
  return zero ? std::string_view() : std::string_view(buf, 2 * N);
}

// Calls emit(key, value) for every field a context contributes, in the fixed record order; value
// is a std::string_view, or an int64_t for "focus". Empty values are skipped; service and project
// fall back to `syslog` when the context has none.
template <typename Emit>
void VisitContextFields(const Context& ctx, const Syslog& syslog, Emit&& emit) {
  auto text = [&ctx](const ContextKey& key) -> std::string_view {
    const std::string* v = ctx.Value<std::string>(key);
    return v ? std::string_view(*v) : std::string_view();
  };
  auto field = [&emit](std::string_view key, std::string_view value) {
    if (!value.empty()) emit(key, value);
  };
  field("trace_id", text(traceIDKey));
  field("user_id", text(userIDKey));
  field("tag", text(tagKey));
  if (const Error* err = ctx.Value<Error>(stackKey)) field("stack", err->Text());
  if (const SpanContext* span = ctx.Value<SpanContext>(spanKey)) {
    char trace[32];
    char id[16];
    field("traceId", TraceHex(span->trace_id, trace));
    field("spanId", TraceHex(span->span_id, id));
  }
  std::string_view service = text(serviceKey);
  if (service.empty()) service = syslog.ServiceName;
  if (!service.empty()) {
    emit("logType", std::string_view("__syslog__"));
    emit("service", service);
  }
  field("module", text(moduleKey));
  std::string_view project = text(projectKey);
  field("projectId", project.empty() ? std::string_view(syslog.ProjectId) : project);
  field("table", text(tableKey));
  field("group", text(groupKey));
  field("suggest", text(suggestKey));
  if (const Focus* focus = ctx.Value<Focus>(focusKey); focus && *focus > 0) {
    emit("focus", int64_t{*focus});
  }
  field("tableData", text(tableDataKey));
  field("flow", text(flowKey));
  field("detail", text(detailKey));
}

}  // namespace internal
}  // namespace tsd::log
