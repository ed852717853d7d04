/*
 * Replays recorded device bytes through an instance's scripts without a socket and prints what
 * happens as JSON lines. Run reads the arguments, the recording and the instance, compiles the
 * scripts, and sets up a device registry, a client whose sends are caught and an application that
 * prints instead of publishing. The reads then go through a ReceiveBuffer and CutPackets; each
 * packet is parsed and its points are printed. Commands follow, and the optional connection script
 * brackets it all. Two shared variables, the running handler and the current packet, label the
 * lines that callbacks print.
 */
#include "driver/replay.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/instance_file.h"
#include "common/json.h"
#include "common/strings.h"
#include "driver/device_mgr.h"
#include "driver/device_session.h"
#include "driver/instance_config.h"
#include "driver/logging.h"
#include "driver/parse_result.h"
#include "driver/receive_buffer.h"
#include "driver/tcp_client.h"
#include "log/log.h"
#include "script/context/managed_context.h"
#include "script/engine/jsc.h"
#include "script/globals.h"
#include "script/program.h"
#include "sdk/app.h"
#include "sdk/points.h"

namespace tsd::driver::replay {

namespace {

constexpr int64_t kDefaultBufferSize = 4096;

// A negative result marks a character that is no hex digit; callers test for it before they shift.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// High half first, so byte 10 prints as "0a", a form ParseHexLines reads back.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A carriage return counts as blank, so recordings with Windows line ends read the same.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads exactly `n` digits at `p`.
bool Digits(std::string_view s, size_t& p, size_t n, int& out) {
  // `p` moves only on success; after a failure `out` may hold part of the number.
  if (p + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[p + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  p += n;
  return true;
}

bool Expect(std::string_view s, size_t& p, char c) {
  if (p >= s.size() || (s[p] != c && !(c == 'T' && s[p] == 't') && !(c == 'Z' && s[p] == 'z')))
    return false;
  ++p;
  return true;
}

}  // namespace

// Reads date, time, optional fraction and zone from left to right with one shared position, and a
// piece that does not fit ends it with nothing. The result is milliseconds since the Unix epoch:
// "1970-01-01T08:00:01.25+08:00" gives 28801 s less 480 min, that is 1 s, plus 250 ms, so 1250.
std::optional<int64_t> ParseTime(std::string_view s) {
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!Digits(s, p, 4, y) || !Expect(s, p, '-') || !Digits(s, p, 2, mo) || !Expect(s, p, '-') ||
      !Digits(s, p, 2, d) || !Expect(s, p, 'T') || !Digits(s, p, 2, h) || !Expect(s, p, ':') ||
      !Digits(s, p, 2, mi) || !Expect(s, p, ':') || !Digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t millis = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    // The scale runs 100, 10, 1 and then 0, so ".25" adds 200 and 50, and digits after the third
    // are read but add nothing.
    int64_t scale = 100;
    const size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      millis += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  int64_t offsetMin = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!Digits(s, p, 2, oh) || !Expect(s, p, ':') || !Digits(s, p, 2, om)) return std::nullopt;
    offsetMin = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // The fields are local to the offset while timegm reads them as UTC, so the offset is taken off:
  // at +08:00 the UTC time is eight hours earlier.
  const int64_t secs = int64_t(timegm(&tm)) - offsetMin * 60;
  return secs * 1000 + millis;
}

// Each line that holds bytes becomes one read; blank lines and comments give none. The first
// malformed line fails the whole recording with its number.
Result<Recording> ParseHexLines(std::string_view text) {
  Recording rec;
  size_t lineNo = 0;
  while (!text.empty()) {
    // Counts blank and comment lines too, so that the numbers in messages and in Read.line match
    // those an editor shows.
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t p = 0;
    while (p < line.size() && IsBlank(line[p])) ++p;
    if (p == line.size()) continue;
    if (line[p] == '#') {
      // "# key: value" before the first read is the header.
      if (rec.reads.empty()) {
        const std::string_view body = TrimSpace(line.substr(p + 1));
        const size_t colon = body.find(':');
        // The first colon ends the key, so the value may hold colons itself, as in "# peer:
        // host:9". A space inside the key marks plain prose, and the line is then just a comment.
        if (colon != std::string_view::npos && colon > 0 &&
            body.substr(0, colon).find(' ') == std::string_view::npos) {
          rec.header[std::string(body.substr(0, colon))] = std::string(TrimSpace(body.substr(colon + 1)));
        }
      }
      continue;
    }
    Read r;
    r.line = lineNo;
    // A first word that holds a 'T' after a date is the read's time: no run of hex digits does.
    size_t wordEnd = p;
    while (wordEnd < line.size() && !IsBlank(line[wordEnd])) ++wordEnd;
    const std::string_view first = line.substr(p, wordEnd - p);
    if (first.find_first_of("Tt") != std::string_view::npos && first.find('-') != std::string_view::npos) {
      r.unixMillis = ParseTime(first);
      if (!r.unixMillis) return Fail(fmt::format("line {}: bad time '{}'", lineNo, first));
      p = wordEnd;
    }
    while (p < line.size()) {
      if (IsBlank(line[p])) {
        ++p;
        continue;
      }
      const int hi = HexValue(line[p]);
      if (hi < 0) return Fail(fmt::format("line {}: '{}' is not a hex digit", lineNo, line[p]));
      // The two digits of a byte must touch: "01 02ff" is three bytes, while "0 1" fails at its
      // first digit.
      if (p + 1 >= line.size() || IsBlank(line[p + 1])) {
        return Fail(fmt::format("line {}: odd number of hex digits", lineNo));
      }
      const int lo = HexValue(line[p + 1]);
      if (lo < 0) return Fail(fmt::format("line {}: '{}' is not a hex digit", lineNo, line[p + 1]));
      r.bytes.push_back(uint8_t(hi << 4 | lo));
      p += 2;
    }
    // A time with no bytes after it is a read of nothing: there is no such read on a socket.
    if (!r.bytes.empty()) rec.reads.push_back(std::move(r));
  }
  return rec;
}

// The defaults named here are set elsewhere, in Options and Run, and the options are read in
// ParseArgs; a change there has to be repeated in this text.
std::string Usage() {
  return R"(usage: tcp-server-driver replay --instance FILE [options] [RECORDING]

Runs the instance's split and data-processing scripts on recorded device bytes as a connection
would, and prints one JSON line per packet cut, record returned, point message that would be
published, byte string a script sent, and error.

  --instance FILE       instance configuration, the JSON the driver manager sends, or a manifest
                        whose handlers are {"file": "split.js"} beside it (required)
  RECORDING             hex lines (see the README), or - for standard input
  --raw                 RECORDING holds the bytes as sent, not hex lines
  --addr HOST:PORT      the peer address scripts see (default: the recording's "# peer:", else
                        127.0.0.1:0)
  --project NAME        the project of the topics (default: the recording's "# project:", else
                        "default")
  --command TABLE DEVICE JSON
                        run the command script for the platform device DEVICE of TABLE with the
                        command JSON ({"id":..,"name":..,"ops":[..],"params":{..}}); repeatable
  --serial SERIAL       the serial number commands carry (default "replay-1", "replay-2", ...)
  --connection          run the connection script with true before and false after the rest
  --time-limit DURATION the per-call time limit of handler runs (default 10s, 0 turns it off)
  --module-dir DIR      the directory scripts may require their own modules from
  --debug               the driver's debug log lines too (the log goes to standard error)

Exit status: 0 when every script ran clean, 1 when a script failed, 2 when the replay could not
run.
)";
}

namespace {

// The JSON lines of a replay, and whether anything failed.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}

