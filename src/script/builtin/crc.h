// Checksums for script authors: crc.checksum16, checksum32, checksum64 and checksumModbus.
//
// checksum32 and checksum64 are the reflected table-driven CRCs for a polynomial given in reversed
// bit order (0xEDB88320 gives the common CRC-32). checksumModbus is CRC-16/MODBUS. checksum16
// keeps the table construction scripts in the field were written against: entry i starts as
// i << 8 and is shifted left eight times, reduced with poly whenever (c & poly) != 0, while the
// register is shifted right; this matches no catalogued CRC-16 (poly 0xA001 over "123456789"
// gives 0x609F). Scripts that need CRC-16/MODBUS use checksumModbus.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "common/error.h"
#include "script/engine/runtime.h"
#include "script/option.h"

namespace tsd::script::builtin {

// A table cache per polynomial: lookups share the lock, a missing table is built once under the
// exclusive lock.
template <typename T>
class CrcTables {
 public:
  using Table = std::array<T, 256>;
  template <typename Build>
  const Table& computeIfAbsent(T poly, Build build) {
    {
      std::shared_lock lock(lock_);
      auto it = tabs_.find(poly);
      if (it != tabs_.end()) return *it->second;
    }
    std::unique_lock lock(lock_);
    auto it = tabs_.find(poly);
    if (it != tabs_.end()) return *it->second;
    auto table = std::make_unique<Table>(build(poly));
    const Table& ref = *table;
    tabs_.emplace(poly, std::move(table));
    return ref;
  }
  size_t size() const {
    std::shared_lock lock(lock_);
    return tabs_.size();
  }

 private:
  mutable std::shared_mutex lock_;
  std::map<T, std::unique_ptr<Table>> tabs_;
};

class Crc16 {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  static std::array<uint16_t, 256> MakeTable(uint16_t poly);
  CrcTables<uint16_t> tabs;
};

class Crc32 {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  static std::array<uint32_t, 256> MakeTable(uint32_t poly);
  CrcTables<uint32_t> tabs;
};

class Crc64 {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  static std::array<uint64_t, 256> MakeTable(uint64_t poly);
  CrcTables<uint64_t> tabs;
};

class CrcModbus {
 public:
  uint16_t Checksum(std::span<const uint8_t> data) const;
};

// Defines the global `crc` with fresh table caches. Failure texts:
// "添加脚本执行器内置函数 crc.checksum16 失败, %+v" and its siblings.
Status AttachCrc(Runtime& rt);
OptionPtr WithBuiltinCrcOption();

}  // namespace tsd::script::builtin
