// A mosquitto broker on a free loopback port, started from the Debian package for one test or
// suite and stopped (by process id) when the object goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_process.h"

namespace tsd::testsupport {

class MosquittoBroker {
 public:
  // A TLS listener beside the plain one.
  struct TlsListener {
    std::string cert;  // the broker's certificate and key (PEM files)
    std::string key;
    std::string ca;  // the authority client certificates must come from
    bool requireClientCert = false;
  };

  // Starts a broker and waits until it accepts connections; nullptr (with `why`) when it cannot.
  // `extra_config` lines are appended to the listener's two-line configuration.
  static std::unique_ptr<MosquittoBroker> Start(std::string* why = nullptr,
                                                const std::string& extra_config = "");
  // The same with a TLS listener on a port of its own (tls_port()) as well.
  static std::unique_ptr<MosquittoBroker> StartTls(const TlsListener& tls,
                                                   std::string* why = nullptr);
  ~MosquittoBroker();

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string host() const { return "127.0.0.1"; }

  // Stops the broker (clients see the connection drop) and starts it again on the same port.
  void Stop();
  bool Restart(std::string* why = nullptr);
  // Freezes the broker process (SIGSTOP): connections stay open but nothing is read or answered,
  // as with a broker stuck on its disk or swap. Resume lets it go on.
  void Pause();
  void Resume();

 private:
  MosquittoBroker() : dir_("tsd-mosquitto-") {}
  bool Launch(std::string* why);

  TempDir dir_;
  int port_ = -1;
  int tls_port_ = -1;
  ChildProcess process_;
};

// A TCP relay on a free loopback port in front of a broker: clients that connect through it can
// be cut off (their connections dropped and new ones refused, as in a network outage) while
// clients connected to the broker directly stay, so what was buffered during the outage can be
// watched arriving.
class BrokerGate {
 public:
  static std::unique_ptr<BrokerGate> Start(int target_port, std::string* why = nullptr);
  ~BrokerGate();
  BrokerGate(const BrokerGate&) = delete;
  BrokerGate& operator=(const BrokerGate&) = delete;

  int port() const { return port_; }
  // Drops every relayed connection and refuses new ones.
  void Cut();
  // Accepts and relays connections again, on the same port.
  bool Open();
  // Relays connections made from now on to another port (a different broker behind the same
  // address).
  void Retarget(int target_port);

 private:
  BrokerGate() = default;
  bool Listen();
  void AcceptLoop(int listener);
  void Relay(int from, int to);

  std::atomic<int> target_port_{-1};
  int port_ = -1;
  std::mutex mu_;
  int listener_ = -1;
  std::vector<int> socks_;  // relayed sockets of both sides, shut down by Cut
  std::vector<std::thread> threads_;
};

}  // namespace tsd::testsupport
