// dm-sim: a driver manager on the desk. It serves the driver-manager service, answers the driver's
// health checks, and once the driver's seven streams are up sends it a schema request and a start
// request with the instance configuration from a file. Replies, run logs, events and table updates
// the driver sends are printed; commands typed on standard input become requests.
//
//   dm-sim [--listen HOST:PORT] [--config FILE] [--schema-file FILE] [--hints FILE]
//          [--health STATUS] [--verbose] [--relay FILE] [--history FILE]
//
// --config names an instance configuration, or a manifest whose handler scripts are kept in .js
// files beside it ({"file": "split.js"}; see tests/support/instance_file.h). It is read again for
// every start, so an edited script is one "start" away from the driver. The schema document is
// long: its reply is summed up in one line and the document written to --schema-file (default
// dm-sim-schema.js in the temporary directory). --hints names a text printed once the driver has
// answered its first start, and again by "help".
//
// On a terminal, commands are typed on a line editor with history (--history keeps it in a file)
// and output arrives above the line being typed (console.h). --relay names a fifo whose lines are
// printed the same way: the demo sends its broker subscription and devsim's output through one, so
// that nothing else writes to the terminal under the prompt. Fed by a pipe, a fifo or a file,
// dm-sim reads the same commands without a prompt.
//
// Commands (one per line):
//   schema                               schema request
//   start [FILE]                         start request with FILE (default: --config). The driver
//                                        stops its running instance first, so a rejected
//                                        configuration leaves it with none.
//   run <table> <device> <command-json>  run request; the serial number is made up
//   writetag <table> <device> <command-json>
//   batchrun <table> <dev1,dev2,...> <command-json>
//   debug <text>
//   httpproxy <type> <headers-json|-> <body>
//   health serving|not-serving|service-unknown|unknown
//   answer <CommandLog|Event|UpdateTableData|FindTableData> ok [result-json] | fail [info]
//   streams                              which streams are open
//   help
//   quit
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/instance_file.h"
#include "common/strings.h"
#include "console.h"
#include "fake_driver_manager.h"

namespace {

using tsd::testing::FakeDriverManager;
using tsd::testing::Health;
using tsd::testing::StreamKind;
using tsd::testing::StreamName;

template <typename... Parts>
void Print(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  dmsim::Print(line.str());
}

// Metadata values are hexadecimal UTF-8; show them readable as well.
std::string Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) return hex;
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    try {
      out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } catch (...) {
      return hex;
    }
  }
  return out;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool ParseHealth(const std::string& word, Health& out) {
  if (word == "serving") out = Health::Serving;
  else if (word == "not-serving") out = Health::NotServing;
  else if (word == "service-unknown") out = Health::ServiceUnknown;
  else if (word == "unknown") out = Health::Unknown;
  else return false;
  return true;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 9224;
  std::string config;
  std::string schemaFile = (std::filesystem::temp_directory_path() / "dm-sim-schema.js").string();
  std::string hints;
  std::string relay;
  std::string history;
  Health health = Health::Serving;
  bool verbose = false;
};

