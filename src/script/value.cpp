/*
 * Converts between script values and native data, and keeps script values alive for native code.
 * Export walks a value recursively into Json, with an ExportWalk carrying the ancestors and a
 * cached answer about Object.prototype; FromJson goes the other way. The buffer functions read a
 * view of a Buffer's bytes or build typed arrays and Buffers from native bytes. Value pairs a
 * runtime with a protected reference, and its conversions and property reads hold an EngineLock,
 * while the free functions take a bare context and no lock of their own.
 */
#include "script/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/gofmt.h"
#include "script/engine/engine_lock.h"
#include "script/errors.h"

namespace tsd::script {

namespace {

// Export cuts instead of failing: with 100 objects already on the path, the next one becomes null.
constexpr int kMaxExportDepth = 100;

bool Has(JSContextRef ctx, JSObjectRef obj, std::string_view name) { return HasProperty(ctx, obj, name); }
JSValueRef Get(JSContextRef ctx, JSObjectRef obj, std::string_view name) { return GetProperty(ctx, obj, name); }

// The text of an engine string, as ToUtf8 gives it. Keys and texts in handler results are nearly
// always short ASCII: the engine writes those straight into a buffer on the stack, where ToUtf8
// would first have the engine widen the string into a new 16-bit copy of its characters (one
// allocation per key and per text of every record). Anything else goes through ToUtf8, which
// decides what lone surrogates become.
std::string StringText(JSStringRef s) {
  constexpr size_t kMaxFast = 64;
  const size_t n = JSStringGetLength(s);
  if (n > 0 && n <= kMaxFast) {
    // A UTF-16 unit needs at most three bytes in UTF-8, so 64 of them and the NUL always fit. For
    // "é", n is 1 but 3 bytes are written, not 2, so it falls through to ToUtf8.
    char buf[kMaxFast * 3 + 1];
    // Bytes written, the terminating NUL included; n + 1 only when every character took one byte.
    if (JSStringGetUTF8CString(s, buf, sizeof buf) == n + 1) {
      bool ascii = true;
      for (size_t i = 0; i < n; ++i) ascii &= static_cast<unsigned char>(buf[i]) < 0x80;
      if (ascii) return std::string(buf, n);
    }
  }
  return ToUtf8(s);
}

// String(v) for a string value, through StringText.
std::string StringValueText(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  if (!s) return ValueToString(ctx, v);
  // The string copy comes with a reference that must be released; owned takes it over.
  JsString owned = JsString::Adopt(s);
  return StringText(owned.get());
}

// Compares object identity, not contents. The scan is linear, but ExportAt keeps the path to at
// most 100 entries.
bool OnPath(const std::vector<JSObjectRef>& path, JSObjectRef obj) {
  for (JSObjectRef p : path) {
    if (p == obj) return true;
  }
  return false;
}

}  // namespace

// Calls the Object.keys that the context's global object holds at this moment. If it is missing or
// throws, as a proxy's trap can, the result is an empty list and the caller sees an object without
// properties.
std::vector<std::string> OwnKeys(JSContextRef ctx, JSObjectRef obj) {
  std::vector<std::string> keys;
  JSObjectRef object_ctor = AsObject(GetProperty(ctx, JSContextGetGlobalObject(ctx), "Object"));
  JSValueRef keys_fn = JSValueIsObject(ctx, object_ctor) ? GetProperty(ctx, object_ctor, "keys") : nullptr;
  if (!keys_fn || !JSValueIsObject(ctx, keys_fn)) return keys;
  JSValueRef arg = obj;
  JSValueRef exc = nullptr;
  JSValueRef arr = JSObjectCallAsFunction(ctx, AsObject(keys_fn), nullptr, 1, &arg, &exc);
  if (!arr || exc || !JSValueIsObject(ctx, arr)) return keys;
  const double len = JSValueToNumber(ctx, GetProperty(ctx, AsObject(arr), "length"), nullptr);
  // A length that is NaN, infinite or not positive counts as 0, because casting such a double to
  // size_t would be undefined or meaningless.
  const size_t n = std::isfinite(len) && len > 0 ? static_cast<size_t>(len) : 0;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(ValueToString(ctx, JSObjectGetPropertyAtIndex(ctx, AsObject(arr), unsigned(i), nullptr)));
  }
  return keys;
}

