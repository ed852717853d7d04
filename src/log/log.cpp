/*
 * Holds the process-wide default logger, the context keys that carry log fields, and the Logger
 * operations that filter and extend records. Until InitLogger runs, the default is a console
 * logger on standard error; InitLogger builds a handler and a threshold from the config and swaps
 * the new logger in atomically. Loggers are values: deriving one copies its fields but shares its
 * handler and threshold. A record passes the level check in Logger::Write and then goes to the
 * Handler, which adds the context's fields.
 */
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/encoding.h"
#include "log/handler.h"
#include "log/rotating_writer.h"

namespace tsd::log {

// These strings are not the names seen in records: VisitContextFields pairs each key with its
// output name, for example traceIDKey with "trace_id". Readers ask for std::string under most
// keys, but for Error under stackKey, Focus under focusKey and SpanContext under spanKey, so
// values must be stored with those types.
const ContextKey traceIDKey{"traceID"};
const ContextKey userIDKey{"userID"};
const ContextKey tagKey{"tag"};
const ContextKey stackKey{"stack"};
const ContextKey serviceKey{"service"};
const ContextKey moduleKey{"module"};
const ContextKey projectKey{"project"};
const ContextKey tableKey{"table"};
const ContextKey groupKey{"group"};
const ContextKey suggestKey{"suggest"};
const ContextKey focusKey{"focus"};
const ContextKey tableDataKey{"tableData"};
const ContextKey flowKey{"flow"};
const ContextKey detailKey{"detail"};
const ContextKey spanKey{"span"};

// Null until the first Install, then the address of the current default logger's threshold.
std::atomic<const std::atomic<int>*> detail::default_threshold{nullptr};

// The process-wide default logger. Lives as long as the process: threads may still log while
// the process ends.
class DefaultAccess {
 public:
  static DefaultAccess& Get() {
    static internal::NoDestructor<DefaultAccess> state;
    return *state;
  }

  // Before InitLogger: plain console lines on standard error, fixed at info.
  DefaultAccess()
      : logger_(std::make_shared<const Logger>(
            Logger(std::make_shared<const Handler>(Handler::Layout::kConsole, StderrWriter()),
                   nullptr, Syslog{}))) {}

  // Returns an owning snapshot, so a logger replaced by Install stays alive until its last reader
  // lets go.
  std::shared_ptr<const Logger> Load() const { return logger_.load(); }

  static const Syslog& SyslogOf(const Logger& l) { return l.syslog_; }
  static const Handler& HandlerOf(const Logger& l) { return *l.handler_; }
  // The plain console stand-in is the only logger without an adjustable threshold.
  static bool IsConsole(const Logger& l) { return l.level_ == nullptr; }