  // {"type": TYPE, ...} built by fill.
  template <typename Fill>
  void Line(std::string_view type, Fill&& fill) {
    // The line is built whole, written in one call and flushed, so a reader on a pipe sees each
    // line as it happens, and a crash in a later script does not lose the lines before it.
    std::string s;
    JsonWriter w(s, false);
    w.BeginObject().Key("type").String(type);
    fill(w);
    w.EndObject();
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fflush(out_);
  }

  // A failed step. `handler` names the script when one is to blame; its line is taken from the
  // error (the stack's frame in that script, or the syntax error's line).
  void Error(std::string_view handler, std::string_view stage, const tsd::Error& err,
             std::optional<size_t> read = std::nullopt, std::optional<size_t> packet = std::nullopt) {
    // Set once and not cleared again: Run turns it into exit status 1.
    failed_ = true;
    const std::string text = err.Text();
    std::optional<int64_t> line, column;
    if (!handler.empty()) {
      const std::string url = std::string(handler) + "Handler";
      std::smatch m;
      const std::regex frame("@" + url + ":(\\d+):(\\d+)");
      const std::regex syntax(url + ": Line (\\d+)");
      if (std::regex_search(text, m, frame)) {
        line = std::stoll(m[1]);
        column = std::stoll(m[2]);
      } else if (std::regex_search(text, m, syntax)) {
        line = std::stoll(m[1]);
      }
    }
    // The first line of the text is the message and the rest the stack. Without a line break nl is
    // npos, and substr then takes the whole text.
    const size_t nl = text.find('\n');
    Line("error", [&](JsonWriter& w) {
      if (!handler.empty()) w.Key("handler").String(handler);
      if (!stage.empty()) w.Key("stage").String(stage);
      if (line) w.Key("line").Int(*line);
      if (column) w.Key("column").Int(*column);
      w.Key("message").String(std::string_view(text).substr(0, nl));
      if (nl != std::string::npos) w.Key("stack").String(std::string_view(text).substr(nl + 1));
      if (read) w.Key("read").Uint(*read);
      if (packet) w.Key("packet").Uint(*packet);
    });
  }

