// Tag value conversion: a data-point definition as the platform sends it (any JSON) applied to
// arbitrary reported numbers, with or without a previous value; and the exact decimal
// arithmetic underneath, which must agree with itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "sdk/convert.h"
#include "sdk/entity.h"
#include "sdk/numberx.h"

using tsd::sdk::numberx::Decimal;

namespace {

// A reported number: any finite double, as scripts can produce.
double Number(FuzzedDataProvider& in) {
  const double d = in.ConsumeFloatingPoint<double>();
  return std::isfinite(d) ? d : 0.0;
}

void CheckArithmetic(const Decimal& a, const Decimal& b) {
  if ((a + b) - b != a) std::abort();
  if (a * Decimal::FromInt(1) != a) std::abort();
  if (a.Cmp(b) != -b.Cmp(a)) std::abort();
  auto back = Decimal::Parse(a.String());
  if (!back || *back != a) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const double raw = Number(in);
  const bool has_previous = in.ConsumeBool();
  const double previous = Number(in);
  const double other = Number(in);
  CheckArithmetic(Decimal::FromFloat64(raw), Decimal::FromFloat64(other));

  auto doc = tsd::ParseJson(in.ConsumeRemainingBytesAsString());
  if (!doc) return 0;
  auto tag = tsd::sdk::DecodeTag(*doc);
  if (!tag) return 0;
  const Decimal v = tsd::sdk::convert::Value(*tag, Decimal::FromFloat64(raw));
  (void)v.Float64();
  std::optional<Decimal> prev;
  if (has_previous) prev = Decimal::FromFloat64(previous);
  const auto r = tsd::sdk::convert::Range(tag->Range, prev, v);
  (void)r;
  return 0;
}
