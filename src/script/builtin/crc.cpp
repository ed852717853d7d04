/*
 * Computes table-driven CRCs over byte spans and offers them to scripts as functions of one global
 * object. A script call has its arguments checked first; the checksum then fetches the 256-entry
 * table for its polynomial, built at first use, and folds the data through a register one byte at
 * a time. The caches belong to checksum objects that the script functions share ownership of, so
 * every AttachCrc call starts with empty ones. The Modbus variant needs neither a polynomial nor a
 * cache, as its table is computed at compile time.
 */
#include "script/builtin/crc.h"

#include "script/builtin/args.h"
#include "script/value.h"

namespace tsd::script::builtin {

namespace {

// Runs each index through eight steps, lowest bit first, so one lookup later replaces eight
// single-bit steps. Entry 1 becomes 0xA001 after the first step and ends as 0xC0C1.
constexpr std::array<uint16_t, 256> MakeModbusTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kModbusTable = MakeModbusTable();

}  // namespace

std::array<uint16_t, 256> Crc16::MakeTable(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) {
      // The test takes in all bits of poly, not just the top bit of c. With poly 0xA001, entry 1
      // starts as 0x0100, reaches 0x2000 after five plain shifts, and the three reducing steps
      // then give 0xE001, 0x6003 and 0x6007.
      if ((c & poly) != 0) {
        c = static_cast<uint16_t>(((c << 1) ^ poly) & 0xFFFF);
      } else {
        c = static_cast<uint16_t>((c << 1) & 0xFFFF);
      }
    }
    t[i] = c;
  }
  return t;
}

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  // The reference outlives the cache's lock: tables sit behind unique_ptr and the cache has no way
  // to remove one.
  const auto& t = tabs.computeIfAbsent(poly, &Crc16::MakeTable);
  // There is no final inversion, so empty data returns this start value, 0xFFFF.
  uint16_t reg = 0xFFFF;
  for (uint8_t b : data) reg = static_cast<uint16_t>((reg >> 8) ^ t[(reg ^ b) & 0xFF]);
  return reg;
}

// Low bits leave first, which is why poly must be in reversed bit order. Entry 0x80 is a quick
// check: seven shifts bring it to 1 and the eighth step yields poly itself.
std::array<uint32_t, 256> Crc32::MakeTable(uint32_t poly) {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  const auto& t = tabs.computeIfAbsent(poly, &Crc32::MakeTable);
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t b : data) reg = t[(reg ^ b) & 0xFF] ^ (reg >> 8);
  // Undoes the all-ones start for empty data, which gives 0. With poly 0xEDB88320 the text
  // "123456789" gives 0xCBF43926.
  return reg ^ 0xFFFFFFFFu;
}

std::array<uint64_t, 256> Crc64::MakeTable(uint64_t poly) {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[i] = c;
  }
  return t;
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  const auto& t = tabs.computeIfAbsent(poly, &Crc64::MakeTable);
  uint64_t reg = ~uint64_t{0};
  for (uint8_t b : data) reg = t[(reg ^ b) & 0xFF] ^ (reg >> 8);
  return ~reg;
}

// Same register walk as Crc16::Checksum but over the fixed table, so it takes no lock. "123456789"
// gives 0x4B37, and empty data gives 0xFFFF.
uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) const {
  uint16_t reg = 0xFFFF;
  for (uint8_t b : data) reg = static_cast<uint16_t>((reg >> 8) ^ kModbusTable[(reg ^ b) & 0xFF]);
  return reg;
}

// Fills the object before publishing it, so a failed definition returns with no new global `crc`
// in place.
Status AttachCrc(Runtime& rt) {
  JSContextRef ctx = rt.ctx();
  JSObjectRef crc = JSObjectMake(ctx, nullptr, nullptr);
  auto c16 = std::make_shared<Crc16>();
  auto c32 = std::make_shared<Crc32>();
  auto c64 = std::make_shared<Crc64>();

  // Shared checks of the three polynomial checksums; returns nothing after interrupting.
  auto checked = [](const CallArgs& a) -> std::optional<std::pair<std::span<const uint8_t>, int64_t>> {
    if (!IsBuffer(a.ctx, a[0])) {
      a.rt.Interrupt(Error(fmt::format("data 参数不是有效的 Buffer 对象, {}", ExportText(a.ctx, a[0]))));
      return std::nullopt;
    }
    if (!IsValid(a.ctx, a[1])) {
      a.rt.Interrupt(Error("无效的二项式"));
      return std::nullopt;
    }
    auto bytes = DataBytes(a, a[0]);
    if (!bytes) return std::nullopt;
    return std::make_pair(*bytes, ToInteger(a.ctx, a[1]));
  };

  struct Entry {
    const char* name;
    NativeFn fn;
  };
  const Entry entries[] = {
      {"checksum16",
       [c16, checked](const CallArgs& a) -> JSValueRef {
         auto in = checked(a);
         if (!in) return nullptr;
         // The cast keeps the low 16 bits, so 0x1A001 selects the same table as 0xA001.
         return JSValueMakeNumber(a.ctx, c16->Checksum(in->first, static_cast<uint16_t>(in->second)));
       }},
      {"checksum32",
       [c32, checked](const CallArgs& a) -> JSValueRef {
         auto in = checked(a);
         if (!in) return nullptr;
         return JSValueMakeNumber(a.ctx, c32->Checksum(in->first, static_cast<uint32_t>(in->second)));
       }},
      {"checksum64",
       [c64, checked](const CallArgs& a) -> JSValueRef {
         auto in = checked(a);
         if (!in) return nullptr;
         return JSValueMakeNumber(
             a.ctx, static_cast<double>(c64->Checksum(in->first, static_cast<uint64_t>(in->second))));
       }},
      {"checksumModbus",
       [](const CallArgs& a) -> JSValueRef {
         // There is no polynomial argument to check here, so the shared checks are bypassed.
         auto bytes = DataBytes(a, a[0]);
         if (!bytes) return nullptr;
         return JSValueMakeNumber(a.ctx, CrcModbus{}.Checksum(*bytes));
       }},
  };
  for (const Entry& e : entries) {
    std::string error;
    if (!rt.DefineFunction(crc, e.name, e.fn, &error)) {
      return Fail(AddBuiltinFailed(std::string("crc.") + e.name, error));
    }
  }
  std::string error;
  if (!SetProperty(ctx, rt.global(), "crc", crc, kJSPropertyAttributeNone, &error)) {
    return Fail(AddBuiltinFailed("crc", error));
  }
  return Ok();
}

OptionPtr WithBuiltinCrcOption() { return MakeOption([](Runtime& rt) { return AttachCrc(rt); }); }

}  // namespace tsd::script::builtin
