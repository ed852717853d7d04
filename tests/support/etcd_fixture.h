// An etcd server from the Debian package on free loopback ports, in a temporary data directory,
// stopped (by process id) when the object goes. Keys are written with etcdctl.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "broker_process.h"

namespace tsd::testsupport {

// TLS on etcd's client port.
struct EtcdTls {
  std::string certFile;
  std::string keyFile;
  // The CA that signed certFile; etcdctl trusts it.
  std::string caFile;
  // Clients must present a certificate caFile signed (--trusted-ca-file, --client-cert-auth);
  // etcdctl presents certFile. etcd 3.4 asks every client for a certificate once it is given a
  // trusted CA at all, so without this the CA is not passed to the server.
  bool clientCertAuth = false;
};

class EtcdServer {
 public:
  // Starts etcd and waits until it answers; nullptr (with `why`) when it cannot. With `tls` the
  // client port speaks TLS only.
  static std::unique_ptr<EtcdServer> Start(std::string* why = nullptr,
                                           const EtcdTls* tls = nullptr);
  ~EtcdServer();

  // "127.0.0.1:<client port>"
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  // The client URL: "https://127.0.0.1:<port>" with TLS, else "http://...".
  std::string url() const { return (tls_ ? "https://" : "http://") + endpoint(); }
  // etcdctl against this server, as root with `user` ("name:password") when given; its status.
  int Ctl(const std::vector<std::string>& args, const std::string& user = "");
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

  TempDir dir_;
  std::optional<EtcdTls> tls_;
  int client_port_ = -1;
  int peer_port_ = -1;
  ChildProcess process_;
};

}  // namespace tsd::testsupport
