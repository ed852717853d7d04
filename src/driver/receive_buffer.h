// The receive side of a connection: one buffer of exactly maxBufferSize bytes for the life of the
// connection, holding the pending run (received, not yet consumed), and the loop that cuts that run
// into packets with the split step.
//
// Nothing here reads a socket: the owner reads into ReadSpace(), commits what arrived and runs
// CutPackets, so the same loop serves an event loop, a blocking reader or a replay of recorded
// bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace tsd::driver {

// What the split step tells the loop.
struct SplitStep {
  int64_t advance = 0;  // bytes consumed from the front
  // A packet to process, if any: a view into the pending bytes the step was given.
  std::optional<std::span<const uint8_t>> packet;
  bool last = false;  // end of stream reached and nothing more to cut
};

class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(size_t size) : buf_(size) {}

  size_t capacity() const { return buf_.size(); }
  std::span<const uint8_t> Pending() const { return {buf_.data() + start_, end_ - start_}; }
  // Drops n bytes (at most the pending count) from the front of the pending run.
  void Consume(size_t n);
  // Where the next read goes, right after the pending run. Moves the pending run to the front
  // first when some bytes were consumed and either the buffer is full or more than half of it lies
  // before the run. Empty when the pending run fills the whole buffer.
  std::span<uint8_t> ReadSpace();
  // n bytes arrived in the space ReadSpace() gave.
  void Commit(size_t n) { end_ += n; }

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

using SplitFn = std::function<Result<SplitStep>(std::span<const uint8_t> pending, bool atEOF)>;
using PacketFn = std::function<void(std::span<const uint8_t> packet)>;

struct CutOutcome {
  bool finished = false;       // the stream is over: nothing more will be cut
  std::optional<Error> error;  // the loop stopped on a bad step; the connection ends
  bool paused = false;         // `pause` asked to stop after a packet: call again to go on
};

// Calls `split` on the pending bytes while there are any (and once more at end of stream, even
// with none), consumes what each step says and hands every packet to `onPacket` before the next
// step. Stops when a step needs more data, at the end of the stream, or on an error: a failed step,
// or a count that is negative or beyond the pending bytes. `pause`, if given, is asked after every
// packet whether to stop there for now (the step is consumed; nothing is lost).
CutOutcome CutPackets(ReceiveBuffer& buf, bool atEOF, const SplitFn& split, const PacketFn& onPacket,
                      const std::function<bool()>& pause = nullptr);

}  // namespace tsd::driver
