// Frame templates: the bytes devsim sends, as hex bytes and fields filled in per frame.
//
//   {id:N}       connection number (from --first-id, counting up), N bytes big-endian
//   {idtext:N}   the same number as N ASCII decimal digits, zero-padded (its last N digits)
//   {counter:N}  frames sent on this connection so far (answers, in a responder's answer)
//   {rand:N}     random value, N bytes
//   {len:N}      length of the whole frame in bytes, N bytes big-endian
//   {ms:N}       the wall-clock time the frame was built, milliseconds since the Unix epoch
//   {crc16}      Modbus CRC-16 of the bytes before it, low byte first
//   {sum8}       sum of the bytes before it, modulo 256
//
// An answer of the responder may also copy the request it answers:
//   {req}        the whole request
//   {req:O}      the request from byte O (counting from 0) to its end
//   {req:O:N}    N bytes of the request from byte O
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace devsim {

struct Token {
  enum Kind { Byte, Id, IdText, Counter, Rand, Len, Crc16, Sum8, Millis, Req } kind = Byte;
  int size = 1;    // bytes; for Req, -1: to the end of the request
  int offset = 0;  // Req only
  uint8_t value = 0;
};

using Template = std::vector<Token>;

// Parses a template; on a mistake returns false with `why` naming the token. Request fields are
// accepted only where `request` is true (a responder's answers).
bool ParseTemplate(const std::string& text, bool request, Template& out, std::string& why);

// One or two hex digits ("0a", "F").
bool ParseHexByte(const std::string& tok, uint8_t& out);

uint16_t Crc16(const uint8_t* p, size_t n);

struct FrameInputs {
  uint64_t id = 0;
  uint64_t counter = 0;
  std::mt19937_64* rng = nullptr;
  std::span<const uint8_t> request;  // what a responder's answer answers
};

std::vector<uint8_t> BuildFrame(const Template& tpl, const FrameInputs& in);

// "AA 55 0B" for a byte list.
std::string Hex(const uint8_t* p, size_t n);

}  // namespace devsim
