/*
 * Compiles template text into tokens and builds frames from them. ParseTemplate splits the text at
 * blanks and passes each piece to ParseField, if it opens with a brace, or to ParseHexByte.
 * BuildFrame goes over the tokens twice, first adding up sizes and then appending bytes. The two
 * passes must agree, because a length field is written from the total before the bytes after it
 * exist. Checksums cover what has been appended so far, so their place in the template matters.
 */
#include "frame.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace devsim {

namespace {

// A decimal number that is the whole of `text`.
bool Number(const std::string& text, int& out) {
  // from_chars stops at the first character that does not fit, so "2x" is caught by the end check
  // and an overflow by `ec`. A minus sign is accepted, hence the callers' range checks.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The highest of the `size` bytes goes first and anything above them is dropped: 0x1234 gives 12
// 34 in two bytes and 34 in one. `size` must not exceed 8, or the shift would reach the width of
// `v`.
void PutBE(std::vector<uint8_t>& out, uint64_t v, int size) {
  for (int k = size - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
}

bool ParseField(const std::string& body, bool request, Token& t, std::string& why) {
  std::vector<std::string> parts;
  // "req:2:4" becomes "req", "2", "4". An empty body still gives one empty part, so parts[0]
  // exists.
  for (size_t start = 0;;) {
    const size_t colon = body.find(':', start);
    parts.push_back(body.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string& name = parts[0];
  if (name == "req") {
    if (!request) {
      why = "{req} copies a request: only in a responder's answers";
      return false;
    }
    t.kind = Token::Req;
    // Stays -1, to the end of the request, unless a count is given. Offsets are not checked
    // against a length here, since no request is known yet; BuildFrame clamps them.
    t.size = -1;
    if (parts.size() > 3 || (parts.size() >= 2 && (!Number(parts[1], t.offset) || t.offset < 0)) ||
        (parts.size() == 3 && (!Number(parts[2], t.size) || t.size < 1))) {
      why = "expected {req}, {req:OFFSET} or {req:OFFSET:COUNT}";
      return false;
    }
    return true;
  }
  if (name == "crc16" || name == "sum8") {
    if (parts.size() != 1) {
      why = "{" + name + "} takes no size";
      return false;
    }
    t.kind = name == "crc16" ? Token::Crc16 : Token::Sum8;
    // Has to equal the number of bytes BuildFrame appends for the kind, as the frame's total is
    // summed from it.
    t.size = name == "crc16" ? 2 : 1;
    return true;
  }
  static constexpr std::pair<std::string_view, Token::Kind> kSized[] = {
      {"id", Token::Id},     {"idtext", Token::IdText}, {"counter", Token::Counter},
      {"rand", Token::Rand}, {"len", Token::Len},       {"ms", Token::Millis}};
  const auto* kind = std::find_if(std::begin(kSized), std::end(kSized),
                                  [&](const auto& k) { return k.first == name; });
  if (kind == std::end(kSized)) {
    why = "unknown field {" + name + "}";
    return false;
  }
  t.kind = kind->second;
  // A field without a size takes one byte, so {id} equals {id:1}.
  t.size = 1;
  if (parts.size() > 2 ||
      (parts.size() == 2 && (!Number(parts[1], t.size) || t.size < 1 || t.size > 8))) {
    why = "the size of {" + name + ":N} is a number from 1 to 8";
    return false;
  }
  return true;
}

}  // namespace

// Tokens are appended to `out`, and those before a mistake stay there. `why` must come in empty,
// as its being empty is what tells an unclosed brace from an error of ParseField. A blank inside
// braces splits the field, so "{id: 2}" is reported as unclosed "{id:".
bool ParseTemplate(const std::string& text, bool request, Template& out, std::string& why) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    size_t j = text.find_first_of(" \t", i);
    if (j == std::string::npos) j = text.size();
    const std::string tok = text.substr(i, j - i);
    i = j;
    Token t{};
    if (tok.front() == '{') {
      if (tok.back() != '}' || !ParseField(tok.substr(1, tok.size() - 2), request, t, why)) {
        if (why.empty()) why = "unclosed field " + tok;
        why = tok + ": " + why;
        return false;
      }
    } else if (!ParseHexByte(tok, t.value)) {
      why = tok + ": not a hex byte or a {field}";
      return false;
    }
    out.push_back(t);
  }
  return true;
}

bool ParseHexByte(const std::string& tok, uint8_t& out) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v, 16);
  // Two digits at most keep the value within a byte. An empty token fails through `ec`, and a "0x"
  // prefix is not understood by from_chars.
  if (tok.size() > 2 || ec != std::errc() || end != tok.data() + tok.size()) return false;
  out = uint8_t(v);
  return true;
}