namespace {

// What one export walks: the objects on the way down (cycles), and whether the engine's own list
// of an object's names may stand in for Object.keys.
struct ExportWalk {
  std::vector<JSObjectRef> path;
  JSObjectRef objectProto = nullptr;
  int plainNames = -1;  // unknown until the first object
};

// For an object whose prototype is Object.prototype (a literal: nearly every handler result), the
// engine's list of enumerable names, one native call, is Object.keys in the same order, provided
// Object.prototype itself has no enumerable names (nothing added one): the list also names what
// the prototypes enumerate. Anything else (null prototypes, class instances, proxies) goes through
// Object.keys itself.
bool PlainNames(JSContextRef ctx, JSObjectRef obj, ExportWalk& walk) {
  if (walk.plainNames < 0) {
    // Set before the lookup, so that if Object or its prototype cannot be found the answer stays 0
    // and later objects in this export do not try again.
    walk.plainNames = 0;
    const JSValueRef ctor = GetProperty(ctx, JSContextGetGlobalObject(ctx), "Object");
    const JSValueRef proto = JSValueIsObject(ctx, ctor) ? GetProperty(ctx, AsObject(ctor), "prototype") : nullptr;
    if (proto && JSValueIsObject(ctx, proto)) {
      JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, AsObject(proto));
      walk.plainNames = JSPropertyNameArrayGetCount(names) == 0 ? 1 : 0;
      JSPropertyNameArrayRelease(names);
      walk.objectProto = AsObject(proto);
    }
  }
  // Both conditions are needed: an object with another prototype could list inherited names that
  // Object.keys leaves out.
  return walk.plainNames == 1 && JSObjectGetPrototype(ctx, obj) == walk.objectProto;
}

// Declared ahead because ExportObjectKeys and ExportAt call each other.
Json ExportAt(JSContextRef ctx, JSValueRef v, ExportWalk& walk);

// Both branches read each property separately, and a getter that throws loses only its own key:
// {a: 1, get b() { throw 0 }} exports as {"a":1}.
Json ExportObjectKeys(JSContextRef ctx, JSObjectRef obj, ExportWalk& walk) {
  Json out = Json::object();
  if (PlainNames(ctx, obj, walk)) {
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, obj);
    const size_t n = JSPropertyNameArrayGetCount(names);
    for (size_t i = 0; i < n; ++i) {
      // The engine's own name: no text conversion for the lookup, one for the document's key.
      JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
      JSValueRef exc = nullptr;
      JSValueRef pv = JSObjectGetProperty(ctx, obj, name, &exc);
      if (exc) continue;
      out[StringText(name)] = ExportAt(ctx, pv, walk);
    }
    // The names are borrowed from this array, so it can be released only after the loop has
    // finished with them.
    JSPropertyNameArrayRelease(names);
    return out;
  }
  for (const std::string& key : OwnKeys(ctx, obj)) {
    JsString name(key);
    JSValueRef exc = nullptr;
    JSValueRef pv = JSObjectGetProperty(ctx, obj, name.get(), &exc);
    if (exc) continue;
    out[key] = ExportAt(ctx, pv, walk);
  }
  return out;
}

