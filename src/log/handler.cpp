/*
 * Encodes one record as a single line and passes it to a Writer. Handle and HandlePlain both end
 * in Emit, which picks a layout type for the Encode template; Encode calls that type's static
 * Begin, Key, Value and End in order, first for the logger's fields and then for those of the
 * context. The line is built in a thread-local buffer, so threads meet only at the writer's lock.
 * Levels are not checked here: a caller that wants filtering must do it first.
 */
#include "log/handler.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include "common/json.h"
#include "log/encoding.h"

namespace tsd::log {
namespace {

using internal::AppendInt;
using internal::AppendTextValue;

// The JSON layout: strings escaped the way the platform's log collectors expect, with <, > and &
// left as they are.
struct JsonLayout {
  static void Begin(std::string& b, Level level, std::string_view msg) {
    b.append(R"({"time":")");
    internal::AppendRfc3339Nano(b, internal::LocalTime(std::chrono::system_clock::now()));
    b.append(R"(","level":")");
    b.append(LevelName(level));
    b.append(R"(","msg":)");
    AppendJsonString(b, msg, /*escape_html=*/false);
  }
  // The leading comma is valid without a first-field check because Begin has already written three
  // members.
  static void Key(std::string& b, std::string_view key) {
    b.push_back(',');
    AppendJsonString(b, key, /*escape_html=*/false);
    b.push_back(':');
  }
  static void Value(std::string& b, std::string_view v) {
    AppendJsonString(b, v, /*escape_html=*/false);
  }
  static void Value(std::string& b, int64_t v) { AppendInt(b, v); }
  static void Value(std::string& b, double v) { AppendJsonFloat(b, v); }
  static void Value(std::string& b, bool v) { b.append(v ? "true" : "false"); }
  // The text is copied in unchecked, so it must already be valid JSON. Empty text becomes null,
  // since a key with nothing after the colon would break the whole record.
  static void Value(std::string& b, const RawJson& v) {
    b.append(v.json.empty() ? std::string_view("null") : std::string_view(v.json));
  }
  static void End(std::string& b) { b.append("}\n"); }
};

// key=value pairs; keys and text values quoted only when they need it.
struct TextLayout {
  static void Begin(std::string& b, Level level, std::string_view msg) {
    b.append("time=");
    internal::AppendRfc3339Millis(b, internal::LocalTime(std::chrono::system_clock::now()));
    b.append(" level=");
    b.append(LevelName(level));
    b.append(" msg=");
    AppendTextValue(b, msg);
  }
  static void Key(std::string& b, std::string_view key) {
    b.push_back(' ');
    AppendTextValue(b, key);
    b.push_back('=');
  }
  static void Value(std::string& b, std::string_view v) { AppendTextValue(b, v); }
  static void Value(std::string& b, int64_t v) { AppendInt(b, v); }
  static void Value(std::string& b, double v) { internal::AppendShortFloat(b, v); }
  static void Value(std::string& b, bool v) { b.append(v ? "true" : "false"); }
  // Raw JSON is treated as ordinary text here: {"a":1} contains quotes, so it comes out as
  // "{\"a\":1}".
  static void Value(std::string& b, const RawJson& v) { AppendTextValue(b, v.json); }
  static void End(std::string& b) { b.push_back('\n'); }
};

// The plain console line: date and time, level, the message as it is, then the fields.
struct ConsoleLayout : TextLayout {
  static void Begin(std::string& b, Level level, std::string_view msg) {
    internal::AppendConsoleStamp(b, internal::LocalTime(std::chrono::system_clock::now()));
    b.append(LevelName(level));
    b.push_back(' ');
    b.append(msg);
  }
  // Hides the inherited End. A message that already ends in a newline and has no fields after it
  // does not get a blank line.
  static void End(std::string& b) {
    if (b.empty() || b.back() != '\n') b.push_back('\n');
  }
};

// Repeated keys are not merged: a field attached to the logger and also found in the context
// appears twice. A non-null ctx requires a non-null syslog, which is dereferenced for the service
// and project fallbacks.
template <typename L>
void Encode(std::string& b, Level level, std::string_view msg, std::span<const Field> fields,
            const Context* ctx, const Syslog* syslog) {
  L::Begin(b, level, msg);
  for (const Field& f : fields) {
    L::Key(b, f.key);
    std::visit([&b](const auto& v) { L::Value(b, v); }, f.value);
  }
  if (ctx) {
    internal::VisitContextFields(*ctx, *syslog, [&b](std::string_view key, auto value) {
      L::Key(b, key);
      L::Value(b, value);
    });
  }
  L::End(b);
}

// Records are built in a buffer of the writing thread, kept between records; one that grew for
// an unusually large record is let go so that idle threads do not pin the memory.
class RecordBuffer {
 public:
  // clear keeps the capacity, which is what makes reuse cheap. All instances on a thread share one
  // string, so a second one alive at the same time would wipe the first one's record.
  RecordBuffer() : buf_(Local()) { buf_.clear(); }
  ~RecordBuffer() {
    // Swapping with an empty temporary hands over the large allocation to be freed; clear alone
    // would keep it.
    if (buf_.capacity() > kKeep) std::string().swap(buf_);
  }
  std::string& operator*() { return buf_; }

 private:
  static constexpr size_t kKeep = size_t{64} * 1024;
  static std::string& Local() {
    thread_local std::string buf;
    return buf;
  }
  std::string& buf_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    // The lock spans the whole WriteAll loop, because one record may take several write calls and
    // another thread's record could otherwise land between them.
    std::lock_guard lock(mu_);
    internal::WriteAll(fd_, record);
  }

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace

size_t internal::WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so it is repeated from the same offset. Any other error
      // ends the loop, and the caller sees a count below data.size().
      if (errno == EINTR) continue;
      break;
    }
    done += size_t(n);
  }
  return done;
}

// A negative value means nothing is held. The old descriptor is closed before the new one is
// stored, so passing the one already held would leave a closed number behind.
void internal::UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Every caller shares the one FdWriter, and so its mutex. Separate writers on the same descriptor
// would each have their own lock and could interleave records.
std::shared_ptr<Writer> StdoutWriter() {
  static internal::NoDestructor<std::shared_ptr<Writer>> w(
      std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

std::shared_ptr<Writer> StderrWriter() {
  static internal::NoDestructor<std::shared_ptr<Writer>> w(
      std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

// With a null ctx the service and project from syslog are not written either, as they are added
// only while visiting a context.
void Handler::Handle(Level level, std::string_view msg, std::span<const Field> fields,
                     const Context* ctx, const Syslog& syslog) const {
  Emit(level, msg, fields, ctx, &syslog);
}

void Handler::HandlePlain(Level level, std::string_view msg) const {
  Emit(level, msg, {}, nullptr, nullptr);
}

void Handler::Emit(Level level, std::string_view msg, std::span<const Field> fields,
                   const Context* ctx, const Syslog* syslog) const {
  // Has to stay alive until Write returns, because the writer receives a view of this buffer.
  RecordBuffer buf;
  switch (layout_) {
    case Layout::kJson:
      Encode<JsonLayout>(*buf, level, msg, fields, ctx, syslog);
      break;
    case Layout::kText:
      Encode<TextLayout>(*buf, level, msg, fields, ctx, syslog);
      break;
    case Layout::kConsole:
      Encode<ConsoleLayout>(*buf, level, msg, fields, ctx, syslog);
      break;
  }
  out_->Write(*buf);
}

}  // namespace tsd::log
