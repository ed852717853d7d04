// A RabbitMQ node from the Debian package, private to one test suite: its own node name, AMQP,
// distribution and epmd ports on loopback, and its data, logs and plugin files in a temporary
// directory owned by the rabbitmq user (the server drops to that user when started as root).
// Starting takes from a few seconds to about a minute on a busy machine; share one node per suite.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker_process.h"

namespace tsd::testsupport {

class RabbitMQBroker {
 public:
  // An SSL listener (amqps) beside the plain one. The files are copied into the node's directory,
  // where the rabbitmq user can read them.
  struct TlsListener {
    std::string cert;  // the broker's certificate and key (PEM files)
    std::string key;
    std::string ca;  // the authority client certificates must come from
  };

  // Starts a node and waits until it accepts AMQP connections; nullptr (with `why`) otherwise.
  // With `tls` the node also listens for amqps on tls_port(): it asks clients for a certificate
  // and checks one that is given, but lets clients without one in.
  static std::unique_ptr<RabbitMQBroker> Start(std::string* why = nullptr,
                                               const TlsListener* tls = nullptr);
  // Stops the node with rabbitmqctl, then its epmd, then anything left of the process group.
  ~RabbitMQBroker();

  // Stops the node and starts it again on the same ports with the same data (a broker restart
  // as clients see it: connections drop, the port refuses for a while, then accepts again).
  bool Restart(std::string* why = nullptr);
  // Runs rabbitmqctl against this node with `args`; its exit status. `output`, when given,
  // receives what it printed.
  int Ctl(const std::vector<std::string>& args, std::string* output = nullptr);

  // The heartbeat interval the node offers. A client agrees to the lower of its own and this one,
  // so a test that sits idle for two intervals waits for seconds, not for the tens of seconds the
  // broker's default or the driver's own interval would take.
  static constexpr int kHeartbeatSeconds = 4;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string host() const { return "127.0.0.1"; }
  // The default account of a fresh node; it may log in from loopback only.
  std::string user() const { return "guest"; }
  std::string password() const { return "guest"; }

 private:
  RabbitMQBroker() : dir_("tsd-rabbitmq-") {}
  bool Launch(std::string* why);
  void StopNode();

  TempDir dir_;
  std::string node_;
  int port_ = -1;
  int tls_port_ = -1;
  int epmd_port_ = -1;
  int dist_port_ = -1;
  ChildProcess process_;
};

}  // namespace tsd::testsupport
