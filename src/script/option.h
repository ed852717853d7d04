// The extension point through which feature sets are added to a runtime.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "script/engine/runtime.h"

namespace tsd::script {

class Option {
 public:
  virtual ~Option() = default;
  virtual Status Apply(Runtime& rt) const = 0;
};

// A plain function of the Option shape.
class OptionFn : public Option {
 public:
  explicit OptionFn(std::function<Status(Runtime&)> fn) : fn_(std::move(fn)) {}
  Status Apply(Runtime& rt) const override { return fn_(rt); }

 private:
  std::function<Status(Runtime&)> fn_;
};

using OptionPtr = std::shared_ptr<const Option>;
using Options = std::vector<OptionPtr>;

inline OptionPtr MakeOption(std::function<Status(Runtime&)> fn) {
  return std::make_shared<OptionFn>(std::move(fn));
}

}  // namespace tsd::script