  bool failed() const { return failed_; }

 private:
  std::FILE* out_;
  bool failed_ = false;
};

std::string TopicText(const mq::Topic& topic) {
  std::string out;
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i) out.push_back('/');
    out += topic[i];
  }
  return out;
}

sdk::Publisher::Options PublisherOptions(std::string project, sdk::ValueCache* values) {
  sdk::Publisher::Options o;
  o.project = std::move(project);
  o.values = values;  // range rules remember values per replay, not across replays
  return o;
}

// The application as a replay sees it: what would be published is printed instead.
class ReplayApp final : public sdk::App {
 public:
  ReplayApp(Printer& printer, std::string project)
      : printer_(printer), project_(project), publisher_(PublisherOptions(project, &values_)) {}

  // Set by the packet step in Run and emptied after it, so lines caused by commands or the
  // connection script carry no packet number.
  std::optional<size_t> packet;  // the packet being processed, for the lines

  // No platform stands behind a replay, so calls that would need its answer or change its data
  // return a failure to the caller.
  Status FindDevice(const Context&, const std::string&, const std::string&, Json&) override {
    return Fail("回放中无法查询设备");
  }
  std::string GetProjectId() const override { return project_; }
  void LogDebug(const std::string& t, const std::string& d, const sdk::Value& m) override { Log("debug", t, d, m); }
  void LogError(const std::string& t, const std::string& d, const sdk::Value& m) override { Log("error", t, d, m); }
  void LogInfo(const std::string& t, const std::string& d, const sdk::Value& m) override { Log("info", t, d, m); }
  void LogWarn(const std::string& t, const std::string& d, const sdk::Value& m) override { Log("warn", t, d, m); }
  Status RunLog(const Context&, const sdk::Log& l) override {
    printer_.Line("runlog", [&](JsonWriter& w) {
      w.Key("serialNo").String(l.SerialNo).Key("status").String(l.Status).Key("desc").String(l.Desc);
    });
    return Ok();
  }
  // Run drives the session itself and does not come through here; a call would end the process.
  [[noreturn]] void Start(sdk::Driver&) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, sdk::Value>&) override {
    return Fail("回放中无法更新表数据");
  }
  Status WriteEvent(const Context&, const sdk::Event&) override { return Fail("回放中无法上报事件"); }
  Status WritePoints(const Context& ctx, const sdk::Point& p) override {
    // The publisher builds the message, topic and payload included, and only the sending is
    // replaced by a printed line. A point it refuses comes back to the caller as a failure.
    auto m = publisher_.BuildPoints(ctx, p);
    if (!m) return Fail(m.error());
    Message("point", *m);
    return Ok();
  }
  Status WriteWarning(const Context&, const sdk::Warn& w) override {
    auto m = publisher_.BuildWarning(w);
    if (!m) return Fail(m.error());
    Message("message", *m);
    return Ok();
  }
  Status WriteWarningRecovery(const Context&, const std::string& table, const std::string& device,
                              const sdk::WarnRecovery& r) override {
    auto m = publisher_.BuildWarningRecovery(table, device, r);
    if (!m) return Fail(m.error());
    Message("message", *m);
    return Ok();
  }

 private:
  void Log(std::string_view level, const std::string& table, const std::string& device, const sdk::Value& msg) {
    auto m = publisher_.BuildDriverLog(level, table, device, msg);
    // The log methods return nothing, so a message that cannot be built is dropped.
    if (m) Message("message", *m);
  }
  void Message(std::string_view type, const sdk::Message& m) {
    printer_.Line(type, [&](JsonWriter& w) {
      if (packet) w.Key("packet").Uint(*packet);
      w.Key("topic").String(TopicText(m.topic));
      // The payload as the broker would get it, byte for byte.
      w.Key("payload").Raw(m.payload);
    });
  }

  Printer& printer_;
  std::string project_;
  // Declared ahead of publisher_, which is given its address on construction: members are built in
  // this order and destroyed in reverse, so the cache outlives the publisher.
  sdk::ValueCache values_;
  sdk::Publisher publisher_;
};

