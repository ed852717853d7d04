// Fixed-width unsigned integers in both byte orders: the globals bigEndian and littleEndian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "script/option.h"

namespace tsd::script::builtin {

// Decoders read the first 2, 4 or 8 bytes; callers make sure there are enough.
uint16_t BeDecodeUint16(std::span<const uint8_t> b);
uint32_t BeDecodeUint32(std::span<const uint8_t> b);
uint64_t BeDecodeUint64(std::span<const uint8_t> b);
uint16_t LeDecodeUint16(std::span<const uint8_t> b);
uint32_t LeDecodeUint32(std::span<const uint8_t> b);
uint64_t LeDecodeUint64(std::span<const uint8_t> b);
std::vector<uint8_t> BeEncodeUint16(uint16_t v);
std::vector<uint8_t> BeEncodeUint32(uint32_t v);
std::vector<uint8_t> BeEncodeUint64(uint64_t v);
std::vector<uint8_t> LeEncodeUint16(uint16_t v);
std::vector<uint8_t> LeEncodeUint32(uint32_t v);
std::vector<uint8_t> LeEncodeUint64(uint64_t v);

// Defines bigEndian and littleEndian. Failure texts:
// "添加脚本执行器内置函数 bigEndian.decodeUint16 失败, %+v" and its siblings.
OptionPtr WithBuiltinEncodingOption();

}  // namespace tsd::script::builtin
