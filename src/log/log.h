// Structured logging for the whole process.
//
// One process-wide default logger writes one record per line, as JSON (the default) or key=value
// text, to standard output, standard error or a size-rotated file. Records carry a level, a
// message formatted with {fmt} and named fields. Fields mostly come from a log context: values
// stored on a tsd::Context under the keys below (module, group, project, table, device, ...), which
// the caller builds once and passes down.
//
// Before InitLogger runs, the default logger writes plain lines to standard error
// ("2006/01/02 15:04:05 INFO msg k=v") and only info and above.
//
// Formatting is lazy: a record below the threshold costs one atomic load, no formatting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/error.h"
#include "common/gofmt.h"

namespace tsd::log {

// The settings' level number: 0-2 error, 3 warn, 4 info, 5 debug, anything else info.
using LogLevel = uint32_t;

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
Level getLevel(LogLevel level);
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The "log" settings section.
struct Config {
  LogLevel Level = 4;
  std::string Format = "json";
  std::string Output = "stdout";
  std::string OutputFile;
  int64_t MaxAge = 0;          // days; 0 keeps rotated files regardless of age
  int64_t RotationTime = 0;    // accepted, no effect
  int64_t RotationSize = 0;    // megabytes; 0 means 100
  uint64_t RotationCount = 0;  // most rotated files kept; 0 keeps all
  log::Syslog Syslog;

  GoValue ToGoValue() const;
};

// A field value: text, integer, float, boolean, or an already encoded JSON value.
struct RawJson {
  std::string json;
};
using FieldValue = std::variant<std::string, int64_t, double, bool, RawJson>;
struct Field {
  std::string key;
  FieldValue value;
};

using Focus = int64_t;

// An error with a hint for the reader; NewErrorContext copies Suggest and Focus into the context.
struct LogError {
  std::string Suggest;
  log::Focus Focus = 0;
  Error ERR;
};

// Log-context keys. Strings unless noted.
extern const ContextKey traceIDKey;
extern const ContextKey userIDKey;
extern const ContextKey tagKey;
extern const ContextKey stackKey;  // tsd::Error
extern const ContextKey serviceKey;
extern const ContextKey moduleKey;
extern const ContextKey projectKey;
extern const ContextKey tableKey;
extern const ContextKey groupKey;
extern const ContextKey suggestKey;
extern const ContextKey focusKey;  // Focus
extern const ContextKey tableDataKey;
extern const ContextKey flowKey;
extern const ContextKey detailKey;
extern const ContextKey spanKey;  // SpanContext

// Distributed-tracing identifiers carried by a context (nothing in the driver sets them).
struct SpanContext {
  uint8_t trace_id[16] = {};
  uint8_t span_id[8] = {};
};

Context NewModuleContext(const Context& ctx, std::string module);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewProjectContext(const Context& ctx, std::string project);
Context NewTableContext(const Context& ctx, std::string table);
Context NewTableDataContext(const Context& ctx, std::string device);
Context NewDetailContext(const Context& ctx, std::string detail);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewFocusContext(const Context& ctx, Focus focus);
Context NewTDMContext(const Context& ctx, std::string table, std::string device,
                      std::string module);
Context NewErrorContext(const Context& ctx, const Error* err);
Context NewErrorContext(const Context& ctx, const LogError* err);

std::string FromModuleContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromProjectContext(const Context& ctx);  // falls back to Syslog.ProjectId
std::string FromTableContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
Focus FromFocusContext(const Context& ctx);
std::string FromFlowContext(const Context& ctx);
std::string FromServiceContext(const Context& ctx);  // falls back to Syslog.ServiceName
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
const Error* FromStackContext(const Context& ctx);

// The fields a context contributes to a record, in their fixed order.
std::vector<Field> getFields(const Context& ctx);

class Handler;  // output plus record layout; shared by every logger derived from one InitLogger

class Logger {
 public:
  Logger();  // a copy of the current default logger

  bool IsLevelEnabled(LogLevel level) const;
  bool Enabled(Level level) const;
  void SetLevel(LogLevel level) const;