Json ExportAt(JSContextRef ctx, JSValueRef v, ExportWalk& walk) {
  if (!v) return nullptr;
  std::vector<JSObjectRef>& path = walk.path;
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
    case kJSTypeSymbol:
      return nullptr;
    case kJSTypeBoolean:
      return JSValueToBoolean(ctx, v);
    case kJSTypeNumber: {
      const double d = JSValueToNumber(ctx, v, nullptr);
      // The bound lies just under 2^63 (about 9.223e18), so the cast stays in range. 3.0 becomes
      // the integer 3 and -0 becomes 0, while 0.5, 1e19, NaN and the infinities stay doubles.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case kJSTypeString:
      return StringValueText(ctx, v);
    case kJSTypeBigInt:
      // BigInts leave as decimal text, since they can exceed both int64 and what a double holds
      // exactly.
      return ValueToString(ctx, v);
    case kJSTypeObject:
      break;
  }
  JSObjectRef obj = AsObject(v);
  // A function held in an object keeps its key with a null value, so {f() {}} exports as
  // {"f":null}.
  if (JSObjectIsFunction(ctx, obj)) return nullptr;
  if (OnPath(path, obj) || path.size() >= kMaxExportDepth) return nullptr;
  if (JSValueIsDate(ctx, v)) {
    // The engine's JSON text for a date is a quoted string; parsing it strips the quotes. An
    // invalid date serializes as null and comes out as null. The false argument makes a parse
    // error return a discarded value instead of throwing.
    JSStringRef json = JSValueCreateJSONString(ctx, v, 0, nullptr);
    if (!json) return nullptr;
    JsString owned = JsString::Adopt(json);
    Json parsed = Json::parse(owned.Utf8(), nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
  }
  path.push_back(obj);
  Json out;
  const JSTypedArrayType tat = JSValueGetTypedArrayType(ctx, v, nullptr);
  // An ArrayBuffer has no `length` property or indexed elements, so its bytes are read from
  // storage and listed as numbers.
  if (tat == kJSTypedArrayTypeArrayBuffer) {
    out = Json::array();
    const size_t n = JSObjectGetArrayBufferByteLength(ctx, obj, nullptr);
    const auto* p = static_cast<const uint8_t*>(JSObjectGetArrayBufferBytesPtr(ctx, obj, nullptr));
    for (size_t i = 0; i < n && p; ++i) out.push_back(p[i]);
  } else if (tat != kJSTypedArrayTypeNone || JSValueIsArray(ctx, v)) {
    out = Json::array();
    const double len = JSValueToNumber(ctx, GetProperty(ctx, obj, "length"), nullptr);
    const size_t n = std::isfinite(len) && len > 0 ? static_cast<size_t>(len) : 0;
    for (size_t i = 0; i < n; ++i) {
      JSValueRef exc = nullptr;
      JSValueRef e = JSObjectGetPropertyAtIndex(ctx, obj, static_cast<unsigned>(i), &exc);
      // A throwing element becomes null instead of being skipped, so later elements keep their
      // index. Holes read as undefined and also become null: [1,,3] gives [1,null,3].
      out.push_back(exc ? Json(nullptr) : ExportAt(ctx, e, walk));
    }
  } else {
    out = ExportObjectKeys(ctx, obj, walk);
  }
  // Popping leaves only true ancestors on the path, so an object shared by two siblings is
  // exported in full both times.
  path.pop_back();
  return out;
}

}  // namespace

int64_t NumberToInteger(double d) {
  if (std::isnan(d)) return 0;
  // Casting a double outside the int64 range is undefined, so both ends are handled first. The
  // limit is 2^63 because the largest int64 has no exact double. Infinities saturate here as well,
  // and -2.7 goes on to become -2.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// The conversion can run script code such as valueOf. If that throws, or v is a symbol, the result
// is 0.
int64_t ToInteger(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  const double d = JSValueToNumber(ctx, v, &exc);
  return exc ? 0 : NumberToInteger(d);
}

bool IsValid(JSContextRef ctx, JSValueRef v) {
  if (!v) return false;
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
      return false;
    // Only actual numbers are converted, so testing an object never runs its valueOf. 0, false and
    // the empty string are valid.
    case kJSTypeNumber:
      return !std::isnan(JSValueToNumber(ctx, v, nullptr));
    default:
      return true;
  }
}

