// Script values on the native side, and the conversions between the two sides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "script/engine/jsc.h"
#include "script/engine/runtime.h"

namespace tsd::script {

using Bytes = std::vector<uint8_t>;

// False for a missing value, undefined, null and NaN; true for everything else.
bool IsValid(JSContextRef ctx, JSValueRef v);
// True for a valid object on which reading `buffer` (through the prototype chain) finds a
// property: Buffers, typed arrays and data views; not arrays or texts.
bool IsBuffer(JSContextRef ctx, JSValueRef v);

// The bytes a Buffer holds: its `offset` and `length` within its ArrayBuffer. The view stays valid
// while the value is alive and the script does not change it. Errors are the coded platform
// errors 100040007 to 100040010.
Result<std::span<const uint8_t>> BufferToBytes(JSContextRef ctx, JSValueRef v);
// A new Buffer with a copy of bytes, through the global Buffer.from looked up now. Errors are the
// coded platform errors 100040011 to 100040013, or the exception Buffer.from threw.
Result<JSValueRef> BytesToBuffer(JSContextRef ctx, std::span<const uint8_t> bytes);
// Own enumerable string keys of obj, in the order the script sees them (Object.keys).
std::vector<std::string> OwnKeys(JSContextRef ctx, JSObjectRef obj);
// A Uint8Array holding a copy of bytes.
JSObjectRef MakeUint8Array(JSContextRef ctx, std::span<const uint8_t> bytes);
// A Uint8Array over `bytes`, which lie inside `owner`, without a copy: its storage is exactly those
// bytes (byte offset 0, a buffer of their length), kept alive with `owner` for as long as the
// engine holds the array. Writes through the array change `owner`'s bytes.
JSObjectRef MakeSharedUint8Array(JSContextRef ctx, std::shared_ptr<const std::vector<uint8_t>> owner,
                                 std::span<const uint8_t> bytes);

// A script value as JSON-shaped native data: undefined and null give null, whole numbers that fit
// give integers, objects their own enumerable properties, arrays and typed arrays lists, dates
// their ISO text; functions give null; circular references are cut (null).
Json Export(JSContextRef ctx, JSValueRef v);
// The default text form ("%v") of the exported value: <nil>, map[a:1], [1 2], texts as they are.
std::string ExportText(JSContextRef ctx, JSValueRef v);
// JSON-shaped native data as a script value (objects, arrays, numbers, texts, booleans, null).
JSValueRef FromJson(JSContextRef ctx, const Json& j);

// A script value kept on the native side. It keeps its runtime (and so its context group) alive,
// so it can never be used after the group is gone. Use it on the runtime's thread.
class Value {
 public:
  Value() = default;
  Value(std::shared_ptr<Runtime> rt, JSValueRef v);
  Value(const Value& o) : Value(o.rt_, o.ref()) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  // The raw value; undefined for an empty Value.
  JSValueRef ref() const;
  JSContextRef ctx() const;
  const std::shared_ptr<Runtime>& runtime() const { return rt_; }
  bool empty() const { return rt_ == nullptr; }

  bool IsUndefined() const;
  bool IsNull() const;
  bool IsValid() const;  // see tsd::script::IsValid
  bool IsObject() const;
  bool IsString() const;
  bool IsNumber() const;
  bool IsBuffer() const;
  bool IsFunction() const;

  std::string ToString() const;  // String(v)
  double ToNumber() const;       // Number(v); NaN when that throws
  // The to-integer conversion: NaN gives 0, fractions cut toward zero, saturated to int64.
  int64_t ToInteger() const;
  // Property of an object value (undefined for non-objects or absent properties).
  Value Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  Json Export() const;

 private:
  std::shared_ptr<Runtime> rt_;
  JSValueRef v_ = nullptr;  // protected while rt_ is set
};

// A native value handed to a script function. Bytes become a new Buffer (a copy); a Value passes
// unchanged; JSON-shaped data becomes objects, arrays and primitives; a NativeFn becomes a
// callable; the empty Arg becomes null.
struct BytesRef {
  std::span<const uint8_t> bytes;
};
class Arg {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, BytesRef, Json,
                               Value, NativeFn>;
  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(bool b) : v_(b) {}
  Arg(int v) : v_(int64_t(v)) {}
  Arg(int64_t v) : v_(v) {}
  Arg(double v) : v_(v) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(std::span<const uint8_t> b) : v_(BytesRef{b}) {}
  Arg(const Bytes& b) : v_(BytesRef{std::span<const uint8_t>(b)}) {}
  Arg(Json j) : v_(std::move(j)) {}
  Arg(Value v) : v_(std::move(v)) {}
  Arg(NativeFn f) : v_(std::move(f)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// Truncating to-integer conversion of a number (NaN gives 0, saturates at the int64 range).
int64_t NumberToInteger(double d);
// ToNumber then NumberToInteger on a raw value: 0 when the conversion throws. For callers that
// already hold the engine (no Value, no protect).
int64_t ToInteger(JSContextRef ctx, JSValueRef v);

}  // namespace tsd::script