// For the address, project and serial an empty optional means the option was not given, which lets
// Run fall back to the recording's header or a default.
struct Options {
  std::string instance;
  std::optional<std::string> input;
  bool raw = false;
  std::optional<std::string> addr;
  std::optional<std::string> project;
  struct Cmd {
    std::string table, device, json;
  };
  std::vector<Cmd> commands;
  std::optional<std::string> serial;
  bool connection = false;
  std::chrono::milliseconds timeLimit{10000};
  std::string moduleDir;
  bool debug = false;
};

// Walks the arguments once and moves i past the values an option takes. Values are taken as they
// stand, so one that begins with '-' is not mistaken for an option. A repeated option keeps its
// last value, while --command adds up.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // True when n more arguments follow: with i at 0, three values need at least four arguments.
    const auto value = [&](size_t n = 1) -> bool { return i + n < args.size(); };
    if (a == "--instance" || a == "--raw" || a == "--addr" || a == "--project" || a == "--serial" ||
        a == "--time-limit" || a == "--module-dir" || a == "--command" || a == "--connection" ||
        a == "--debug" || a == "-h" || a == "--help") {
      // The empty text is a signal, not an error: Run prints the usage and returns 0 for it.
      if (a == "-h" || a == "--help") return Fail("");
      if (a == "--raw") {
        o.raw = true;
      } else if (a == "--connection") {
        o.connection = true;
      } else if (a == "--debug") {
        o.debug = true;
      } else if (a == "--command") {
        if (!value(3)) return Fail("--command needs TABLE DEVICE JSON");
        o.commands.push_back({args[i + 1], args[i + 2], args[i + 3]});
        i += 3;
      } else {
        if (!value()) return Fail(fmt::format("{} needs a value", a));
        const std::string& v = args[++i];
        if (a == "--instance") o.instance = v;
        if (a == "--addr") o.addr = v;
        if (a == "--project") o.project = v;
        if (a == "--serial") o.serial = v;
        if (a == "--module-dir") o.moduleDir = v;
        if (a == "--time-limit") {
          auto d = ParseDuration(v);
          if (!d || d->count() < 0) return Fail(fmt::format("--time-limit: bad duration '{}'", v));
          o.timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
        }
      }
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      // A lone "-" does not get here: it names standard input and is taken as the recording.
      return Fail(fmt::format("unknown option {}", a));
    } else {
      if (o.input) return Fail(fmt::format("more than one recording: {} and {}", *o.input, a));
      o.input = a;
    }
  }
  if (o.instance.empty()) return Fail("--instance FILE is required");
  // A recording is optional as long as a command or the connection script gives the replay
  // something to run.
  if (!o.input && o.commands.empty() && !o.connection) {
    return Fail("nothing to do: give a recording, --command or --connection");
  }
  return o;
}

Result<std::string> ReadFile(const std::string& path) {
  std::stringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("cannot read {}", path));
  return text.str();
}