// Looks only at whether the property exists. {buffer: 1} passes here and is refused later by
// BufferToBytes, which checks the type.
bool IsBuffer(JSContextRef ctx, JSValueRef v) {
  if (!IsValid(ctx, v) || !JSValueIsObject(ctx, v)) return false;
  return Has(ctx, AsObject(v), "buffer");
}

Result<std::span<const uint8_t>> BufferToBytes(JSContextRef ctx, JSValueRef v) {
  if (!v || !JSValueIsObject(ctx, v)) return std::unexpected(CodedError(kCodeNotObject, "参数格式非Object"));
  JSObjectRef obj = AsObject(v);
  if (!Has(ctx, obj, "buffer")) return std::unexpected(CodedError(kCodeNoBuffer, "未找到buffer"));
  JSValueRef buffer = Get(ctx, obj, "buffer");
  if (JSValueGetTypedArrayType(ctx, buffer, nullptr) != kJSTypedArrayTypeArrayBuffer) {
    return std::unexpected(CodedError(kCodeNotArrayBuffer, "参数格式非arrayBuffer"));
  }
  auto read_int = [&](std::string_view name) -> int64_t {
    // A missing property reads as -1, which the range check below refuses and the error message
    // shows.
    return Has(ctx, obj, name) ? ToInteger(ctx, Get(ctx, obj, name)) : -1;
  };
  const int64_t offset = read_int("offset");
  const int64_t length = read_int("length");
  JSObjectRef ab = AsObject(buffer);
  const size_t size = JSObjectGetArrayBufferByteLength(ctx, ab, nullptr);
  // The offset is checked first so that the subtraction cannot wrap below zero. With a size of 10
  // and an offset of 4, a length of 6 passes and 7 fails.
  if (offset >= 0 && length >= 0 && static_cast<uint64_t>(offset) <= size &&
      static_cast<uint64_t>(length) <= size - static_cast<uint64_t>(offset)) {
    if (length == 0) return std::span<const uint8_t>();
    const auto* p = static_cast<const uint8_t*>(JSObjectGetArrayBufferBytesPtr(ctx, ab, nullptr));
    if (!p) return std::span<const uint8_t>();
    return std::span<const uint8_t>(p + offset, static_cast<size_t>(length));
  }
  return std::unexpected(
      CodedError(kCodeOutOfRange, fmt::format("offset {} 或 length {} 超出 buffer 大小", offset, length),
                 fmt::format(R"({{"length":{},"offset":{}}})", length, offset)));
}

JSObjectRef MakeSharedUint8Array(JSContextRef ctx, std::shared_ptr<const std::vector<uint8_t>> owner,
                                 std::span<const uint8_t> bytes) {
  if (bytes.empty()) return MakeUint8Array(ctx, bytes);
  // The engine releases the array's storage from its collector, on whatever thread that runs.
  using Keep = std::shared_ptr<const std::vector<uint8_t>>;
  // The keeper lives on the heap because it must outlast this call. Deleting it drops one
  // reference to the vector, which is freed once no other owner remains.
  auto* keep = new Keep(std::move(owner));
  JSValueRef exc = nullptr;
  JSObjectRef arr = JSObjectMakeTypedArrayWithBytesNoCopy(
      ctx, kJSTypedArrayTypeUint8Array, const_cast<uint8_t*>(bytes.data()), bytes.size(),
      [](void*, void* k) { delete static_cast<Keep*>(k); }, keep, &exc);
  // From the call on the engine owns the keeper, also when it fails (it releases it then).
  if (arr && !exc) return arr;
  return MakeUint8Array(ctx, bytes);
}

