/*
 * Runs a private RabbitMQ node for tests. Start prepares the directories, configuration and
 * optional TLS files, hands the tree to the server's user, and only then picks the node name and
 * the remaining ports and launches. Launch takes its whole environment from these stored values,
 * so a restart comes back with the same name, ports and data. Control commands reach the node
 * through its own epmd, which outlives a restart and is killed by the destructor.
 */
#include "rabbitmq_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace tsd::testsupport {
namespace {

constexpr const char* kServer = "/usr/sbin/rabbitmq-server";
constexpr const char* kCtl = "/usr/sbin/rabbitmqctl";

// Hands the directory tree to the rabbitmq user, which the server runs as.
bool GiveToRabbitmq(const std::string& dir) {
  // Only root may give files away, and only a server started by root switches to another user.
  if (::geteuid() != 0) return true;  // not root: the server runs as us
  const passwd* pw = ::getpwnam("rabbitmq");
  if (!pw) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  }
  return ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) == 0 && ::chmod(dir.c_str(), 0755) == 0;
}

}  // namespace

std::unique_ptr<RabbitMQBroker> RabbitMQBroker::Start(std::string* why, const TlsListener* tls) {
  auto fail = [why](std::string w) -> std::unique_ptr<RabbitMQBroker> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  if (::access(kServer, X_OK) != 0) return fail("rabbitmq-server is not installed");
  std::unique_ptr<RabbitMQBroker> b(new RabbitMQBroker());
  const std::string& d = b->dir_.path();
  if (d.empty()) return fail("cannot create a temporary directory");
  std::filesystem::create_directories(d + "/mnesia");
  std::filesystem::create_directories(d + "/log");
  std::filesystem::create_directories(d + "/plugins");
  // An Erlang term for an empty list, so the node enables no plugins.
  std::ofstream(d + "/enabled_plugins") << "[].\n";
  {
    std::ofstream conf(d + "/rabbitmq.conf");
    conf << "heartbeat = " << kHeartbeatSeconds << "\n";
    if (tls) {
      std::filesystem::create_directories(d + "/tls");
      std::error_code ec;
      for (const auto& [from, to] :
           {std::pair{tls->cert, "server.pem"}, std::pair{tls->key, "server.key"},
            std::pair{tls->ca, "ca.pem"}}) {
        std::filesystem::copy_file(from, d + "/tls/" + to,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        // A failure up to here leaves node_ empty, which lets the destructor skip stopping a node
        // that was never launched.
        if (ec) return fail("cannot copy " + from + ": " + ec.message());
      }
      b->tls_port_ = FreeLoopbackPort();
      conf << "listeners.ssl.default = 127.0.0.1:" << b->tls_port_ << "\n"
           << "ssl_options.certfile = " << d << "/tls/server.pem\n"
           << "ssl_options.keyfile = " << d << "/tls/server.key\n"
           << "ssl_options.cacertfile = " << d << "/tls/ca.pem\n"
           << "ssl_options.verify = verify_peer\n"
           << "ssl_options.fail_if_no_peer_cert = false\n";
    }
  }
  // Has to follow the last file written above, since a file added later would still belong to
  // root.
  if (!GiveToRabbitmq(d)) return fail("cannot hand " + d + " to the rabbitmq user");

  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter separates nodes within
  // one: process 4321 names its first node tsdtest4321n0@localhost and its second
  // tsdtest4321n1@localhost.
  b->node_ =
      "tsdtest" + std::to_string(::getpid()) + "n" + std::to_string(counter++) + "@localhost";
  b->port_ = FreeLoopbackPort();
  b->dist_port_ = FreeLoopbackPort();
  b->epmd_port_ = FreeLoopbackPort();
  std::string w;
  if (!b->Launch(&w)) return fail(w);
  return b;
}

bool RabbitMQBroker::Launch(std::string* why) {
  const std::string& d = dir_.path();
  const std::map<std::string, std::string> env = {
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
      {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
      {"RABBITMQ_LOG_BASE", d + "/log"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
      {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq.conf"},
      {"RABBITMQ_FEATURE_FLAGS_FILE", d + "/feature_flags"},
      {"RABBITMQ_PLUGINS_EXPAND_DIR", d + "/plugins"},
      // An epmd of our own, so parallel nodes and other users of the default one do not meet.
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
  };
  const std::string out = d + "/server.out";
  if (!process_.Start({kServer}, env, out)) {
    if (why) *why = "cannot start rabbitmq-server";
    return false;
  }
  // Boot is slow on a loaded machine (half a minute is common with two busy cores).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < end) {
    // tls_port_ stays -1 without TLS, and then the plain port alone decides. With TLS both
    // listeners must answer.
    if (PortAccepts(port_) && (tls_port_ < 0 || PortAccepts(tls_port_))) return true;
    if (!process_.Running()) {
      if (why) {
        *why = "rabbitmq-server exited during start-up: " + TailOfFile(out) +
               TailOfFile(d + "/log/" + node_ + ".log");
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (why) *why = "rabbitmq-server did not accept connections within 180 s: " + TailOfFile(out);
  // On a timeout the process is left running; the destructor or the next Restart stops it.
  return false;
}

int RabbitMQBroker::Ctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{kCtl, "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir_.path() + "/ctl.out";
  // Clears the last command's text so that it cannot pass for this one's. The calls share this one
  // file, so they must not overlap on the same broker.
  std::filesystem::remove(out);
  // Without this port rabbitmqctl would ask the default epmd, which does not know the node.
  const int status = RunCommand(argv, {{"ERL_EPMD_PORT", std::to_string(epmd_port_)}},
                                std::chrono::seconds(90), out);
  if (output) *output = TailOfFile(out, 1 << 20);
  return status;
}

void RabbitMQBroker::StopNode() {
  // Asks for an orderly shutdown first. The status is ignored because process_.Stop below follows
  // in either case, after up to 30 s for the node to exit by itself.
  Ctl({"stop"});
  process_.WaitExit(std::chrono::seconds(30));
  process_.Stop();
}

bool RabbitMQBroker::Restart(std::string* why) {
  StopNode();
  return Launch(why);
}

RabbitMQBroker::~RabbitMQBroker() {
  if (node_.empty()) return;
  // The node has to go first: epmd refuses to be killed while a node is still registered with it.
  StopNode();
  // The node started this epmd as a daemon outside our process group.
  RunCommand({"/usr/bin/epmd", "-port", std::to_string(epmd_port_), "-kill"},
             {{"ERL_EPMD_PORT", std::to_string(epmd_port_)}}, std::chrono::seconds(10));
}

}  // namespace tsd::testsupport
