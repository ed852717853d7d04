// Per-read timings, for finding where a slow message spent its time: waiting for its group's
// lane, running the split and parse scripts (a garbage collection of the group's heap lands
// here), or publishing. Off unless the environment variable TSD_READ_TRACE names a file; then
// every read that cut at least one packet appends one line to it:
//
//   <read µs> <start µs> <scripts done µs> <published µs> <packets> <group>
//
// Times are wall-clock microseconds since the Unix epoch (comparable with a subscriber's arrival
// times): when the bytes were taken from the socket, when the lane began the read, when its
// packets were cut and parsed, when their points were handed to the transport. <group> tells the
// connections that share an engine group (and a lane) apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsd::driver::readtrace {

bool Enabled();
int64_t NowUs();
void Record(int64_t read, int64_t start, int64_t scripts, int64_t published, size_t packets, const void* group);

}  // namespace tsd::driver::readtrace