JSObjectRef MakeUint8Array(JSContextRef ctx, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) {
    // The engine takes our copy over, instead of allocating its own and copying a second time
    // when native code asks for the storage.
    if (void* copy = std::malloc(bytes.size())) {
      std::memcpy(copy, bytes.data(), bytes.size());
      JSValueRef exc = nullptr;
      JSObjectRef arr = JSObjectMakeTypedArrayWithBytesNoCopy(
          ctx, kJSTypedArrayTypeUint8Array, copy, bytes.size(),
          [](void* p, void*) { std::free(p); }, nullptr, &exc);
      // From the call on the engine owns the copy, also when it fails (it frees it then).
      if (arr && !exc) return arr;
    }
  }
  // Reached for empty input, and when the allocation or the engine's no-copy call did not succeed;
  // here the engine allocates the storage.
  JSObjectRef arr = JSObjectMakeTypedArray(ctx, kJSTypedArrayTypeUint8Array, bytes.size(), nullptr);
  if (!bytes.empty()) {
    void* p = JSObjectGetTypedArrayBytesPtr(ctx, arr, nullptr);
    std::memcpy(p, bytes.data(), bytes.size());
  }
  return arr;
}

Result<JSValueRef> BytesToBuffer(JSContextRef ctx, std::span<const uint8_t> bytes) {
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSValueRef buffer = Get(ctx, global, "Buffer");
  if (!JSValueIsObject(ctx, buffer)) return std::unexpected(CodedError(kCodeNoBufferGlobal, "未加载Buffer"));
  JSValueRef from = Get(ctx, AsObject(buffer), "from");
  // A missing `from` and one that is not callable are told apart, because each has its own error
  // code.
  if (JSValueIsUndefined(ctx, from) || JSValueIsNull(ctx, from)) {
    return std::unexpected(CodedError(kCodeNoBufferFrom, "未加载Buffer from方法"));
  }
  if (!JSValueIsObject(ctx, from) || !JSObjectIsFunction(ctx, AsObject(from))) {
    return std::unexpected(CodedError(kCodeFromNotFunction, "Buffer from方法类型非FunctionCall"));
  }
  // This array already holds a private copy, so the result does not alias `bytes` whether
  // Buffer.from copies its argument or wraps it.
  JSValueRef arg = MakeUint8Array(ctx, bytes);
  JSValueRef exc = nullptr;
  // Buffer is passed as `this`, just as a script's call to Buffer.from would do.
  JSValueRef r = JSObjectCallAsFunction(ctx, AsObject(from), AsObject(buffer), 1, &arg, &exc);
  if (!r || exc) return std::unexpected(Runtime::ExceptionError(ctx, exc ? exc : JSValueMakeUndefined(ctx)));
  return r;
}

Json Export(JSContextRef ctx, JSValueRef v) {
  ExportWalk walk;
  return ExportAt(ctx, v, walk);
}

// Formats the exported data, not the script value, so whatever Export turns into null is printed
// as null data too.
std::string ExportText(JSContextRef ctx, JSValueRef v) { return V(GoValue::FromJson(Export(ctx, v))); }

// Recurses through arrays and objects. Integers become doubles, so beyond 2^53 they may round:
// 9007199254740993 arrives as 9007199254740992. Binary data becomes a plain Uint8Array, not a
// Buffer, and a discarded parse result becomes null.
JSValueRef FromJson(JSContextRef ctx, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return JSValueMakeNull(ctx);
    case Json::value_t::boolean:
      return JSValueMakeBoolean(ctx, j.get<bool>());
    case Json::value_t::number_integer:
      return JSValueMakeNumber(ctx, static_cast<double>(j.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return JSValueMakeNumber(ctx, static_cast<double>(j.get<uint64_t>()));
    case Json::value_t::number_float:
      return JSValueMakeNumber(ctx, j.get<double>());
    case Json::value_t::string:
      return MakeString(ctx, j.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = j.get_binary();
      return MakeUint8Array(ctx, std::span<const uint8_t>(b.data(), b.size()));
    }
    case Json::value_t::array: {
      std::vector<JSValueRef> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJson(ctx, e));
      return JSObjectMakeArray(ctx, items.size(), items.data(), nullptr);
    }
    case Json::value_t::object: {
      JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
      for (const auto& [k, e] : j.items()) SetProperty(ctx, obj, k, FromJson(ctx, e));
      return obj;
    }
  }
  return JSValueMakeNull(ctx);
}

