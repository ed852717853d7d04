// The socket side's reader on its own thread: it takes waiting bytes with TryRead and, when there
// are none, waits with WaitReadable, while the strand writes to the same socket and the connection
// may be closed at any moment. No script engine here, so ThreadSanitizer runs these too.
#include "driver/tcp_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "driver/engine.h"

namespace tsd::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asio = boost::asio;

struct Pair {
  asio::ip::tcp::socket peer;
  std::shared_ptr<TcpConnection> conn;
};

Pair Connect(const std::shared_ptr<Engine>& engine, asio::ip::tcp::acceptor& acceptor) {
  asio::ip::tcp::socket peer(engine->io());
  peer.connect(acceptor.local_endpoint());
  auto conn = TcpConnection::New(engine, acceptor.accept(), {}, "peer");
  return {std::move(peer), std::move(conn)};
}

// What a reader thread does: read what is there, otherwise wait until the socket has something.
// Fails the test if a wait is never answered (a wake-up lost between TryRead finding nothing and
// the wait starting).
struct Reader {
  explicit Reader(std::shared_ptr<TcpConnection> c) : conn(std::move(c)) {}
  std::shared_ptr<TcpConnection> conn;
  std::string got;
  std::optional<TcpConnection::ReadOutcome> last;  // the end: eof or an error
  bool closedBeforeWait = false;
  bool lostWakeup = false;

  void Run() {
    std::array<uint8_t, 97> buf{};  // odd size: reads end in the middle of the peer's chunks
    for (;;) {
      if (auto r = conn->TryRead(buf)) {
        if (r->n > 0) got.append(buf.begin(), buf.begin() + r->n);
        if (r->eof || r->err) {
          last = std::move(r);
          return;
        }
        continue;
      }
      std::mutex mu;
      std::condition_variable cv;
      bool ready = false;
      if (!conn->WaitReadable([&](const boost::system::error_code&) {
            std::lock_guard lock(mu);
            ready = true;
            cv.notify_one();
          })) {
        closedBeforeWait = true;
        last = conn->TryRead(buf);
        return;
      }
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return ready; })) {
        lostWakeup = true;
        // The callback still refers to this frame: the close below answers it before we leave.
        conn->Close();
        cv.wait(lock, [&] { return ready; });
        return;
      }
    }
  }
};

// Bytes that arrive in bursts and in trickles reach the reader whole and in order while the strand
// writes to the device on other threads at the same time.
TEST(TcpConnectionReader, WaitsFromItsOwnThreadBesideWritesAndLosesNothing) {
  auto engine = Engine::New(EngineOptions::Defaults());
  engine->Start();
  asio::ip::tcp::acceptor acceptor(engine->io(), {asio::ip::address_v4::loopback(), 0});
  auto [peer, conn] = Connect(engine, acceptor);

  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += "frame-" + std::to_string(i) + ";";
  constexpr int kWrites = 2000;
  const std::string reply = "0123456789abcdef";

  Reader reader(conn);
  std::thread readerThread([&] { reader.Run(); });
  std::atomic<int> refused{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (!conn->Write(std::vector<uint8_t>(reply.begin(), reply.end()))) ++refused;
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::string echoed;
  std::thread drain([&] {
    // The device reads what the driver writes, or the write queue would fill.
    std::array<char, 4096> in{};
    boost::system::error_code ec;
    while (echoed.size() < kWrites * reply.size()) {
      const size_t n = peer.read_some(asio::buffer(in), ec);
      if (ec) return;
      echoed.append(in.data(), n);
    }
  });
  // Bursts of several frames, then single frames with pauses, so that the reader both finds bytes
  // waiting and has to wait for them.
  for (size_t at = 0, k = 0; at < sent.size(); ++k) {
    const size_t n = std::min(sent.size() - at, k % 3 == 0 ? size_t(700) : size_t(13));
    asio::write(peer, asio::buffer(sent.data() + at, n));
    at += n;
    if (k % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  drain.join();
  peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  readerThread.join();

  EXPECT_FALSE(reader.lostWakeup);
  EXPECT_EQ(reader.got, sent);
  ASSERT_TRUE(reader.last.has_value());
  EXPECT_TRUE(reader.last->eof);
  EXPECT_FALSE(reader.last->err);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(echoed.size(), kWrites * reply.size());
  conn->Close();
  engine->Stop();
}

// A close while the reader waits answers the wait, and the reader then learns that the connection
// is closed; a wait asked for after the close is refused at once. Repeated, because the close and
// the wait's start race each other.
TEST(TcpConnectionReader, CloseEndsAWaitingOrStartingReader) {
  auto engine = Engine::New(EngineOptions::Defaults());
  engine->Start();
  asio::ip::tcp::acceptor acceptor(engine->io(), {asio::ip::address_v4::loopback(), 0});
  for (int i = 0; i < 200; ++i) {
    auto [peer, conn] = Connect(engine, acceptor);
    Reader reader(conn);
    std::thread readerThread([&] { reader.Run(); });
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
    conn->Close();
    readerThread.join();
    ASSERT_FALSE(reader.lostWakeup) << "round " << i;
    ASSERT_TRUE(reader.last.has_value()) << "round " << i;
    ASSERT_TRUE(reader.last->err.has_value()) << "round " << i;
    EXPECT_THAT(reader.last->err->Text(), HasSubstr("use of closed network connection"));
    EXPECT_FALSE(conn->WaitReadable([](const boost::system::error_code&) { ADD_FAILURE() << "called"; }));
  }
  engine->Stop();
}

}  // namespace
}  // namespace tsd::driver