  void Install(Logger logger) {
    // Makes reading the old logger, retiring its threshold and publishing the new one a single
    // step among installers. Readers do not take this lock.
    std::lock_guard lock(mu_);
    const std::shared_ptr<const Logger> old = logger_.load();
    // Readers of default_threshold may still hold the old threshold's address.
    if (old->level_) retired_.push_back(old->level_);
    // Taken before the move below, which leaves logger.level_ empty. The atomic itself does not
    // move, so the address stays good.
    std::atomic<int>* threshold = logger.level_.get();
    logger_.store(std::make_shared<const Logger>(std::move(logger)));
    // Stored after the logger, so for a moment a reader may pair the new logger with the old
    // threshold. Logger::Write checks its own level again, so the record is still filtered
    // correctly.
    detail::default_threshold.store(threshold, std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Logger>> logger_;
  std::mutex mu_;  // serialises Install
  // Grows by one with each replaced logger that had a threshold and is never trimmed. The console
  // logger has none, so the first Install adds nothing.
  std::vector<std::shared_ptr<std::atomic<int>>> retired_;
};

std::shared_ptr<const Logger> detail::DefaultLogger() { return DefaultAccess::Get().Load(); }

// Maps the configured number to a record level. 4 and everything outside 0 to 5 give Info, so 6 is
// Info and not Debug.
Level getLevel(LogLevel level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return Level::Error;
    case 3:
      return Level::Warn;
    case 5:
      return Level::Debug;
    default:
      return Level::Info;
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "INFO";
}

// The fields are listed by hand, so one added to Config shows up here only when it is added to
// this list too.
GoValue Config::ToGoValue() const {
  return GoStruct({{"Level", Level},
                   {"Format", Format},
                   {"Output", Output},
                   {"OutputFile", OutputFile},
                   {"MaxAge", MaxAge},
                   {"RotationTime", RotationTime},
                   {"RotationSize", RotationSize},
                   {"RotationCount", RotationCount},
                   {"Syslog", GoStruct({{"ServiceName", Syslog.ServiceName},
                                        {"ProjectId", Syslog.ProjectId}})}});
}

// ---- Log contexts ----

Context NewModuleContext(const Context& ctx, std::string module) {
  // Stored as std::string, the type that TextValue and VisitContextFields ask for. The other text
  // helpers below do the same.
  return ctx.WithValue(moduleKey, std::move(module));
}
Context NewGroupContext(const Context& ctx, std::string group) {
  return ctx.WithValue(groupKey, std::move(group));
}
Context NewProjectContext(const Context& ctx, std::string project) {
  return ctx.WithValue(projectKey, std::move(project));
}
Context NewTableContext(const Context& ctx, std::string table) {
  return ctx.WithValue(tableKey, std::move(table));
}
Context NewTableDataContext(const Context& ctx, std::string device) {
  return ctx.WithValue(tableDataKey, std::move(device));
}
Context NewDetailContext(const Context& ctx, std::string detail) {
  return ctx.WithValue(detailKey, std::move(detail));
}
Context NewSuggestContext(const Context& ctx, std::string suggest) {
  return ctx.WithValue(suggestKey, std::move(suggest));
}
Context NewFocusContext(const Context& ctx, Focus focus) { return ctx.WithValue(focusKey, focus); }

// The nesting order does not affect the record, because VisitContextFields writes fields in its
// own fixed order.
Context NewTDMContext(const Context& ctx, std::string table, std::string device,
                      std::string module) {
  return NewModuleContext(
      NewTableDataContext(NewTableContext(ctx, std::move(table)), std::move(device)),
      std::move(module));
}

// A null error returns the context unchanged, so callers need not test first. Only the text is
// stored, under the detail key; the stack key is not set, so FromStackContext does not find this
// error.
Context NewErrorContext(const Context& ctx, const Error* err) {
  if (err == nullptr) return ctx;
  return NewDetailContext(ctx, err->Text());
}

// Spreads the error over detail, suggest and focus. A focus of 0 or less is stored but left out of
// the record.
Context NewErrorContext(const Context& ctx, const LogError* err) {
  if (err == nullptr) return ctx;
  return NewFocusContext(NewSuggestContext(NewDetailContext(ctx, err->ERR.Text()), err->Suggest),
                         err->Focus);
}

namespace {

// A missing value and an empty one both come back as an empty string, so callers cannot tell them
// apart.
std::string TextValue(const Context& ctx, const ContextKey& key) {
  const std::string* v = ctx.Value<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

std::string FromModuleContext(const Context& ctx) { return TextValue(ctx, moduleKey); }
std::string FromGroupContext(const Context& ctx) { return TextValue(ctx, groupKey); }
std::string FromTableContext(const Context& ctx) { return TextValue(ctx, tableKey); }
std::string FromTableDataContext(const Context& ctx) { return TextValue(ctx, tableDataKey); }
std::string FromDetailContext(const Context& ctx) { return TextValue(ctx, detailKey); }
std::string FromSuggestContext(const Context& ctx) { return TextValue(ctx, suggestKey); }
std::string FromFlowContext(const Context& ctx) { return TextValue(ctx, flowKey); }
std::string FromTraceIDContext(const Context& ctx) { return TextValue(ctx, traceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextValue(ctx, userIDKey); }
std::string FromTagContext(const Context& ctx) { return TextValue(ctx, tagKey); }

Focus FromFocusContext(const Context& ctx) {
  const Focus* v = ctx.Value<Focus>(focusKey);
  return v ? *v : 0;
}

// Returns a pointer and not a copy, so it should not be used after the context that holds the
// error is gone.
const Error* FromStackContext(const Context& ctx) { return ctx.Value<Error>(stackKey); }

std::string FromProjectContext(const Context& ctx) {
  std::string v = TextValue(ctx, projectKey);
  // The fallback comes from the default logger, not from whichever logger the caller writes to.
  // The temporary shared_ptr lives until the returned string is copied, so an InitLogger on
  // another thread cannot free it midway.
  return v.empty() ? DefaultAccess::SyslogOf(*detail::DefaultLogger()).ProjectId : v;
}

std::string FromServiceContext(const Context& ctx) {
  std::string v = TextValue(ctx, serviceKey);
  return v.empty() ? DefaultAccess::SyslogOf(*detail::DefaultLogger()).ServiceName : v;
}

namespace {

std::vector<Field> FieldsOf(const Context& ctx, const Syslog& syslog) {
  std::vector<Field> out;
  internal::VisitContextFields(ctx, syslog, [&out](std::string_view key, auto value) {
    // Strings must be copied here: the views for traceId and spanId point into buffers local to
    // VisitContextFields and die when it returns. The integer needs its own branch because it
    // cannot be turned into a std::string.
    if constexpr (std::is_same_v<decltype(value), int64_t>) {
      out.push_back({std::string(key), value});
    } else {
      out.push_back({std::string(key), std::string(value)});
    }
  });
  return out;
}

}  // namespace

std::vector<Field> getFields(const Context& ctx) {
  return FieldsOf(ctx, DefaultAccess::SyslogOf(*detail::DefaultLogger()));
}

// ---- Logger ----

Logger::Logger() : Logger(*detail::DefaultLogger()) {}

Logger::Logger(std::shared_ptr<const Handler> handler, std::shared_ptr<std::atomic<int>> level,
               log::Syslog syslog)
    : handler_(std::move(handler)), level_(std::move(level)), syslog_(std::move(syslog)) {}

// A logger without a threshold is fixed at Info. Relaxed order is enough because the number stands
// alone and guards no other data.
bool Logger::Enabled(Level level) const {
  const int threshold =
      level_ ? level_->load(std::memory_order_relaxed) : static_cast<int>(Level::Info);
  return static_cast<int>(level) >= threshold;
}

bool Logger::IsLevelEnabled(LogLevel level) const { return Enabled(getLevel(level)); }

// Const because it changes the shared atomic, not the logger. Every copy and every logger derived
// from the same one follows at once; a logger without a threshold ignores the call.
void Logger::SetLevel(LogLevel level) const {
  if (level_) level_->store(static_cast<int>(getLevel(level)), std::memory_order_relaxed);
}

// Takes the context's fields now, with this logger's own Syslog as the fallback. They are appended
// after the existing ones without replacing equal keys, and this logger stays as it was.
Logger Logger::WithContext(const Context& ctx) const {
  Logger out = *this;
  std::vector<Field> more = FieldsOf(ctx, syslog_);
  out.fields_.insert(out.fields_.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
  return out;
}

Logger Logger::WithField(std::vector<Field> fields) const {
  Logger out = *this;
  out.fields_.insert(out.fields_.end(), std::make_move_iterator(fields.begin()),
                     std::make_move_iterator(fields.end()));
  return out;
}

Logger Logger::NewData(FieldValue value) const {
  Logger out = *this;
  out.fields_.push_back({"data", std::move(value)});
  return out;
}

void Logger::Write(Level level, const Context* ctx, std::string_view msg) const {
  // Checked before any encoding, so a disabled record costs one comparison. The handler does not
  // test the level itself.
  if (!Enabled(level)) return;
  handler_->Handle(level, msg, fields_, ctx, syslog_);
}

void Logger::AppendOperand(std::string& out, double v) { internal::AppendShortFloat(out, v); }
void Logger::AppendOperand(std::string& out, float v) {
  internal::AppendShortFloat(out, v, /*single=*/true);
}

void Logger::Exit(int code) {
  // Records went out with write(2) already; flush what others printed through stdio, then leave
  // without running destructors or exit handlers.
  std::fflush(nullptr);
  std::_Exit(code);
}

// ---- The default logger ----

void InitLogger(const Config& cfg) {
  std::shared_ptr<Writer> out;
  // "file" without a file name falls through to standard output, as does any unknown output name.
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    out = std::make_shared<RotatingWriter>(RotatingWriter::FromConfig(cfg));
  } else if (cfg.Output == "stderr") {
    out = StderrWriter();
  } else {
    out = StdoutWriter();
  }
  const auto layout = cfg.Format == "json" ? Handler::Layout::kJson : Handler::Layout::kText;
  // Each call creates a fresh threshold. Loggers copied earlier keep their old output and level,
  // and a later SetLevel on the default no longer reaches them.
  DefaultAccess::Get().Install(Logger(
      std::make_shared<const Handler>(layout, std::move(out)),
      std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level))), cfg.Syslog));
}

// Has no effect before InitLogger, since the console logger has no threshold to change.
void SetLevel(LogLevel level) { detail::DefaultLogger()->SetLevel(level); }

bool IsLevelEnabled(LogLevel level) { return detail::DefaultEnabled(getLevel(level)); }

Logger Default() { return *detail::DefaultLogger(); }

Logger WithContext(const Context& ctx) { return detail::DefaultLogger()->WithContext(ctx); }

// Goes straight to standard error, whatever logger is installed and whatever its level.
void ConsolePrintln(std::string_view line) {
  std::string buf;
  // The stamp takes 20 characters, as in "2006/01/02 15:04:05 ", and the newline one more.
  buf.reserve(line.size() + 21);
  internal::AppendConsoleStamp(buf, internal::LocalTime(std::chrono::system_clock::now()));
  buf.append(line);
  buf.push_back('\n');
  StderrWriter()->Write(buf);
}

void StdLogPrintln(std::string_view text) {
  // Held for the whole call, so the handler used at the end survives a concurrent InitLogger.
  const std::shared_ptr<const Logger> logger = detail::DefaultLogger();
  if (DefaultAccess::IsConsole(*logger)) {
    // The plain console: the text as it is, one newline at the end.
    std::string buf;
    internal::AppendConsoleStamp(buf, internal::LocalTime(std::chrono::system_clock::now()));
    buf.append(text);
    // back is valid even for empty text, because the stamp is already in the buffer.
    if (buf.back() != '\n') buf.push_back('\n');
    StderrWriter()->Write(buf);
    return;
  }
  if (!logger->Enabled(Level::Info)) return;
  // The handler ends the record itself, so a trailing newline left in place would show up as an
  // escaped \n in the message. Only one is removed.
  if (text.ends_with('\n')) text.remove_suffix(1);
  // HandlePlain passes no fields and no context, so those attached to the default logger do not
  // appear in these records.
  DefaultAccess::HandlerOf(*logger).HandlePlain(Level::Info, text);
}

}  // namespace tsd::log
