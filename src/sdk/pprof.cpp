/*
 * Serves process diagnostics over HTTP: thread states, memory figures and the command line are
 * read from /proc on each request, and a CPU profile is taken with gperftools. StartPprof splits
 * the address and hands it to a detached thread, where Serve registers the handlers, binds and
 * then blocks in the listen loop. Since nothing joins that thread, a bind failure shows only in
 * the log. A mutex shared by the requests admits one profile at a time.
 */
#include "sdk/pprof.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gperftools/profiler.h>
#include <httplib.h>

#include "log/log.h"

namespace tsd::sdk {
namespace {

// A file that cannot be opened gives an empty string, not an error. The callers rely on this for
// threads that exit while being listed and for kernel files that may not exist.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// One line per thread: id, name and scheduler state, as the kernel reports them.
std::string Threads() {
  std::string out;
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = entry.path().filename();
    std::string name = ReadFile(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadFile(entry.path() / "stat");
    // The state letter follows the parenthesised name, which may itself hold spaces.
    std::string state = "?";
    // For "42 (io worker) S 1" the last closing parenthesis is at index 13 and the state letter at
    // 15. Searching from the end also copes with parentheses inside the name. An unreadable stat
    // keeps the question mark.
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size())
      state = stat.substr(p + 2, 1);
    out += tid + "\t" + state + "\t" + name + "\n";
    ++count;
  }
  return "threads: " + std::to_string(count) + "\n" + out;
}

// Memory figures of the process from the kernel.
std::string Memory() {
  std::string out;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads"))
      out += line + "\n";
  }
  const std::string rollup = ReadFile("/proc/self/smaps_rollup");
  if (!rollup.empty()) out += "\n" + rollup;
  return out;
}

std::string CommandLine() {
  // Arguments separated by NUL bytes, as the kernel keeps them.
  std::string cmd = ReadFile("/proc/self/cmdline");
  // Only the final NUL goes; those between arguments stay, because they are the separators the
  // index page promises.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  return cmd;
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Diagnostics of this process:</p>\n<ul>\n"
    "<li><a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL bytes</li>\n"
    "<li><a href=\"threads\">threads</a>: every thread with its id, state and name</li>\n"
    "<li><a href=\"memory\">memory</a>: memory figures from the kernel</li>\n"
    "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile over ?seconds= (default 30), "
    "gperftools format, read it with google-pprof and the binary</li>\n"
    "</ul></body></html>\n";

std::mutex profile_mu;  // one CPU profile at a time

void Serve(const std::string& address, const std::string& host, int port) {
  httplib::Server svr;
  // Not the library's default options: they include SO_REUSEPORT, with which a port already in use
  // is bound again without an error.
  svr.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR lets a restarted process bind while old connections are still in TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  svr.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CommandLine(), "text/plain; charset=utf-8");
  });
  svr.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Threads(), "text/plain; charset=utf-8");
  });
  svr.Get("/debug/pprof/memory", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Memory(), "text/plain; charset=utf-8");
  });
  svr.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) {
      const std::string s = req.get_param_value("seconds");
      int v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be a number from 1 to 3600: "30s" stops at the s and is refused, as
      // are 0 and an empty value.
      if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0 || v > 3600) {
        res.status = 400;
        res.set_content("bad seconds\n", "text/plain");
        return;
      }
      seconds = v;
    }
    // try_to_lock answers a second request at once with 409 instead of queueing it for up to an
    // hour. The lock is held until the file is removed, which matters because the file name is the
    // same for every profile of this process.
    std::unique_lock lock(profile_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("a CPU profile is already being taken\n", "text/plain");
      return;
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tcp-server-driver-cpu-" + std::to_string(getpid()) + ".prof"))
                                 .string();
    if (!ProfilerStart(path.c_str())) {
      res.status = 500;
      res.set_content("could not start the CPU profiler\n", "text/plain");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Stopping writes the remaining samples to the file, so it must come before the read.
    ProfilerStop();
    res.set_content(ReadFile(path), "application/octet-stream");
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });

  const auto logger = log::WithContext(Context::Background());
  logger.Infof("pprof启动: 地址={}", address);
  if (port < 0) {
    logger.Errorf("pprof启动: 地址={}. listen tcp {}: invalid port", address, address);
    return;
  }
  if (!svr.bind_to_port(host.empty() ? "0.0.0.0" : host, port)) {
    logger.Errorf("pprof启动: 地址={}. listen tcp {}: bind: {}", address, address, std::strerror(errno));
    return;
  }
  if (!svr.listen_after_bind()) logger.Errorf("pprof启动: 地址={}. server stopped", address);
}

}  // namespace

void StartPprof(const std::string& address) {
  // Split host and port back out of the address; an IPv6 host comes in brackets.
  std::string host, port_text;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    host = address.substr(1, close - 1);
    // Adding 2 skips the bracket and the colon: "[::1]:8080" gives host ::1 and port text 8080.
    if (close + 1 < address.size()) port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    host = address.substr(0, colon);
    port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  }
  int port = -1;
  if (!port_text.empty()) {
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Trailing characters, overflow and ports above 65535 all become -1, which Serve logs as
    // invalid.
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port > 65535)
      port = -1;
  } else {
    port = 0;  // like listening on ":": any free port
  }
  // The thread gets its own copies of the strings, so the caller's address need not outlive this
  // call.
  std::thread(Serve, address, host, port).detach();
}

}  // namespace tsd::sdk