// Each non-empty Value holds one protection, which keeps the collector from freeing a value that
// only native memory refers to. A null v with a runtime becomes undefined; without a runtime the
// Value is empty and nothing is protected.
Value::Value(std::shared_ptr<Runtime> rt, JSValueRef v) : rt_(std::move(rt)), v_(v) {
  if (rt_) {
    if (!v_) v_ = JSValueMakeUndefined(rt_->ctx());
    JSValueProtect(rt_->ctx(), v_);
  }
}

Value& Value::operator=(const Value& o) {
  // The temporary copy protects the new value before the move assignment unprotects the old one,
  // so assigning the same script value never leaves it unprotected in between.
  if (this != &o) *this = Value(o);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // Must run before rt_ is replaced, since it needs the old context and this may be the last
    // reference to the old runtime. The protection held by o is taken over, so no new one is made.
    if (rt_) JSValueUnprotect(rt_->ctx(), v_);
    rt_ = std::move(o.rt_);
    v_ = o.v_;
    o.rt_ = nullptr;
    o.v_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  // Members are destroyed after this body, so the runtime is still held here. A moved-from Value
  // has a null rt_ and unprotects nothing.
  if (rt_) JSValueUnprotect(rt_->ctx(), v_);
}

// Tests rt_ and not v_, because the defaulted move constructor leaves the old pointer in the
// source's v_.
JSValueRef Value::ref() const { return rt_ ? v_ : nullptr; }
JSContextRef Value::ctx() const { return rt_ ? rt_->ctx() : nullptr; }
// An empty Value counts as undefined; the other type tests answer false for it.
bool Value::IsUndefined() const { return !rt_ || JSValueIsUndefined(ctx(), v_); }
bool Value::IsNull() const { return rt_ && JSValueIsNull(ctx(), v_); }
bool Value::IsValid() const { return rt_ && script::IsValid(ctx(), v_); }
bool Value::IsObject() const { return rt_ && JSValueIsObject(ctx(), v_); }
bool Value::IsString() const { return rt_ && JSValueIsString(ctx(), v_); }
bool Value::IsNumber() const { return rt_ && JSValueIsNumber(ctx(), v_); }
bool Value::IsBuffer() const {
  if (!rt_) return false;
  // The lookup can reach script code, for example a proxy's trap, so it runs under the lock,
  // unlike the plain type tests around it.
  EngineLock lock(*rt_);
  return script::IsBuffer(ctx(), v_);
}
bool Value::IsFunction() const { return IsObject() && JSObjectIsFunction(ctx(), AsObject(v_)); }

std::string Value::ToString() const {
  if (!rt_) return "undefined";
  EngineLock lock(*rt_);
  return ValueToString(ctx(), v_);
}

double Value::ToNumber() const {
  if (!rt_) return std::nan("");
  EngineLock lock(*rt_);
  JSValueRef exc = nullptr;
  const double d = JSValueToNumber(ctx(), v_, &exc);
  return exc ? std::nan("") : d;
}

// A conversion that throws gives NaN in ToNumber and therefore 0 here, matching the free
// ToInteger.
int64_t Value::ToInteger() const { return NumberToInteger(ToNumber()); }

Value Value::Get(std::string_view name) const {
  // Lookups can be chained without checks: on a non-object this gives undefined in the same
  // runtime, and on an empty Value another empty one. Past this line rt_ is known to be set.
  if (!IsObject()) return Value(rt_, nullptr);
  EngineLock lock(*rt_);
  return Value(rt_, GetProperty(ctx(), AsObject(v_), name));
}

bool Value::Has(std::string_view name) const {
  if (!IsObject()) return false;
  EngineLock lock(*rt_);
  return HasProperty(ctx(), AsObject(v_), name);
}

Json Value::Export() const {
  if (!rt_) return nullptr;
  EngineLock lock(*rt_);
  return script::Export(ctx(), v_);
}

}  // namespace tsd::script