// Parses the command line into o; returns the exit status when the program should end now (help
// asked for: 0; a bad command line: 2, after the parser's words on standard error).
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  CLI::App app{
      "dm-sim: a driver manager on the desk (see the comment at the top of "
      "tools/dm-sim/main.cpp; type help once it runs)",
      "dm-sim"};
  std::string listen = o.host + ":" + std::to_string(o.port);
  app.add_option("--listen", listen, "HOST:PORT to serve the driver-manager service on")
      ->capture_default_str()
      ->check(
          [&](const std::string& v) -> std::string {
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) return "expected HOST:PORT, got '" + v + "'";
            int port = 0;
            const std::string digits = v.substr(colon + 1);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                port < 1 || port > 65535) {
              return "the port of '" + v + "' is not a number from 1 to 65535";
            }
            return "";
          },
          "HOST:PORT");
  app.add_option("--config", o.config, "instance configuration or manifest sent with every start");
  app.add_option("--schema-file", o.schemaFile, "where the schema document is written")
      ->capture_default_str();
  app.add_option("--hints", o.hints, "a text printed after the first start reply and by help");
  std::string health = "serving";
  app.add_option("--health", health, "the answer to the driver's health checks")
      ->capture_default_str()
      ->check(CLI::IsMember({"serving", "not-serving", "service-unknown", "unknown"}));
  app.add_flag("--verbose", o.verbose, "print every stream as it opens");
  app.add_option("--relay", o.relay,
                 "a fifo (or file) whose lines are printed as they come, with dm-sim's own");
  app.add_option("--history", o.history, "a file that keeps the typed commands between runs");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A bad command line is status 2, whatever the parser's own code for the kind of mistake.
    return app.exit(e) == 0 ? 0 : 2;
  }
  const auto colon = listen.rfind(':');
  o.host = listen.substr(0, colon);
  o.port = std::stoi(listen.substr(colon + 1));
  ParseHealth(health, o.health);
  return std::nullopt;
}

void Report(const std::string& what, const tsd::Result<std::string>& id) {
  if (id) {
    Print("> ", what, " ", *id);
  } else {
    Print("! ", what, ": ", id.error().Text());
  }
}

// The rest of `line` after `n` blank-separated words.
std::string Rest(const std::string& line, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return "";
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return "";
  }
  return std::string(tsd::TrimSpace(line.substr(pos)));
}

void SendStart(FakeDriverManager& dm, const std::string& path) {
  if (path.empty()) {
    Print("! start: no configuration file (--config or start FILE)");
    return;
  }
  auto config = tsd::LoadInstanceFile(path);
  if (!config) {
    Print("! start: ", config.error().Text());
    return;
  }
  Report("start", dm.SendStart(*config));
}

// The schema document is an object literal of about 10,000 characters: one line that says what
// came back, and the document itself in a file.
void PrintSchemaReply(const tsd::testing::Reply& r, const std::string& file) {
  const auto reply = nlohmann::json::parse(r.message, nullptr, false);
  const auto* result = reply.is_object() && reply.contains("result") ? &reply["result"] : nullptr;
  if (!result || !result->is_string()) {
    Print("< reply ", StreamName(r.kind), " ", r.request, ": ", r.message);
    return;
  }
  const std::string doc = result->get<std::string>();
  std::string saved = "not saved: cannot write " + file;
  if (std::ofstream out(file, std::ios::binary | std::ios::trunc); out && (out << doc << '\n')) {
    saved = "in " + file;
  }
  // Not strict JSON: wrapped in parentheses, with trailing commas. Good enough to count the forms.
  std::string forms;
  std::string body = doc;
  if (body.size() >= 2 && body.front() == '(' && body.back() == ')') body = body.substr(1, body.size() - 2);
  std::string strict;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == ',') {
      size_t j = body.find_first_not_of(" \t\r\n", i + 1);
      if (j != std::string::npos && (body[j] == '}' || body[j] == ']')) continue;
    }
    strict += body[i];
  }
  const auto schema = nlohmann::ordered_json::parse(strict, nullptr, false);
  if (schema.is_object()) {
    for (const auto& [key, value] : schema.items()) {
      if (!value.is_object() || !value.contains("properties")) continue;
      forms += (forms.empty() ? "" : ", ") + key;
    }
  }
  Print("< reply ", StreamName(r.kind), " ", r.request, ": code ", reply.value("code", 0), ", ",
        doc.size(), " bytes", forms.empty() ? "" : " (forms " + forms + ")", ", ", saved);
}

void PrintHints(const Options& o) {
  std::string text;
  if (!o.hints.empty() && ReadFile(o.hints, text)) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    Print(text);
  }
}