// "host:port" or "[v6]:port".
std::optional<PeerAddr> ParsePeer(std::string_view s) {
  PeerAddr p;
  std::string_view host, port;
  if (s.starts_with('[')) {
    const size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    p.v6 = true;
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  int n = 0;
  // The port must be a number to its very end: "host:80x" and "host:" are refused, while port 0 is
  // allowed and is part of the default address.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535 || host.empty())
    return std::nullopt;
  p.host = std::string(host);
  p.port = n;
  return p;
}

// Which script an error of a runtime's construction is about, from its text.
std::string_view HandlerOf(const tsd::Error& e) {
  // Compares the start of the text with known messages, so rewording one of them where it is
  // raised leaves the handler unnamed: the result is then empty, and the printed line has no
  // handler.
  const std::string text = e.Text();
  struct Known {
    std::string_view prefix, handler;
  };
  static constexpr Known kKnown[] = {
      {"解析数据处理脚本失败", "parse"},  {"解析拆包处理脚本失败", "split"},
      {"解析数据包拆分脚本失败", "split"}, {"解析指令发送脚本失败", "command"},
      {"解析指令处理脚本失败", "command"}, {"解析连接处理脚本失败", "connection"}};
  for (const auto& k : kKnown) {
    if (text.starts_with(k.prefix)) return k.handler;
  }
  return "";
}

}  // namespace