// Works bit by bit from the lowest, hence the right shifts. With no bytes the result is the start
// value, 0xFFFF.
uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

std::vector<uint8_t> BuildFrame(const Template& tpl, const FrameInputs& in) {
  // The bytes a request field copies: what of its range the request has.
  const auto copied = [&](const Token& t) {
    // Both ends are clamped, as subspan requires: offset 4 and count 4 on a 6-byte request copy 2
    // bytes, and an offset past the end copies none.
    const size_t from = std::min(size_t(t.offset), in.request.size());
    const size_t n =
        t.size < 0 ? in.request.size() - from : std::min(size_t(t.size), in.request.size() - from);
    return in.request.subspan(from, n);
  };
  size_t total = 0;
  // "AA 55 {len:1} {id:2} {crc16}" sums to 1 + 1 + 1 + 2 + 2 = 7, so its length field counts
  // itself and the checksum.
  for (const auto& t : tpl) total += t.kind == Token::Req ? copied(t).size() : size_t(t.size);
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& t : tpl) {
    switch (t.kind) {
      case Token::Byte:
        out.push_back(t.value);
        break;
      case Token::Id:
        PutBE(out, in.id, t.size);
        break;
      case Token::IdText: {
        // Devices that name themselves in text: the number in decimal digits, zero-padded.
        char digits[24];
        // The width only pads, so longer numbers print in full and the insert below keeps the last
        // digits: with size 3, 7 gives "007" and 12345 gives "345". A 64-bit number has at most 20
        // digits, which fits the buffer.
        std::snprintf(digits, sizeof digits, "%0*llu", t.size,
                      static_cast<unsigned long long>(in.id));
        const size_t n = std::strlen(digits);
        out.insert(out.end(), digits + (n - size_t(t.size)), digits + n);
        break;
      }
      case Token::Counter:
        PutBE(out, in.counter, t.size);
        break;
      case Token::Rand:
        // Each field draws a fresh 64-bit value and keeps its low bytes; without a generator the
        // bytes are zero.
        PutBE(out, in.rng ? (*in.rng)() : 0, t.size);
        break;
      case Token::Len:
        PutBE(out, total, t.size);
        break;
      case Token::Millis: {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        PutBE(out, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
              t.size);
        break;
      }
      case Token::Crc16: {
        // Taken before either of its own bytes is appended. The order is the reverse of PutBE:
        // 0x1234 goes out as 34 12.
        const uint16_t crc = Crc16(out.data(), out.size());
        out.push_back(uint8_t(crc & 0xFF));
        out.push_back(uint8_t(crc >> 8));
        break;
      }
      case Token::Sum8: {
        unsigned sum = 0;
        for (uint8_t b : out) sum += b;
        // The cast keeps the low byte: AA + 55 + 0B is 0x10A, sent as 0A.
        out.push_back(uint8_t(sum));
        break;
      }
      case Token::Req: {
        const auto bytes = copied(t);
        out.insert(out.end(), bytes.begin(), bytes.end());
        break;
      }
    }
  }
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    // Only bytes after the first get a leading blank; blank, two digits and the terminator fill
    // `b` exactly.
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace devsim
