// Argument checks shared by the built-in functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "script/engine/runtime.h"

namespace tsd::script::builtin {

// The bytes of a `data` argument. Anything that is not a Buffer interrupts the run with
// "data 参数不是有效的 Buffer 对象, %+v"; a failed conversion interrupts with its error.
std::optional<std::span<const uint8_t>> DataBytes(const CallArgs& args, JSValueRef data);

// The to-integer conversion of a script value: Number(v), NaN gives 0, fractions cut off,
// saturated to the int64 range (values that cannot be converted give 0).
int64_t ToInteger(JSContextRef ctx, JSValueRef v);

// "添加脚本执行器内置函数 <name> 失败, <error>"
std::string AddBuiltinFailed(std::string_view name, std::string_view error);

}  // namespace tsd::script::builtin