// Returns 0 when no error line was printed, 1 when one was, and 2 when the replay could not go on;
// asking for help also gives 0. The callbacks capture locals of this function by reference, so the
// session and the client must not be used after it returns.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto opts = ParseArgs(args);
  if (!opts) {
    if (!opts.error().Text().empty()) std::fprintf(err, "replay: %s\n\n", opts.error().Text().c_str());
    std::fputs(Usage().c_str(), err);
    return opts.error().Text().empty() ? 0 : 2;
  }
  const auto fatal = [&](const std::string& why) {
    std::fprintf(err, "replay: %s\n", why.c_str());
    return 2;
  };

  log::Config logCfg;
  logCfg.Level = opts->debug ? 5 : 4;
  logCfg.Format = "text";
  logCfg.Output = "stderr";
  log::InitLogger(logCfg);

  // The input first: a missing or malformed recording is reported before any script runs.
  Recording rec;
  if (opts->input) {
    auto text = ReadFile(*opts->input);
    if (!text) return fatal(text.error().Text());
    if (opts->raw) {
      // A raw recording is one single read without line or time; the read loop below hands it over
      // in parts that fit the buffer.
      Read r;
      r.bytes.assign(text->begin(), text->end());
      if (!r.bytes.empty()) rec.reads.push_back(std::move(r));
    } else {
      auto parsed = ParseHexLines(*text);
      if (!parsed) return fatal(fmt::format("{}: {}", *opts->input, parsed.error().Text()));
      rec = std::move(*parsed);
    }
  }

  auto config = LoadInstanceFile(opts->instance);
  if (!config) return fatal(fmt::format("解析配置失败, {}", config.error().Text()));
  auto inst = DecodeDriverInstance(*config);
  if (!inst) return fatal(fmt::format("{}: 解析配置失败, {}", opts->instance, inst.error().Text()));
  const InstanceSettings& settings = inst->Config.Settings;
  for (const auto& [text, what] : {std::pair{&settings.SplitScript, "拆包处理脚本不能为空"},
                                   {&settings.ParseScript, "数据处理脚本不能为空"},
                                   {&settings.ConnectionScript, "连接处理脚本不能为空"},
                                   {&settings.CommandScript, "指令处理脚本不能为空"}}) {
    // Tested before compiling, so a blank script is a fatal configuration error with status 2 and
    // not a compile error line with status 1.
    if (TrimSpace(*text).empty()) return fatal(fmt::format("解析实例配置失败, {}", what));
  }

  // The option wins over the recording's header, and the header over the default; a raw recording
  // has no header.
  std::string addrText = opts->addr.value_or(rec.header.count("peer") ? rec.header["peer"] : "127.0.0.1:0");
  auto peer = ParsePeer(addrText);
  if (!peer) return fatal(fmt::format("bad peer address '{}' (HOST:PORT or [HOST]:PORT)", addrText));
  const std::string project =
      opts->project.value_or(rec.header.count("project") && !rec.header["project"].empty() ? rec.header["project"]
                                                                                           : "default");

  Printer printer(out);
  script::SetModuleDirectory(opts->moduleDir);
  script::LibraryPrograms();
  auto scripts = script::CompileScripts(script::ScriptSources{
      settings.ParseScript, settings.SplitScript, settings.CommandScript, settings.ConnectionScript});
  if (!scripts) {
    // A script that does not compile counts as the script's failure: it is printed as a JSON line
    // and gives status 1, not 2.
    printer.Error(HandlerOf(scripts.error()), "compile", scripts.error());
    return 1;
  }

  auto mgr = NewDeviceMgr();
  for (auto& model : inst->Models) {
    if (model.Devices.empty()) continue;
    // mergeConfig puts the table's tags into each device, so a device found later carries its full
    // tag list by itself; only the devices are registered, not the table's own tags.
    Model m = mergeConfig(std::move(model));
    mgr->AddTable(Context::Background(), m.Id, std::move(m.Devices));
  }
  ReplayApp app(printer, project);
  const auto ctx = NewClientContext(Context::Background(), std::make_shared<script::ManagedContext>(), mgr, &app,
                                    nullptr);
  const int64_t bufferSize = settings.BufferSize <= 0 ? kDefaultBufferSize : settings.BufferSize;
  auto client = TcpClient::New(ctx, "replay", *peer, nullptr, nullptr, nullptr, bufferSize, nullptr);
  std::string_view running;  // the handler whose run is under way, for the lines it causes
  // Bytes a script sends end up here as a printed line, and the sender is told it went well.
  // `running` and `app.packet` are read at that moment, so they have to be set around each script
  // call.
  client->setSendSink([&](std::span<const uint8_t> data) -> Status {
    printer.Line("send", [&](JsonWriter& w) {
      w.Key("handler").String(running);
      if (app.packet) w.Key("packet").Uint(*app.packet);
      w.Key("hex").String(Hex(data));
    });
    return Ok();
  });

  auto group = std::make_shared<script::Group>(script::Group::Millis(opts->timeLimit.count()));
  auto session = DeviceSession::New(ctx, *scripts, group, client->remoteAddr());
  if (!session) {
    printer.Error(HandlerOf(session.error()), "build", session.error());
    return 1;
  }
  DeviceSession& s = **session;
  if (auto st = s.Bind(client); !st) return fatal(st.error().Text());
  // Prints what the parse script returned in the form it had: a list gives one "record" line per
  // element, and an empty list none; anything else gives a single "result" line.
  s.observeParseResults([&](const Json& result) {
    const auto one = [&](const char* type, const Json& v) {
      printer.Line(type, [&](JsonWriter& w) {
        if (app.packet) w.Key("packet").Uint(*app.packet);
        w.Key(std::string_view(type) == "record" ? "record" : "result").Value(v);
      });
    };
    if (result.is_array()) {
      for (const auto& r : result) one("record", r);
    } else {
      one("result", result);
    }
  });

  const auto connectionState = [&](bool state) {
    running = "connection";
    if (auto st = s.connectionState(state); !st) printer.Error("connection", "", st.error());
    running = "";
  };
  if (opts->connection) connectionState(true);

  if (opts->input) {
    ReceiveBuffer buf{size_t(bufferSize)};
    size_t packets = 0;
    size_t readIndex = 0;
    std::optional<int64_t> readTime;
    const SplitFn split = [&](std::span<const uint8_t> pending, bool atEOF) {
      running = "split";
      auto r = s.splitFunc(pending, atEOF);
      running = "";
      return r;
    };
    // What a connection does with each packet (the receive loop's packet step).
    const PacketFn onPacket = [&](std::span<const uint8_t> packet) {
      // Counted from 1 over the whole recording, not per read.
      ++packets;
      app.packet = packets;
      printer.Line("packet", [&](JsonWriter& w) {
        w.Key("packet").Uint(packets).Key("read").Uint(readIndex).Key("hex").String(Hex(packet));
      });
      if (!packet.empty()) {
        running = "parse";
        auto points = s.parse(packet);
        running = "";
        if (!points) {
          printer.Error("parse", "", points.error(), readIndex, packets);
        } else {
          for (auto p : *points) {
            // A point without its own time gets the time of the read it came in: a replay of the
            // same recording prints the same messages.
            if (p.UnixTime == 0 && readTime) p.UnixTime = *readTime;
            if (auto st = app.WritePoints(Context::Background(), p); !st) {
              printer.Error("", "publish", Error::Wrap(fmt::format("上报数据失败, 设备表={},设备={}", p.Table, p.ID), st.error()),
                            readIndex, packets);
            }
          }
        }
      }
      app.packet.reset();
    };
    bool stopped = false;
    // Runs the cutting loop once over what is pending. A bad step sets `stopped`, which ends both
    // read loops and skips the end-of-stream cut.
    const auto cut = [&](bool atEOF) {
      const CutOutcome c = CutPackets(buf, atEOF, split, onPacket);
      if (c.error) {
        printer.Error("split", "", *c.error, readIndex);
        stopped = true;
      }
      return c;
    };
    for (size_t i = 0; i < rec.reads.size() && !stopped; ++i) {
      const Read& r = rec.reads[i];
      readIndex = r.line ? r.line : i + 1;
      readTime = r.unixMillis;
      // A socket hands over at most what the buffer has room for: a longer read arrives in parts.
      for (size_t off = 0; off < r.bytes.size() && !stopped;) {
        // With an empty buffer of 4096 bytes, a read of 5000 gives 4096 first, and the other 904
        // follow as the split step consumes bytes. If it consumes nothing, the space is empty here
        // and the replay stops with an error line, since the pending packet has no room left to
        // grow.
        auto space = buf.ReadSpace();
        if (space.empty()) {
          printer.Error("split", "buffer",
                        tsd::Error(fmt::format("待处理数据超出接收缓冲区大小 {} byte", buf.capacity())), readIndex);
          stopped = true;
          break;
        }
        const size_t n = std::min(space.size(), r.bytes.size() - off);
        std::memcpy(space.data(), r.bytes.data() + off, n);
        buf.Commit(n);
        off += n;
        // Before the end of the stream this is set only when the split step itself reports the
        // end; no further read is taken, and the closing cut is skipped too.
        if (cut(false).finished) stopped = true;
      }
    }
    // The recording ends as a connection whose peer closed.
    if (!stopped) {
      // Cleared so that points cut from leftover bytes do not take the last read's time.
      readTime.reset();
      cut(true);
    }
  }

  for (size_t i = 0; i < opts->commands.size(); ++i) {
    const auto& c = opts->commands[i];
    const std::string serialNo = opts->serial.value_or(fmt::format("replay-{}", i + 1));
    auto cmd = DecodeCommand(c.json);
    // Bad command JSON is a mistake in the call, so the replay ends here with status 2; lines
    // already printed stay.
    if (!cmd) return fatal(fmt::format("--command: 解析指令配置失败, 指令配置不是个有效的对象, {}", cmd.error().Text()));
    // The command line names the platform's device id while the script is given the custom
    // identifier, so it is looked up first. An unknown device is printed as an error, and the next
    // command still runs.
    const auto customId = mgr->GetCustomIdByTableAndDeviceId(c.table, c.device);
    if (!customId) {
      printer.Error("", "command", tsd::Error("未找到设备的自定义标识"));
      continue;
    }
    const std::string head = fmt::format("执行指令: 设备表={},设备={},serialNo={}. ", c.table, c.device, serialNo);
    running = "command";
    auto bytes = s.command(log::Default(), head, serialNo, c.table, *customId, *cmd);
    running = "";
    if (!bytes) {
      // A script error names the handler and its line; a returned text is the command's failure.
      printer.Error("command", "", bytes.error());
      continue;
    }
    printer.Line("command", [&](JsonWriter& w) {
      w.Key("table").String(c.table).Key("device").String(c.device).Key("customId").String(*customId);
      w.Key("serialNo").String(serialNo);
      // Null says the script gave no bytes at all, as opposed to an empty string for zero bytes.
      if (bytes->bytes) {
        w.Key("hex").String(Hex(*bytes->bytes));
      } else {
        w.Key("hex").Null();
      }
    });
  }

  // Comes after the commands, so the script sees the connection end only when nothing else is left
  // to run.
  if (opts->connection) connectionState(false);
  return printer.failed() ? 1 : 0;
}

}  // namespace tsd::driver::replay
