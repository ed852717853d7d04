// Runtime-independent copies of script values.
//
// A Snapshot is plain native data (numbers, texts, bytes, ordered properties) taken from a value
// of one runtime, from which any other runtime, on any thread, can build its own copy. The shared
// script contexts take one when a value is stored, so readers in other runtimes never touch the
// storing runtime; the _state scratch object stores its values this way too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "script/engine/jsc.h"

namespace tsd::script {

class Runtime;

class Snapshot {
 public:
  enum class Kind { Undefined, Null, Bool, Number, String, BigInt, Date, Bytes, Array, Object, Error, Live };

  struct TakeOptions {
    // Keep functions and symbols as references into the taking runtime (for stores that are only
    // ever read by that runtime); otherwise they are refused.
    bool allow_live = false;
  };
  struct MakeOptions {
    // Arrays with elements become ordinary objects keyed "0", "1", ... (the shared contexts'
    // copy); empty arrays stay arrays.
    bool arrays_as_objects = false;
    // undefined, null and NaN all read back as undefined.
    bool invalid_as_undefined = false;
  };

  Snapshot() = default;

  // Copies v out of rt. Fails for values that cannot leave the runtime (functions, symbols unless
  // allowed; circular or too deeply nested objects).
  static Result<Snapshot> Take(Runtime& rt, JSValueRef v, const TakeOptions& opts);
  // Builds a new value of rt from the snapshot. Live references are only valid in the runtime
  // that took them.
  JSValueRef Make(Runtime& rt, const MakeOptions& opts) const;

  Kind kind() const { return kind_; }

 private:
  Result<void> TakeInto(Runtime& rt, JSValueRef v, const TakeOptions& opts,
                        std::vector<JSObjectRef>& path);

  Kind kind_ = Kind::Undefined;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;  // String, BigInt digits, Error message
  std::vector<uint8_t> bytes_;
  std::vector<std::string> keys_;
  std::vector<Snapshot> values_;
  std::shared_ptr<Protected> live_;
};

}  // namespace tsd::script
