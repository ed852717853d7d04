/*
 * Runs an etcd process for each object and talks to it through short-lived etcdctl processes.
 * Start picks the ports and calls Launch, which starts the server and polls until it is healthy;
 * Restart stops the process and calls Launch again with the same ports and data directory. Put,
 * Delete and DeletePrefix go through Ctl, which blocks until etcdctl ends or its time is up.
 */
#include "etcd_fixture.h"

#include <thread>

namespace tsd::testsupport {

std::unique_ptr<EtcdServer> EtcdServer::Start(std::string* why, const EtcdTls* tls) {
  std::unique_ptr<EtcdServer> s(new EtcdServer());
  if (tls) s->tls_ = *tls;
  if (s->dir_.path().empty()) {
    if (why) *why = "cannot create a temporary directory";
    return nullptr;
  }
  s->client_port_ = FreeLoopbackPort();
  // The first port was released again after its probe, so the second probe may return the same
  // number.
  do {
    s->peer_port_ = FreeLoopbackPort();
  } while (s->peer_port_ == s->client_port_);
  if (!s->Launch(why)) return nullptr;
  return s;
}

bool EtcdServer::Launch(std::string* why) {
  const std::string client = url();
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  const std::string log = dir_.path() + "/etcd.log";
  // clang-format off
  std::vector<std::string> argv{"/usr/bin/etcd", "--name", "tsd-test", "--data-dir",
                                dir_.path() + "/data", "--listen-client-urls", client,
                                "--advertise-client-urls", client, "--listen-peer-urls", peer,
                                "--initial-advertise-peer-urls", peer, "--initial-cluster",
                                "tsd-test=" + peer};
  // clang-format on
  if (tls_) {
    argv.insert(argv.end(), {"--cert-file", tls_->certFile, "--key-file", tls_->keyFile});
    if (tls_->clientCertAuth) {
      argv.insert(argv.end(), {"--trusted-ca-file", tls_->caFile, "--client-cert-auth"});
    }
  }
  if (!process_.Start(argv, {}, log)) {
    if (why) *why = "cannot start etcd";
    return false;
  }
  // The sleeps add up to 15 s (300 times 50 ms); the time spent in the health checks comes on top.
  for (int i = 0; i < 300; ++i) {
    // The plain connect comes first, so etcdctl is not started while nothing listens yet.
    if (PortAccepts(client_port_) && Ctl({"endpoint", "health"}) == 0) return true;
    if (!process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log is opened for appending, so after a Restart this tail may also hold lines of the
  // earlier run.
  if (why) *why = "etcd did not come up: " + TailOfFile(log);
  process_.Stop();
  return false;
}

bool EtcdServer::Restart(std::string* why) {
  process_.Stop();
  return Launch(why);
}

// The process must be gone before dir_ deletes the data directory, which happens after this body.
EtcdServer::~EtcdServer() { Stop(); }

int EtcdServer::Ctl(const std::vector<std::string>& args, const std::string& user) {
  std::vector<std::string> argv{"/usr/bin/etcdctl", "--endpoints=" + url(), "--dial-timeout=2s",
                                "--command-timeout=5s"};
  if (tls_) {
    argv.push_back("--cacert=" + tls_->caFile);
    if (tls_->clientCertAuth) {
      argv.insert(argv.end(), {"--cert=" + tls_->certFile, "--key=" + tls_->keyFile});
    }
  }
  if (!user.empty()) argv.push_back("--user=" + user);
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit of 10 s lies above etcdctl's own 5 s command timeout, so etcdctl can normally report
  // its failure itself; -1 means it could not be started, was ended by a signal or overran.
  return RunCommand(argv, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(10));
}

bool EtcdServer::Put(const std::string& key, const std::string& value) {
  // The "--" ends the options, so a key or value that begins with a dash is still taken as data.
  return Ctl({"put", "--", key, value}) == 0;
}

bool EtcdServer::Delete(const std::string& key) { return Ctl({"del", "--", key}) == 0; }

bool EtcdServer::DeletePrefix(const std::string& prefix) {
  return Ctl({"del", "--prefix", "--", prefix}) == 0;
}

void EtcdServer::Stop() { process_.Stop(); }

}  // namespace tsd::testsupport
