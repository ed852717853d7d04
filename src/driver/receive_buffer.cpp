/*
 * Keeps received bytes in one fixed array and cuts them into packets: the owner fills the space
 * behind the pending run, then CutPackets asks the split step again and again and moves the front
 * forward.
 */
#include "driver/receive_buffer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tsd::driver {

void ReceiveBuffer::Consume(size_t n) {
  start_ += std::min(n, end_ - start_);
  // An emptied run goes back to the front, which frees the whole buffer without a move.
  if (start_ == end_) start_ = end_ = 0;
}

std::span<uint8_t> ReceiveBuffer::ReadSpace() {
  if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
    // Spans taken from Pending() earlier no longer show the same bytes after this.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

CutOutcome CutPackets(ReceiveBuffer& buf, bool atEOF, const SplitFn& split, const PacketFn& onPacket,
                      const std::function<bool()>& pause) {
  CutOutcome out;
  while (!buf.Pending().empty() || atEOF) {
    const auto pending = buf.Pending();
    auto step = split(pending, atEOF);
    if (!step) {
      out.error = step.error();
      return out;
    }
    if (step->last) {
      out.finished = true;
      return out;
    }
    // Tested before the cast to size_t below, where -1 would become a huge count.
    if (step->advance < 0 || step->advance > int64_t(pending.size())) {
      out.error = Error(fmt::format("拆包结果无效: 消耗 {} 字节, 待处理数据 {} 字节", step->advance,
                                    pending.size()));
      return out;
    }
    // The packet is a view into the buffer: handled before the bytes it lies in can be reused.
    if (step->packet) onPacket(*step->packet);
    buf.Consume(size_t(step->advance));
    if (step->advance == 0 && !step->packet) {
      out.finished = atEOF;  // nothing more will ever arrive
      return out;
    }
    if (pause && pause()) {
      out.paused = true;
      return out;
    }
  }
  return out;
}

}  // namespace tsd::driver