  Logger WithContext(const Context& ctx) const;
  // Key and value pairs, attached in the given order, e.g. WithField({{"k", "v"}, {"n", 1}}).
  Logger WithField(std::vector<Field> fields) const;
  Logger NewData(FieldValue value) const;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Debug, nullptr, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Info, nullptr, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Info, nullptr, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Warn, nullptr, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Error, nullptr, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... a) const {
    Write(Level::Error, nullptr, fmt::format(f, std::forward<Args>(a)...));
    Exit(1);
  }
  template <typename... Args>
  void DebugContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Debug, &ctx, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void InfoContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Info, &ctx, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void WarnContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Warn, &ctx, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void ErrorContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Error, &ctx, f, std::forward<Args>(a)...);
  }
  // Operands written one after another with single spaces, no trailing newline.
  template <typename... Args>
  void Debugln(Args&&... a) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, nullptr, Join(std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Infoln(Args&&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, nullptr, Join(std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Println(Args&&... a) const {
    Infoln(std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Warnln(Args&&... a) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, nullptr, Join(std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Errorln(Args&&... a) const {
    if (Enabled(Level::Error)) Write(Level::Error, nullptr, Join(std::forward<Args>(a)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(Args&&... a) const {
    Write(Level::Error, nullptr, Join(std::forward<Args>(a)...));
    Exit(1);
  }

  // Writes one record when `level` passes the threshold; `ctx` (optional) adds its fields to this
  // record only.
  void Write(Level level, const Context* ctx, std::string_view msg) const;

 private:
  friend void InitLogger(const Config& cfg);
  friend class DefaultAccess;
  // A logger without fields. A null `level` is the fixed info threshold of the plain console
  // logger that stands in before InitLogger; SetLevel does not reach it.
  Logger(std::shared_ptr<const Handler> handler, std::shared_ptr<std::atomic<int>> level,
         log::Syslog syslog);
  template <typename... Args>
  void Logf(Level level, const Context* ctx, fmt::format_string<Args...> f, Args&&... a) const {
    if (!Enabled(level)) return;
    Write(level, ctx, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  static std::string Join(Args&&... a) {
    // Separated by position, not by content: an empty first operand still gets its blank.
    std::string out;
    bool first = true;
    ((first ? (void)(first = false) : (void)out.push_back(' '), AppendOperand(out, a)), ...);
    return out;
  }
  static void AppendOperand(std::string& out, std::string_view s) { out.append(s); }
  // Floats print the way the system's texts print them everywhere else (1e+06, 0.5).
  static void AppendOperand(std::string& out, double v);
  static void AppendOperand(std::string& out, float v);
  static void AppendOperand(std::string& out, const char* s) { out.append(s); }
  static void AppendOperand(std::string& out, const std::string& s) { out.append(s); }
  static void AppendOperand(std::string& out, bool b) { out.append(b ? "true" : "false"); }
  static void AppendOperand(std::string& out, const Error& e) { out.append(e.Text()); }
  template <typename T>
  static void AppendOperand(std::string& out, const T& v) {
    out.append(fmt::format("{}", v));
  }
  [[noreturn]] static void Exit(int code);

  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<std::atomic<int>> level_;
  log::Syslog syslog_;
  std::vector<Field> fields_;
};

// Installs the configured output and layout as the process-wide default.
void InitLogger(const Config& cfg);
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
// The current default logger.
Logger Default();
Logger WithContext(const Context& ctx);

namespace detail {
// Threshold of the current default logger, null while the plain console logger (fixed at info)
// stands in. Thresholds replaced by InitLogger are kept alive, so the pointer never dangles; this
// lets the free functions below skip a disabled record with two atomic loads and no copy.
extern std::atomic<const std::atomic<int>*> default_threshold;
inline bool DefaultEnabled(Level level) {
  const std::atomic<int>* t = default_threshold.load(std::memory_order_acquire);
  return static_cast<int>(level) >=
         (t ? t->load(std::memory_order_relaxed) : static_cast<int>(Level::Info));
}
// The current default logger, shared rather than copied.
std::shared_ptr<const Logger> DefaultLogger();
}  // namespace detail

// Free functions on the default logger.
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Debug))
    detail::DefaultLogger()->Debugf(f, std::forward<Args>(a)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Info))
    detail::DefaultLogger()->Infof(f, std::forward<Args>(a)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Warn))
    detail::DefaultLogger()->Warnf(f, std::forward<Args>(a)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Error))
    detail::DefaultLogger()->Errorf(f, std::forward<Args>(a)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... a) {
  detail::DefaultLogger()->Fatalf(f, std::forward<Args>(a)...);
}
template <typename... Args>
void Errorln(Args&&... a) {
  if (detail::DefaultEnabled(Level::Error))
    detail::DefaultLogger()->Errorln(std::forward<Args>(a)...);
}
template <typename... Args>
void DebugContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Debug))
    detail::DefaultLogger()->DebugContext(ctx, f, std::forward<Args>(a)...);
}
template <typename... Args>
void InfoContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Info))
    detail::DefaultLogger()->InfoContext(ctx, f, std::forward<Args>(a)...);
}
template <typename... Args>
void WarnContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Warn))
    detail::DefaultLogger()->WarnContext(ctx, f, std::forward<Args>(a)...);
}
template <typename... Args>
void ErrorContext(const Context& ctx, fmt::format_string<Args...> f, Args&&... a) {
  if (detail::DefaultEnabled(Level::Error))
    detail::DefaultLogger()->ErrorContext(ctx, f, std::forward<Args>(a)...);
}

// Plain console line on standard error with the date-and-time prefix ("2006/01/02 15:04:05 ..."),
// used for the version line and fatal start-up errors, outside the structured logger.
void ConsolePrintln(std::string_view line);

// The process's standard log, used by scripts' console.warn and console.error. Before InitLogger it
// is a console line like ConsolePrintln; afterwards an info record without fields through the
// default logger's output (one trailing newline of `text` dropped), written when info is enabled.
void StdLogPrintln(std::string_view text);

}  // namespace tsd::log
