/*
 * Turns a reported reading into the number to publish in two steps: Value scales, clamps, rounds
 * and multiplies, then Range judges the result against a band or a list of conditions. Neither
 * keeps state, so the caller passes the previous value in and learns from the result's remember
 * flag whether to carry the new one forward. Comparisons run in Decimal, and doubles appear only
 * where settings come in and results go out. GetValueByType stands apart and sorts variant values
 * into number, text or refusal.
 */
#include "sdk/convert.h"

namespace tsd::sdk::convert {
namespace {

Decimal D(double v) { return Decimal::FromFloat64(v); }

const Decimal kHundred = Decimal::FromInt(100);
const Decimal kOne = Decimal::FromInt(1);

// Whether condition c holds for value v with previous value p. A condition that needs a previous
// value (or a non-zero one, for a rate) cannot hold without it.
bool Matches(const RangeCondition& c, const std::optional<Decimal>& p, const Decimal& v) {
  Decimal x;
  if (c.Mode == "number") {
    x = v;
  } else if (c.Mode == "delta") {
    if (!p) return false;
    x = v - *p;
  } else if (c.Mode == "rate") {
    // The previous value is the divisor below, so zero has to be turned away first.
    if (!p || p->IsZero()) return false;
    // Percent change against the previous value: 50 to 60 gives 10 / 50 × 100 = 20. A negative
    // previous value flips the sign: -50 to -40 gives -20.
    x = (v - *p).Div(*p) * kHundred;
  } else {
    return false;
  }
  if (c.Condition == "range") {
    // Both ends are inclusive. A missing limit makes the condition fail instead of leaving that
    // side open.
    return c.MinValue && c.MaxValue && D(*c.MinValue) <= x && x <= D(*c.MaxValue);
  }
  if (c.Condition == "greater") return c.Value && x > D(*c.Value);
  if (c.Condition == "less") return c.Value && x < D(*c.Value);
  return false;
}

// The "boundary" replacement that the default condition d gives for an invalid value v.
std::optional<double> Boundary(const RangeCondition& d, const std::optional<Decimal>& p,
                               const Decimal& v, double f) {
  const bool range = d.Condition == "range";
  const bool compare = d.Condition == "greater" || d.Condition == "less";
  if (d.Mode == "number") {
    if (range) {
      if (!d.MinValue || !d.MaxValue) return std::nullopt;
      if (v < D(*d.MinValue)) return *d.MinValue;
      if (v > D(*d.MaxValue)) return *d.MaxValue;
      return std::nullopt;
    }
    if (compare && d.Value) return *d.Value;
    return std::nullopt;
  }
  if (d.Mode == "delta") {
    // With no previous value there is no base to add the limit to, so the converted value goes out
    // unchanged.
    if (!p) return f;
    if (range) {
      if (!d.MinValue || !d.MaxValue) return std::nullopt;
      const Decimal delta = v - *p;
      if (delta < D(*d.MinValue)) return (*p + D(*d.MinValue)).Float64();
      // With previous 10, limits -2 to 2 and v = 15, the delta 5 is over the limit and 10 + 2 = 12
      // is returned.
      if (delta > D(*d.MaxValue)) return (*p + D(*d.MaxValue)).Float64();
      return std::nullopt;
    }
    if (compare && d.Value) return (*p + D(*d.Value)).Float64();
    return std::nullopt;
  }
  if (d.Mode == "rate") {
    if (!p || p->IsZero()) return f;
    // p × (1 + percent ÷ 100)
    auto scaled = [&](double percent) {
      // With p = 200 and percent = 10 this is 200 × 1.1 = 220.
      return (*p * (kOne + D(percent).Div(kHundred))).Float64();
    };
    if (range) {
      if (!d.MinValue || !d.MaxValue) return std::nullopt;
      const Decimal q = (v - *p).Div(*p) * kHundred;
      if (q < D(*d.MinValue)) return scaled(*d.MinValue);
      if (q > D(*d.MaxValue)) return scaled(*d.MaxValue);
      return std::nullopt;
    }
    if (compare && d.Value) return scaled(*d.Value);
    return std::nullopt;
  }
  return std::nullopt;
}

// The conditions say when a value is valid.
RangeResult ValidRule(const sdk::Range& r, const std::optional<Decimal>& p, const Decimal& v,
                      double f) {
  if (r.Conditions.empty()) return {f, std::nullopt, {}, true};
  const RangeCondition* def = nullptr;
  for (const auto& c : r.Conditions) {
    // If several conditions are marked as default, the last one wins. It matters only when no
    // condition matches, because a match returns at once.
    if (c.DefaultCondition) def = &c;
    if (Matches(c, p, v)) return {f, std::nullopt, {}, true};
  }
  // The rejected value is kept aside only for "save", whatever replacement is published.
  const std::optional<double> keep =
      r.InvalidAction == "save" ? std::optional<double>(f) : std::nullopt;
  if (r.Active == "fixed") return {r.FixedValue, keep, {}, true};
  // Falls back to the rejected value itself when there is no previous one.
  if (r.Active == "latest") return {p ? p->Float64() : f, keep, {}, true};
  if (r.Active == "boundary") {
    if (!def) return {std::nullopt, keep, {}, true};
    return {Boundary(*def, p, v, f), keep, {}, true};
  }
  return {std::nullopt, keep, {}, true};  // "discard" and anything else
}

// The conditions say when a value is invalid.
RangeResult InvalidRule(const sdk::Range& r, const std::optional<Decimal>& p, const Decimal& v,
                        double f) {
  // The first match decides, so the order of the conditions determines which InvalidType is
  // reported.
  const RangeCondition* hit = nullptr;
  for (const auto& c : r.Conditions) {
    if (Matches(c, p, v)) {
      hit = &c;
      break;
    }
  }
  if (!hit) return {f, std::nullopt, {}, true};
  const std::optional<double> keep =
      r.InvalidAction == "save" ? std::optional<double>(f) : std::nullopt;
  if (r.Active == "fixed") return {r.FixedValue, keep, hit->InvalidType, true};
  if (r.Active == "latest") return {p ? p->Float64() : f, keep, hit->InvalidType, true};
  // Every other action, "boundary" included, publishes nothing under this method.
  return {std::nullopt, keep, hit->InvalidType, true};
}

}  // namespace

const char* const kUnsupportedTypeText =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

Decimal Value(const Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const TagValue& tv = *tag.TagValue;
    if (tv.MinRaw && raw < D(*tv.MinRaw)) v = D(*tv.MinRaw);
    // Tests v rather than raw, so the upper limit also applies to a value just raised to MinRaw.
    // The clamped value survives only if the scaling below does not run.
    if (tv.MaxRaw && v > D(*tv.MaxRaw)) v = D(*tv.MaxRaw);
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue) {
      const Decimal min_raw = D(*tv.MinRaw);
      const Decimal span = D(*tv.MaxRaw) - min_raw;
      // Scaling starts from the raw value, not the clamped one: readings outside the raw range
      // extrapolate along the same line.
      if (!span.IsZero()) {
        const Decimal min_value = D(*tv.MinValue);
        // With raw 4 to 20 mapped to 0 to 100, raw 12 gives 8 / 16 × 100 = 50, and raw 24 gives
        // 125.
        v = (raw - min_raw).Div(span) * (D(*tv.MaxValue) - min_value) + min_value;
      }
    }
  }
  // Rounding comes before the multiplier, so the result can have more digits than Fixed: 1.26 with
  // Fixed 1 and Mod 0.5 becomes 1.3, then 0.65.
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v * D(*tag.Mod);
  return v;
}

