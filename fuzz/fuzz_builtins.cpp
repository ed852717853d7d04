// The checksum, byte-order and splitter built-ins as scripts call them: arbitrary data and
// arbitrary arguments (numbers, texts, non-Buffers) through a real runtime. A built-in may refuse
// an argument, never crash or read outside the Buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "script/engine/engine_lock.h"
#include "script/script_vm.h"
#include "script_vm_fixture.h"

using namespace tsd::script;

namespace {

constexpr const char* kScript = R"JS(
var calls = [
  function (b, x, y) { return crc.checksumModbus(b); },
  function (b, x, y) { return crc.checksum16(b, x); },
  function (b, x, y) { return crc.checksum32(b, x); },
  function (b, x, y) { return crc.checksum64(b, x); },
  function (b, x, y) { return bigEndian.decodeUint16(b); },
  function (b, x, y) { return bigEndian.decodeUint32(b); },
  function (b, x, y) { return bigEndian.decodeUint64(b); },
  function (b, x, y) { return littleEndian.decodeUint16(b); },
  function (b, x, y) { return littleEndian.decodeUint32(b); },
  function (b, x, y) { return littleEndian.decodeUint64(b); },
  function (b, x, y) { return bigEndian.encodeUint16(x); },
  function (b, x, y) { return bigEndian.encodeUint32(x); },
  function (b, x, y) { return littleEndian.encodeUint64(x); },
  function (b, x, y) { return crc.checksum32(b.subarray(y % (b.length + 1)), x); },
  function (b, x, y) { return createFixedLengthSplitFn(x, y)(null, b); },
  function (b, x, y) { return createDelimiterSplitFn(x)(null, b); },
  function (b, x, y) { return createStartEndDelimiterSplitFn(x, y)(null, b); },
];
function handler(client, op, b, x, y) { return calls[op % calls.length](b, x, y); }
)JS";

std::shared_ptr<ScriptVM> Vm() {
  static std::shared_ptr<ScriptVM> vm = tsd::fuzz::BuildVm(kScript);
  return vm;
}

// An argument of any of the kinds a script might pass. A byte argument refers to `bytes`, which
// must outlive the call.
Arg AnyArg(FuzzedDataProvider& in, std::vector<uint8_t>& bytes) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return Arg(in.ConsumeIntegral<int64_t>());
    case 1: return Arg(in.ConsumeFloatingPoint<double>());
    case 2: return Arg(in.ConsumeRandomLengthString(16));
    case 3:
      bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
      return Arg(bytes);
    case 4: return Arg(nullptr);
    default: return Arg(int64_t(in.ConsumeIntegralInRange<int>(-4, 70000)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto vm = Vm();
  const int op = in.ConsumeIntegralInRange(0, 63);
  std::vector<uint8_t> x_bytes, y_bytes;
  Arg x = AnyArg(in, x_bytes);
  Arg y = AnyArg(in, y_bytes);
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  const EngineLock hold(vm->runtime());
  auto r = vm->CallWithClient({Arg(int64_t(op)), Arg(bytes), std::move(x), std::move(y)});
  if (r) (void)r->ToString();
  return 0;
}