void Command(FakeDriverManager& dm, const Options& o, const std::string& line, int& serial) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return;
  if (cmd == "schema") {
    Report("schema", dm.SendSchema());
  } else if (cmd == "start") {
    std::string path;
    in >> path;
    SendStart(dm, path.empty() ? o.config : path);
  } else if (cmd == "run" || cmd == "writetag") {
    std::string table, device;
    in >> table >> device;
    const std::string serialNo = "sim-" + std::to_string(++serial);
    auto id = cmd == "run" ? dm.SendRun(table, device, serialNo, Rest(line, 3))
                           : dm.SendWriteTag(table, device, serialNo, Rest(line, 3));
    Report(cmd + " serialNo=" + serialNo, id);
  } else if (cmd == "batchrun") {
    std::string table, devices;
    in >> table >> devices;
    const std::string serialNo = "sim-" + std::to_string(++serial);
    Report("batchrun serialNo=" + serialNo,
           dm.SendBatchRun(table, tsd::Split(devices, ","), serialNo, Rest(line, 3)));
  } else if (cmd == "debug") {
    Report("debug", dm.SendDebug(Rest(line, 1)));
  } else if (cmd == "httpproxy") {
    std::string type, headers;
    in >> type >> headers;
    Report("httpproxy", dm.SendHttpProxy(type, headers == "-" ? "" : headers, Rest(line, 3)));
  } else if (cmd == "health") {
    std::string word;
    in >> word;
    Health h;
    if (!ParseHealth(word, h)) {
      Print("! health: serving|not-serving|service-unknown|unknown");
      return;
    }
    dm.SetHealth(h);
    Print("> health ", word);
  } else if (cmd == "answer") {
    std::string method, outcome;
    in >> method >> outcome;
    tsd::testing::UnaryAnswer a;
    a.status = outcome != "fail";
    if (a.status) {
      a.result = Rest(line, 3).empty() ? "{}" : Rest(line, 3);
    } else {
      a.info = Rest(line, 3);
    }
    dm.SetAnswer(method, a);
    Print("> answer ", method, " ", outcome);
  } else if (cmd == "streams") {
    auto open = dm.OpenStreams();
    Print("streams open: ", open.size());
    for (const auto& [kind, peer] : open) Print("  ", StreamName(kind), " from ", peer);
  } else if (cmd == "quit" || cmd == "exit") {
    kill(getpid(), SIGTERM);
  } else if (cmd == "help") {
    Print("commands:\n"
          "  schema                          schema request\n"
          "  start [FILE]                    start request (default: --config); the running\n"
          "                                  instance stops even when FILE is rejected\n"
          "  run <table> <device> <json>     command request\n"
          "  writetag <table> <device> <json>\n"
          "  batchrun <table> <d1,d2> <json>\n"
          "  debug <text>\n"
          "  httpproxy <type> <headers|-> <body>\n"
          "  health serving|not-serving|service-unknown|unknown\n"
          "  answer <method> ok [result] | answer <method> fail [info]\n"
          "  streams | help | quit");
    PrintHints(o);
  } else {
    Print("! unknown command: ", cmd, " (help lists them)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto status = ParseArgs(argc, argv, o)) return *status;

  // Only the main thread takes the stop signals, and only the console the window's size changes
  // (through a descriptor): blocked before any thread starts, so blocked in all of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t blocked = stop;
  sigaddset(&blocked, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  // The hints come after the first start's reply, so that they are the last thing on the screen
  // before the driver's traffic.
  std::atomic<bool> hintsDue{!o.hints.empty()};
  FakeDriverManager::Observer obs;
  obs.streamOpened = [&](const tsd::testing::StreamInfo& s) {
    if (!o.verbose) return;  // the greeting sums the seven streams up in one line
    std::string meta;
    for (const auto& key : {"serviceid", "projectid", "driverid", "drivername"}) {
      auto it = s.metadata.find(key);
      if (it == s.metadata.end()) continue;
      meta += std::string(" ") + key + "=" + it->second + "(" + Unhex(it->second) + ")";
    }
    Print("stream open ", StreamName(s.kind), " from ", s.peer, meta);
  };
  obs.streamClosed = [](const tsd::testing::StreamInfo& s) {
    Print("stream closed ", StreamName(s.kind), " from ", s.peer);
  };
  obs.reply = [&](const tsd::testing::Reply& r) {
    if (r.kind == StreamKind::Schema) {
      PrintSchemaReply(r, o.schemaFile);
      return;
    }
    Print("< reply ", StreamName(r.kind), " ", r.request, ": ", r.message);
    if (r.kind != StreamKind::Start) return;
    const auto reply = nlohmann::json::parse(r.message, nullptr, false);
    if (reply.is_object() && reply.value("code", 0) != 200) {
      Print("! rejected: the driver stopped its previous instance and now runs none");
    }
    if (hintsDue.exchange(false)) PrintHints(o);
  };
  obs.unary = [](const tsd::testing::UnaryCall& c) {
    if (c.method == "FindTableData") {
      Print("< find-table-data project=", c.projectId, " service=", c.service,
            " driver=", c.driverId, " table=", c.tableId, " id=", c.tableDataId);
    } else if (c.method == "CommandLog") {
      Print("< run-log project=", c.project, ": ", c.data);
    } else if (c.method == "Event") {
      Print("< event project=", c.project, ": ", c.data);
    } else {
      Print("< update-table-data project=", c.project, ": ", c.data);
    }
  };
  if (o.verbose) {
    obs.health = [](const tsd::testing::HealthCall& h) {
      Print("< health-check service=", h.service, " project=", h.projectId, " driver=", h.driverId);
    };
  }

  std::string why;
  if (!o.relay.empty() && !dmsim::RelayLines(o.relay, why)) {
    std::cerr << "dm-sim: --relay " << why << "\n";
    return 1;
  }
  FakeDriverManager dm(obs);
  dm.SetHealth(o.health);
  auto port = dm.Start(o.host, o.port);
  if (!port) {
    std::cerr << "dm-sim: " << port.error().Text() << "\n";
    return 1;
  }
  Print("dm-sim: serving driver.DriverService on ", o.host, ":", *port);

  std::atomic<bool> done{false};
  // Greets every new connection of the driver once all its streams are up.
  std::jthread greeter([&](std::stop_token st) {
    std::string greeted;
    while (!st.stop_requested()) {
      if (dm.WaitAllStreams(std::chrono::milliseconds(200), greeted)) {
        greeted = dm.OpenStreams().begin()->second;
        std::string who;
        const auto history = dm.StreamHistory();
        if (!history.empty()) {
          const auto& meta = history.back().metadata;
          for (const auto& [key, label] : {std::pair{"serviceid", "service"}, {"projectid", "project"},
                                           {"driverid", "driver"}, {"drivername", "name"}}) {
            auto it = meta.find(key);
            if (it != meta.end()) who += std::string(who.empty() ? "" : ", ") + label + " " + Unhex(it->second);
          }
        }
        Print("driver connected from ", greeted, ", 7 streams (", who, ")");
        Report("schema", dm.SendSchema());
        if (!o.config.empty()) SendStart(dm, o.config);
      }
    }
  });

  int serial = 0;
  dmsim::ConsoleOptions console;
  console.historyFile = o.history;
  console.onLine = [&](const std::string& line) {
    if (!done) Command(dm, o, line, serial);
  };
  console.onEnd = [] { kill(getpid(), SIGTERM); };
  dmsim::StartConsole(std::move(console));

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  done = true;
  dmsim::StopConsole();
  greeter.request_stop();
  greeter.join();
  dm.Stop();
  Print("dm-sim: stopped");
  std::fflush(stdout);
  _exit(0);
}
