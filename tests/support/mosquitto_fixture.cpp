#include "mosquitto_fixture.h"

#include <fstream>
#include <thread>

namespace tsd::testsupport {

std::unique_ptr<MosquittoBroker> MosquittoBroker::Start(std::string* why) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  if (b->dir_.path().empty()) {
    if (why) *why = "cannot create a temporary directory";
    return nullptr;
  }
  b->port_ = FreeLoopbackPort();
  {
    std::ofstream conf(b->dir_.path() + "/mosquitto.conf");
    conf << "listener " << b->port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n";
  }
  if (!b->Launch(why)) return nullptr;
  return b;
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Launch(std::string* why) {
  const std::string log = dir_.path() + "/mosquitto.log";
  if (!process_.Start({"/usr/sbin/mosquitto", "-c", dir_.path() + "/mosquitto.conf"}, {}, log)) {
    if (why) *why = "cannot start mosquitto";
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    if (PortAccepts(port_)) return true;
    if (!process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (why) *why = "mosquitto did not come up: " + TailOfFile(log);
  process_.Stop();
  return false;
}

void MosquittoBroker::Stop() { process_.Stop(); }

bool MosquittoBroker::Restart(std::string* why) {
  Stop();
  return Launch(why);
}

}  // namespace tsd::testsupport
