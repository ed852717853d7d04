/*
 * Checks and converts arguments for the built-in functions: a bad data argument interrupts the run
 * and yields nullopt, so the caller has to stop there.
 */
#include "script/builtin/args.h"

#include <fmt/format.h>

#include "script/value.h"

namespace tsd::script::builtin {

std::optional<std::span<const uint8_t>> DataBytes(const CallArgs& args, JSValueRef data) {
  if (!IsBuffer(args.ctx, data)) {
    args.rt.Interrupt(Error(fmt::format("data 参数不是有效的 Buffer 对象, {}", ExportText(args.ctx, data))));
    return std::nullopt;
  }
  auto bytes = BufferToBytes(args.ctx, data);
  if (!bytes) {
    args.rt.Interrupt(bytes.error());
    return std::nullopt;
  }
  return *bytes;
}

// An exception raised by the conversion, as a Symbol causes, is dropped and not passed on.
int64_t ToInteger(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  const double d = JSValueToNumber(ctx, v, &exc);
  return exc ? 0 : NumberToInteger(d);
}

std::string AddBuiltinFailed(std::string_view name, std::string_view error) {
  return fmt::format("添加脚本执行器内置函数 {} 失败, {}", name, error);
}

}  // namespace tsd::script::builtin
