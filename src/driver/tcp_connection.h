// The socket side of one device connection: the descriptor on the engine's event loop, one read at
// a time into the caller's buffer, a bounded queue of writes drained while the socket takes them,
// and closing.
//
// Socket operations run on the connection's strand, so reads, writes and close never race; the one
// exception is the reader's wait for bytes (WaitReadable), which see.
// Writes never block their caller: Write queues the bytes (under the write lock) and returns; a
// queue already holding `writeQueueBytes` refuses more, and a device that reads nothing for
// `writeTimeout` while bytes wait is closed with a logged reason. A failed write closes the
// connection, which ends the reader; queued writes then fail with the close error.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tsd::driver {

class Engine;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  struct Options {
    size_t writeQueueBytes = 256 * 1024;
    std::chrono::milliseconds writeTimeout{60000};  // 0: none
  };
  using Socket = boost::asio::ip::tcp::socket;

  // Takes over an accepted socket (keep-alive and no-delay are set here). `addr` names the peer in
  // error texts.
  static std::shared_ptr<TcpConnection> New(std::shared_ptr<Engine> engine, Socket socket,
                                            Options options, std::string addr);
  ~TcpConnection();

  // Reads what the socket already holds, without waiting, on the caller's thread: the connection's
  // reader takes its bytes where it is instead of going through the event loop and back. Empty when
  // nothing is there yet (then WaitReadable waits for it); otherwise the count, the end of the
  // stream (eof, no error) or a read error; after Close the error "use of closed network
  // connection".
  struct ReadOutcome {
    size_t n = 0;
    bool eof = false;
    std::optional<Error> err;
  };
  std::optional<ReadOutcome> TryRead(std::span<uint8_t> into);
  // Starts waiting, from the caller's thread, until the socket has bytes, the end of the stream or
  // an error for TryRead, or is closed; then `ready` runs on a socket thread (with the wait's own
  // error, if any). A reader that found nothing with TryRead waits without a trip through the event
  // loop to start the wait: at a steady rate every read would otherwise wake a socket thread twice.
  // False, and no call, when the connection is already closed. One wait at a time.
  using ReadyFn = std::function<void(const boost::system::error_code& ec)>;
  bool WaitReadable(ReadyFn ready);

  // Queues bytes. "连接已断开" once the connection is closed; the full-queue error when the queue
  // already holds writeQueueBytes (a queue with nothing in it takes any size). `done`, if given,
  // runs once the bytes were written (count, no error) or could not be (error).
  using WriteDone = std::function<void(size_t written, std::optional<Error> err)>;
  Status Write(std::vector<uint8_t> bytes, WriteDone done = nullptr);

  // Closes the connection now: the reader's pending read ends and queued writes fail. False when it
  // was already closed (by Close, a failed write or the write timeout).
  bool Close();
  // The reader is done with the socket: the descriptor is released once the queued writes are out
  // (or have failed or timed out), so a reply to a device that half-closed still reaches it.
  void Finish();
  bool closed() const { return closed_.load(); }

 private:
  TcpConnection(std::shared_ptr<Engine> engine, Socket socket, Options options, std::string addr);
  // Strand only.
  void StartWrite();
  void OnWritten(const boost::system::error_code& ec, size_t n);
  void ArmWriteTimer();
  void CloseOnStrand(std::optional<Error> why);
  void FailQueued(const Error& err);  // caller holds writeMu_

  struct Pending {
    std::vector<uint8_t> bytes;
    WriteDone done;
  };

  std::shared_ptr<Engine> engine_;  // keeps the event loop alive as long as the socket
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  Socket socket_;
  boost::asio::steady_timer writeTimer_;
  Options options_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  // Taken by TryRead around its read, by WaitReadable around starting its wait and by the close
  // around releasing the descriptor, so that a reader on another thread never reads (or waits on)
  // a descriptor number that was closed and given to someone else.
  std::mutex fdMu_;
  bool fdReleased_ = false;  // guarded by fdMu_
  bool finishing_ = false;  // strand only: release the descriptor once the queue is empty
  bool released_ = false;   // strand only
  bool timerArmed_ = false;  // strand only

  // The write lock: guards the queue, what is being written and the counters.
  std::mutex writeMu_;
  std::deque<Pending> queue_;
  std::deque<Pending> inflight_;  // handed to the socket; the first may be partly written
  size_t inflightOffset_ = 0;     // bytes of inflight_.front() already written
  size_t queuedBytes_ = 0;        // queue_ and inflight_
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace tsd::driver
