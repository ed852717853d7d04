// An etcd server from the Debian package on free loopback ports, in a temporary data directory,
// stopped (by process id) when the object goes. Keys are written with etcdctl.
#pragma once

#include <memory>
#include <string>

#include "broker_process.h"

namespace tsd::testsupport {

class EtcdServer {
 public:
  // Starts etcd and waits until it answers; nullptr (with `why`) when it cannot.
  static std::unique_ptr<EtcdServer> Start(std::string* why = nullptr);
  ~EtcdServer();

  // "127.0.0.1:<client port>"
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  int client_port() const { return client_port_; }

  bool Put(const std::string& key, const std::string& value);
  bool Delete(const std::string& key);
  // Deletes every key that begins with `prefix`.
  bool DeletePrefix(const std::string& prefix);
  // Ends the server (SIGTERM, as an operator's restart does). Start it again with Restart.
  void Stop();
  // Starts the server again on the same ports with the data it had; waits until it answers.
  bool Restart(std::string* why = nullptr);

 private:
  bool Launch(std::string* why);
  EtcdServer() : dir_("tsd-etcd-") {}
  int Ctl(const std::vector<std::string>& args);

  TempDir dir_;
  int client_port_ = -1;
  int peer_port_ = -1;
  ChildProcess process_;
};

}  // namespace tsd::testsupport