RangeResult Range(const std::optional<sdk::Range>& rule, const std::optional<Decimal>& previous,
                  const Decimal& v) {
  const double f = v.Float64();
  if (!rule) return {f, std::nullopt, {}, false};
  const sdk::Range& r = *rule;
  // A complete band takes precedence: Method and Conditions are then not looked at, and remember
  // stays false on every path.
  if (r.MinValue && r.MaxValue) {
    const double lo = *r.MinValue;
    const double hi = *r.MaxValue;
    if (D(lo) <= v && v <= D(hi)) return {f, std::nullopt, {}, false};
    std::optional<double> out;
    if (r.Active == "fixed") {
      out = r.FixedValue ? *r.FixedValue : f;
    } else if (r.Active == "latest") {
      // Without a previous value nothing is published here, whereas ValidRule and InvalidRule fall
      // back to the value itself.
      if (previous) out = previous->Float64();
    } else if (r.Active == "discard") {
      // nothing published
    } else if (r.Active == "boundary") {
      // v is known to be outside the band, so one comparison tells which end it passed.
      out = v < D(lo) ? lo : hi;
    } else {
      out = f;
    }
    return {out, std::nullopt, {}, false};
  }
  if (r.Method == "valid") return ValidRule(r, previous, v, f);
  if (r.Method == "invalid") return InvalidRule(r, previous, v, f);
  return {f, std::nullopt, {}, false};
}

Result<Normalised> GetValueByType(const sdk::Value& value) {
  const sdk::Value* v = &value;
  // Only one level is unwrapped; a reference to a reference ends in the refusal branch below.
  if (const auto* ref = std::get_if<ValueRef>(&v->v)) {
    if (!*ref) return Fail(kUnsupportedTypeText);
    v = ref->get();
  }
  return std::visit(
      [](const auto& x) -> Result<Normalised> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Normalised(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Must come before the arithmetic branch, because bool counts as an arithmetic type too.
          return Normalised(x ? 1.0 : 0.0);
        } else if constexpr (std::is_arithmetic_v<T>) {
          // 64-bit integers beyond 2^53 may be rounded to the nearest double.
          return Normalised(static_cast<double>(x));
        } else {
          return Fail(kUnsupportedTypeText);
        }
      },
      v->v);
}

}  // namespace tsd::sdk::convert
