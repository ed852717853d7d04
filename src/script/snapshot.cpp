/*
 * Copies a script value out of a runtime into native data and builds new script values from that
 * data. Take starts from an empty Snapshot and lets TakeInto fill it; TakeInto calls itself for
 * each property, and all levels share one path of ancestor objects that stops cycles and excess
 * depth. Make walks the finished tree without changing it, so one Snapshot can be built
 * repeatedly. Live values are the exception: they stay references to the original instead of
 * copies.
 */
#include "script/snapshot.h"

#include <cmath>

#include "script/engine/runtime.h"
#include "script/value.h"

namespace tsd::script {

namespace {
// Objects and arrays may nest 64 deep; a 65th level is refused. This also bounds how deep Make
// recurses.
constexpr size_t kMaxDepth = 64;
}

Result<Snapshot> Snapshot::Take(Runtime& rt, JSValueRef v, const TakeOptions& opts) {
  Snapshot s;
  std::vector<JSObjectRef> path;
  // On failure both s and path are dropped, so TakeInto may return an error without popping what
  // it pushed.
  if (auto r = s.TakeInto(rt, v, opts, path); !r) return std::unexpected(r.error());
  return s;
}

Result<void> Snapshot::TakeInto(Runtime& rt, JSValueRef v, const TakeOptions& opts,
                                std::vector<JSObjectRef>& path) {
  JSContextRef ctx = rt.ctx();
  if (!v) {
    kind_ = Kind::Undefined;
    return {};
  }
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined:
      kind_ = Kind::Undefined;
      return {};
    case kJSTypeNull:
      kind_ = Kind::Null;
      return {};
    case kJSTypeBoolean:
      kind_ = Kind::Bool;
      bool_ = JSValueToBoolean(ctx, v);
      return {};
    case kJSTypeNumber:
      kind_ = Kind::Number;
      number_ = JSValueToNumber(ctx, v, nullptr);
      return {};
    case kJSTypeString:
      kind_ = Kind::String;
      text_ = ValueToString(ctx, v);
      return {};
    case kJSTypeBigInt:
      kind_ = Kind::BigInt;
      text_ = ValueToString(ctx, v);
      return {};
    case kJSTypeSymbol:
      if (!opts.allow_live) return std::unexpected(Error("a symbol cannot be shared between runtimes"));
      kind_ = Kind::Live;
      live_ = std::make_shared<Protected>(ctx, v);
      return {};
    case kJSTypeObject:
      break;
  }
  JSObjectRef obj = AsObject(v);
  // Tested before functions and plain objects, so having a `buffer` property decides. A failed
  // read does not fail Take: {buffer: 1} becomes an Error snapshot, from which Make builds an
  // error value.
  if (IsBuffer(ctx, v)) {
    auto bytes = BufferToBytes(ctx, v);
    if (bytes) {
      kind_ = Kind::Bytes;
      bytes_.assign(bytes->begin(), bytes->end());
    } else {
      kind_ = Kind::Error;
      text_ = bytes.error().Text();
    }
    return {};
  }
  if (JSObjectIsFunction(ctx, obj)) {
    if (!opts.allow_live) return std::unexpected(Error("a function cannot be shared between runtimes"));
    kind_ = Kind::Live;
    live_ = std::make_shared<Protected>(ctx, v);
    return {};
  }
  if (JSValueIsDate(ctx, v)) {
    kind_ = Kind::Date;
    number_ = JSValueToNumber(ctx, v, nullptr);
    return {};
  }
  // Only ancestors are compared, so an object found under two sibling keys is copied twice and not
  // refused.
  for (JSObjectRef p : path) {
    if (p == obj) return std::unexpected(Error("the value refers to itself"));
  }
  if (path.size() >= kMaxDepth) return std::unexpected(Error("the value is nested too deeply"));
  kind_ = JSValueIsArray(ctx, v) ? Kind::Array : Kind::Object;
  path.push_back(obj);
  keys_ = OwnKeys(ctx, obj);
  // values_[i] belongs to keys_[i]; Make depends on both having the same length and order.
  values_.resize(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    JSValueRef pv = GetProperty(ctx, obj, keys_[i]);
    if (auto r = values_[i].TakeInto(rt, pv, opts, path); !r) return r;
  }
  path.pop_back();
  return {};
}

JSValueRef Snapshot::Make(Runtime& rt, const MakeOptions& opts) const {
  JSContextRef ctx = rt.ctx();
  switch (kind_) {
    case Kind::Undefined:
      return JSValueMakeUndefined(ctx);
    case Kind::Null:
      return opts.invalid_as_undefined ? JSValueMakeUndefined(ctx) : JSValueMakeNull(ctx);
    case Kind::Bool:
      return JSValueMakeBoolean(ctx, bool_);
    case Kind::Number:
      if (opts.invalid_as_undefined && std::isnan(number_)) return JSValueMakeUndefined(ctx);
      return JSValueMakeNumber(ctx, number_);
    case Kind::String:
      return MakeString(ctx, text_);
    case Kind::BigInt: {
      JsString digits(text_);
      JSValueRef big = JSBigIntCreateWithString(ctx, digits.get(), nullptr);
      return big ? big : JSValueMakeUndefined(ctx);
    }
    case Kind::Date: {
      JSValueRef t = JSValueMakeNumber(ctx, number_);
      JSObjectRef d = JSObjectMakeDate(ctx, 1, &t, nullptr);
      return d ? static_cast<JSValueRef>(d) : JSValueMakeUndefined(ctx);
    }
    case Kind::Bytes: {
      auto buf = BytesToBuffer(ctx, bytes_);
      if (!buf) return MakeError(ctx, buf.error().Text());
      return *buf;
    }
    case Kind::Error:
      return MakeError(ctx, text_);
    case Kind::Live:
      return live_ ? live_->get() : JSValueMakeUndefined(ctx);
    case Kind::Array:
    case Kind::Object:
      break;
  }
  JSObjectRef out;
  // With arrays_as_objects, [7, 8] comes back as {"0": 7, "1": 8}, since arrays are stored under
  // their index keys too.
  if (kind_ == Kind::Array && (keys_.empty() || !opts.arrays_as_objects)) {
    out = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
  } else {
    out = JSObjectMake(ctx, nullptr, nullptr);
  }
  for (size_t i = 0; i < keys_.size(); ++i) {
    std::string error;
    if (!SetProperty(ctx, out, keys_[i], values_[i].Make(rt, opts), kJSPropertyAttributeNone, &error)) {
      // The error value replaces this level only. One level up, it is stored like any other
      // property value and the copy goes on.
      return MakeError(ctx, fmt::format("在不同的 Runtime 之间复制数据失败, {}", error));
    }
  }
  return out;
}

}  // namespace tsd::script
