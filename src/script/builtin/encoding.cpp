/*
 * Converts unsigned integers of 2, 4 and 8 bytes to and from bytes in either order, and publishes
 * the conversions as two script objects. Four templates do the byte work, and the exported
 * functions only fix their width. For scripts, AttachEndian picks the functions of one byte order
 * and wraps them in adapters with a common 64-bit signature. The templates do not check lengths,
 * so on the script path the decoding adapter does it before calling them. No state is kept between
 * calls.
 */
#include "script/builtin/encoding.h"

#include <string>

#include "script/builtin/args.h"
#include "script/value.h"

namespace tsd::script::builtin {

namespace {

// Shifts what it has up by a byte and adds the next one, so the first byte ends up highest: {0x12,
// 0x34} gives 0x12, then 0x1234.
template <typename T>
T DecodeBe(std::span<const uint8_t> b) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

// Same accumulation as DecodeBe but started from the last byte, which is the highest here: {0x34,
// 0x12} takes 0x12 first and gives 0x1234.
template <typename T>
T DecodeLe(std::span<const uint8_t> b) {
  T v = 0;
  // The index is unsigned, so it is tested before it is decremented; a condition of i >= 0 would
  // never end the loop.
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

// Peels off the low byte and fills from the back: for 0x1234, out[1] gets 0x34 and the shift
// leaves 0x12 for out[0].
template <typename T>
std::vector<uint8_t> EncodeBe(T v) {
  std::vector<uint8_t> out(sizeof(T));
  for (size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v = static_cast<T>(v >> 8);
  }
  return out;
}

// Peels off the low byte and fills from the front, so 0x1234 becomes {0x34, 0x12}.
template <typename T>
std::vector<uint8_t> EncodeLe(T v) {
  std::vector<uint8_t> out(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v = static_cast<T>(v >> 8);
  }
  return out;
}

using Decoder = uint64_t (*)(std::span<const uint8_t>);
using Encoder = std::vector<uint8_t> (*)(uint64_t);

// width must be the number of bytes decode reads, because the size check below is what keeps its
// indexing in bounds. With width 4, a 3-byte input interrupts the script, while a 6-byte input is
// accepted and its last two bytes are ignored.
NativeFn MakeDecoder(size_t width, Decoder decode) {
  return [width, decode](const CallArgs& a) -> JSValueRef {
    auto bytes = DataBytes(a, a[0]);
    if (!bytes) return nullptr;
    if (bytes->size() < width) {
      a.rt.Interrupt(Error(fmt::format("data 参数长度不足, 需要 {} 字节, 实际 {} 字节", width, bytes->size())));
      return nullptr;
    }
    return JSValueMakeNumber(a.ctx, static_cast<double>(decode(*bytes)));
  };
}

// The encoder receives the full 64 bits and narrows them itself, so out-of-range values wrap
// instead of failing: 65537 through a 16-bit big-endian encoder gives {0x00, 0x01}.
NativeFn MakeEncoder(Encoder encode) {
  return [encode](const CallArgs& a) -> JSValueRef {
    const auto value = static_cast<uint64_t>(ToInteger(a.ctx, a[0]));
    const std::vector<uint8_t> bytes = encode(value);
    auto buf = BytesToBuffer(a.ctx, bytes);
    // A Buffer that cannot be made reaches the script as null; unlike a decoder's short input, it
    // does not interrupt the run.
    if (!buf) return JSValueMakeNull(a.ctx);
    return *buf;
  };
}

// The object goes onto the global only after all its functions are defined, so an earlier failure
// leaves no half-filled object visible to scripts.
Status AttachEndian(Runtime& rt, const char* global, bool big) {
  JSObjectRef obj = JSObjectMake(rt.ctx(), nullptr, nullptr);
  struct Entry {
    const char* name;
    NativeFn fn;
  };
  // The unary plus turns each lambda into a plain function pointer. Without it the two arms of a
  // conditional would have unrelated closure types and would not compile.
  const Entry entries[] = {
      {"decodeUint16", MakeDecoder(2, big ? +[](std::span<const uint8_t> b) -> uint64_t { return BeDecodeUint16(b); }
                                         : +[](std::span<const uint8_t> b) -> uint64_t { return LeDecodeUint16(b); })},
      {"decodeUint32", MakeDecoder(4, big ? +[](std::span<const uint8_t> b) -> uint64_t { return BeDecodeUint32(b); }
                                         : +[](std::span<const uint8_t> b) -> uint64_t { return LeDecodeUint32(b); })},
      {"decodeUint64", MakeDecoder(8, big ? +[](std::span<const uint8_t> b) -> uint64_t { return BeDecodeUint64(b); }
                                         : +[](std::span<const uint8_t> b) -> uint64_t { return LeDecodeUint64(b); })},
      {"encodeUint16", MakeEncoder(big ? +[](uint64_t v) { return BeEncodeUint16(static_cast<uint16_t>(v)); }
                                       : +[](uint64_t v) { return LeEncodeUint16(static_cast<uint16_t>(v)); })},
      {"encodeUint32", MakeEncoder(big ? +[](uint64_t v) { return BeEncodeUint32(static_cast<uint32_t>(v)); }
                                       : +[](uint64_t v) { return LeEncodeUint32(static_cast<uint32_t>(v)); })},
      {"encodeUint64", MakeEncoder(big ? +[](uint64_t v) { return BeEncodeUint64(v); }
                                       : +[](uint64_t v) { return LeEncodeUint64(v); })},
  };
  for (const Entry& e : entries) {
    std::string error;
    if (!rt.DefineFunction(obj, e.name, e.fn, &error)) {
      return Fail(AddBuiltinFailed(std::string(global) + "." + e.name, error));
    }
  }
  std::string error;
  if (!SetProperty(rt.ctx(), rt.global(), global, obj, kJSPropertyAttributeNone, &error)) {
    return Fail(AddBuiltinFailed(global, error));
  }
  return Ok();
}

}  // namespace

uint16_t BeDecodeUint16(std::span<const uint8_t> b) { return DecodeBe<uint16_t>(b); }
uint32_t BeDecodeUint32(std::span<const uint8_t> b) { return DecodeBe<uint32_t>(b); }
uint64_t BeDecodeUint64(std::span<const uint8_t> b) { return DecodeBe<uint64_t>(b); }
uint16_t LeDecodeUint16(std::span<const uint8_t> b) { return DecodeLe<uint16_t>(b); }
uint32_t LeDecodeUint32(std::span<const uint8_t> b) { return DecodeLe<uint32_t>(b); }
uint64_t LeDecodeUint64(std::span<const uint8_t> b) { return DecodeLe<uint64_t>(b); }
std::vector<uint8_t> BeEncodeUint16(uint16_t v) { return EncodeBe(v); }
std::vector<uint8_t> BeEncodeUint32(uint32_t v) { return EncodeBe(v); }
std::vector<uint8_t> BeEncodeUint64(uint64_t v) { return EncodeBe(v); }
std::vector<uint8_t> LeEncodeUint16(uint16_t v) { return EncodeLe(v); }
std::vector<uint8_t> LeEncodeUint32(uint32_t v) { return EncodeLe(v); }
std::vector<uint8_t> LeEncodeUint64(uint64_t v) { return EncodeLe(v); }

OptionPtr WithBuiltinEncodingOption() {
  return MakeOption([](Runtime& rt) -> Status {
    // A failure here stops before littleEndian is tried; a failure of the second call leaves
    // bigEndian defined.
    if (auto s = AttachEndian(rt, "bigEndian", true); !s) return s;
    return AttachEndian(rt, "littleEndian", false);
  });
}

}  // namespace tsd::script::builtin
