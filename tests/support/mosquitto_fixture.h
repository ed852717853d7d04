// A mosquitto broker on a free loopback port, started from the Debian package for one test or
// suite and stopped (by process id) when the object goes.
#pragma once

#include <memory>
#include <string>

#include "broker_process.h"

namespace tsd::testsupport {

class MosquittoBroker {
 public:
  // Starts a broker and waits until it accepts connections; nullptr (with `why`) when it cannot.
  static std::unique_ptr<MosquittoBroker> Start(std::string* why = nullptr);
  ~MosquittoBroker();

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }

  // Stops the broker (clients see the connection drop) and starts it again on the same port.
  void Stop();
  bool Restart(std::string* why = nullptr);

 private:
  MosquittoBroker() : dir_("tsd-mosquitto-") {}
  bool Launch(std::string* why);

  TempDir dir_;
  int port_ = -1;
  ChildProcess process_;
};

}  // namespace tsd::testsupport
