// The responder: answers what the driver sends by rules, one per line of a rules file,
//
//   REQUEST => ANSWER        # comment
//
// REQUEST is a pattern matched at the start of what the driver has sent and not yet been
// answered: hex bytes, `??` for any byte, and at most one `{rest:N}`, an N-byte (1 to 4)
// big-endian count of the bytes that follow it, for requests whose length is in a header (the
// pattern's tokens after it match the first of those bytes). ANSWER is a frame template (see
// frame.h) that may copy the request with {req}, {req:O} and {req:O:N}; an empty answer takes the
// request and sends nothing.
//
// The first rule that the bytes do not contradict decides: when it matches, its answer goes out
// and the request is consumed; when it needs more bytes, the responder waits for them. Bytes that
// no rule can match are dropped one at a time and reported together. Rules with the same
// pattern take turns, so that a device can answer the same poll with changing values or with an
// exception every other time. {counter} counts the connection's answers.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "frame.h"

namespace devsim {

struct Rule {
  struct Item {
    enum Kind { Byte, Any, Rest } kind = Byte;
    uint8_t value = 0;  // Byte
    int size = 0;       // Rest: bytes of the count
  };
  int line = 0;
  std::vector<Item> request;
  Template answer;
  size_t group = 0;  // index of the first rule with the same pattern
};

// The rules of a rules file's text; on a mistake returns false with `why` naming the line.
bool ParseRules(const std::string& text, std::vector<Rule>& out, std::string& why);

// What one connection's responder did with the bytes it was given.
struct Exchange {
  enum Kind { Answer, Unmatched } kind = Answer;
  std::vector<uint8_t> request;  // the request, or the bytes no rule matched
  std::vector<uint8_t> answer;
  int line = 0;  // the rule that answered
};

class Responder {
 public:
  explicit Responder(const std::vector<Rule>* rules) : rules_(rules) {}

  // Adds what the driver sent and answers every complete request in it.
  std::vector<Exchange> Take(std::span<const uint8_t> bytes, uint64_t id, std::mt19937_64& rng);

  // Forgets a half-received request and the turns, as a device does when its connection ends.
  void Reset();

 private:
  const std::vector<Rule>* rules_;
  std::vector<uint8_t> pending_;
  std::vector<size_t> turns_;  // per group
  uint64_t answers_ = 0;
};

}  // namespace devsim
