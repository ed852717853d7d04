// The three built-in splitters on arbitrary data with arbitrary parameters. Whatever they are
// given, a packet they report lies inside the data and a drop never exceeds it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "script/builtin/splitters.h"

using namespace tsd::script::builtin;

namespace {

void CheckResult(const std::optional<Result>& r, size_t n) {
  if (!r) return;
  if (r->Drop < 0 || r->Drop > int64_t(n)) std::abort();
  if (r->package) {
    const Package& p = *r->package;
    if (!p.Check(int64_t(n))) std::abort();
    if (p.Start < 0 || p.Length < 0 || p.Start > int64_t(n) || p.Length > int64_t(n) - p.Start)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int which = in.ConsumeIntegralInRange(0, 2);
  switch (which) {
    case 0: {
      // Header widths beyond 8 are refused by the script-facing constructor; the step itself must
      // still cope with any width.
      const int64_t header = in.ConsumeIntegralInRange<int64_t>(-2, 16);
      const ByteOrder order = in.ConsumeBool() ? ByteOrder::Big : ByteOrder::Little;
      const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
      CheckResult(FixedLengthSplit(header, order, rest), rest.size());
      break;
    }
    case 1: {
      const auto delim = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
      const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
      CheckResult(DelimiterSplit(delim, rest), rest.size());
      break;
    }
    default: {
      const auto start = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 6));
      const auto end = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 6));
      const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
      CheckResult(StartEndDelimiterSplit(start, end, rest), rest.size());
      break;
    }
  }
  return 0;
}
