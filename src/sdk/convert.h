// Tag value conversion: what a data point's definition does to a reported number before it is
// published.
//
// Value applies the linear scaling, raw clamping, rounding and multiplier of the tag. Range applies
// the range rule: a band, or conditions on the value, its change or its rate of change, deciding
// whether the value is published, replaced, dropped or kept aside as an invalid value, and whether
// it becomes the previous value for the next report. All arithmetic is exact decimal; settings and
// the previous value are taken at their shortest decimal form.
//
// GetValueByType normalises values that are not plain numbers (text, bool, references).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "sdk/entity.h"
#include "sdk/numberx.h"

namespace tsd::sdk::convert {

using numberx::Decimal;

// The tag's value conversion of raw value `raw`.
Decimal Value(const Tag& tag, const Decimal& raw);

struct RangeResult {
  std::optional<double> value;  // to publish under the data point id
  std::optional<double> raw;    // to keep under "<id>__invalid"
  std::string invalidType;      // for "<id>__invalid__type"; empty: none
  bool remember = false;        // whether `value` becomes the previous value
};

// The range rule `rule` (absent: no rule) for the converted value `v`, given the previous value.
RangeResult Range(const std::optional<sdk::Range>& rule, const std::optional<Decimal>& previous,
                  const Decimal& v);

// Untyped normalisation: text stays text; integers, floats and bool become a double (bool 1 or 0);
// a reference is followed once. Anything else is refused.
using Normalised = std::variant<double, std::string>;
Result<Normalised> GetValueByType(const sdk::Value& v);

// "数据类型非int, ..." - the refusal text of GetValueByType.
extern const char* const kUnsupportedTypeText;

}  // namespace tsd::sdk::convert
