/*
 * Implements the script class Buffer natively: a Buffer made here is a Uint8Array whose prototype
 * is replaced by the class's own. A Realm keeps one context's class and constructors; BuildClass
 * registers it by global context, and Callback finds it for a native call, wraps it in an Env and
 * runs the method. Script exceptions travel through the C++ code as Throw and become engine
 * exceptions again in Callback. Converting an argument can run script code, which is why methods
 * take a View of the bytes again afterwards. PrepareBuffer can build the class early;
 * InstallBuffer adopts that one or builds a new one, then sets the global.
 */
#include "script/builtin/buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/engine/engine_lock.h"

namespace tsd::script::builtin {

namespace {

// ---- per-context state ------------------------------------------------------------------------

// What the methods of one context need: the class and its prototype (every Buffer made here gets
// that prototype, whatever a script did to the global), and the context's own constructors.
// Owned by the runtime, which drops it before its context; native callbacks find it by their
// global context.
struct Realm {
  JSGlobalContextRef gctx = nullptr;
  // The constructors are those found when the class was built, so a script that later replaces a
  // global such as Uint8Array or TypeError does not change what the methods here create or throw.
  Protected ctor, proto, u8ctor, abctor, dvctor, typeError, rangeError, error, toPrimitive;
  Protected codeProto[3];  // see NodeError
  // A class made ahead (PrepareBuffer) and not yet the global `Buffer`; with the other values it
  // was made from (the context's Symbol, Symbol.for, Object and Object.defineProperty as they
  // were then), so that the install can tell whether a script changed any of them since.
  bool installed = false;
  // Filled by PrepareBuffer only. InstallBuffer compares them and releases them when it adopts the
  // class, as they have no use after that.
  Protected symbol, symbolFor, object, defineProperty;
  ~Realm();
};

// Native calls take this lock shared for their lookup; building or dropping a Realm takes it
// exclusively. The map does not own the realms it points to.
std::shared_mutex g_realms_mu;
std::unordered_map<JSGlobalContextRef, Realm*> g_realms;

Realm::~Realm() {
  std::unique_lock lock(g_realms_mu);
  auto it = g_realms.find(gctx);
  // The entry is removed only while it still names this Realm. If a second Realm for the same
  // context is registered before the first one dies, the first must not take the newcomer's entry
  // with it.
  if (it != g_realms.end() && it->second == this) g_realms.erase(it);
}

// The lock covers the lookup alone. The pointer handed back stays usable because the runtime keeps
// the Realm for as long as its context can run callbacks.
Realm* FindRealm(JSContextRef ctx) {
  JSGlobalContextRef g = JSContextGetGlobalContext(ctx);
  std::shared_lock lock(g_realms_mu);
  auto it = g_realms.find(g);
  return it == g_realms.end() ? nullptr : it->second;
}

// ---- script-language operations ---------------------------------------------------------------

struct Throw {
  // The script value being thrown, carried as a C++ exception until Callback or one of the install
  // functions catches it.
  JSValueRef v;
};

// Has to follow each engine call that reports through `exc`; otherwise the code would go on with a
// null result while a script exception is pending.
void Check(JSValueRef exc) {
  if (exc) throw Throw{exc};
}

struct Env {
  JSContextRef ctx;
  Realm& r;
};

struct Args {
  JSContextRef ctx;
  size_t argc;
  const JSValueRef* argv;
  // A missing argument reads as undefined, so methods can index freely. Those that must tell "not
  // given" from an explicit undefined look at argc, as toString does.
  JSValueRef operator[](size_t i) const { return i < argc ? argv[i] : JSValueMakeUndefined(ctx); }
};

JSObjectRef Obj(JSValueRef v) { return AsObject(v); }

bool IsUndef(JSContextRef ctx, JSValueRef v) { return JSValueIsUndefined(ctx, v); }
bool IsNullish(JSContextRef ctx, JSValueRef v) { return JSValueIsUndefined(ctx, v) || JSValueIsNull(ctx, v); }
bool IsStr(JSContextRef ctx, JSValueRef v) { return JSValueIsString(ctx, v); }
bool IsNum(JSContextRef ctx, JSValueRef v) { return JSValueIsNumber(ctx, v); }
bool Truthy(JSContextRef ctx, JSValueRef v) { return JSValueToBoolean(ctx, v); }

// Number(v) of the script. A value that is already a number takes the short path; an object may
// run its valueOf or toString here, and a Symbol or BigInt throws.
double Num(JSContextRef ctx, JSValueRef v) {
  if (JSValueIsNumber(ctx, v)) return JSValueToNumber(ctx, v, nullptr);
  JSValueRef exc = nullptr;
  const double d = JSValueToNumber(ctx, v, &exc);
  Check(exc);
  return d;
}

// The script's `>>> 0`: cut the fraction, then reduce modulo 2^32. fmod keeps the sign of its
// operand, so negatives get 2^32 added. Examples: -1.5 becomes -1 and then 4294967295, 4294967297
// becomes 1, and NaN or an infinity gives 0.
uint32_t ToUint32(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  d = std::fmod(d, 4294967296.0);
  if (d < 0) d += 4294967296.0;
  return static_cast<uint32_t>(d);
}
// Reads the same 32 bits as signed, so 4294967295 gives -1 and 2147483648 gives -2147483648.
int32_t ToInt32(double d) { return static_cast<int32_t>(ToUint32(d)); }
uint8_t ToUint8(double d) { return static_cast<uint8_t>(ToUint32(d) & 0xFF); }
// Adding 0.0 turns a negative zero, as trunc(-0.5) gives, into plain 0.
double Integer(double d) { return std::isnan(d) ? 0 : std::trunc(d) + 0.0; }

JSValueRef N(JSContextRef ctx, double d) { return JSValueMakeNumber(ctx, d); }

// A primitive base is wrapped in its object first, so the length of a string can be read too; null
// and undefined throw the engine's TypeError. A getter found here runs script code.
JSValueRef Get(JSContextRef ctx, JSValueRef base, const char* name) {
  JSValueRef exc = nullptr;
  JSObjectRef o = JSValueIsObject(ctx, base) ? Obj(base) : JSValueToObject(ctx, base, &exc);
  Check(exc);
  JsString n(name);
  JSValueRef v = JSObjectGetProperty(ctx, o, n.get(), &exc);
  Check(exc);
  return v;
}

JSValueRef GetIndex(JSContextRef ctx, JSValueRef base, unsigned i) {
  JSValueRef exc = nullptr;
  JSObjectRef o = JSValueIsObject(ctx, base) ? Obj(base) : JSValueToObject(ctx, base, &exc);
  Check(exc);
  JSValueRef v = JSObjectGetPropertyAtIndex(ctx, o, i, &exc);
  Check(exc);
  return v;
}

void Put(JSContextRef ctx, JSObjectRef o, const char* name, JSValueRef v, JSPropertyAttributes attrs = 0) {
  JsString n(name);
  JSValueRef exc = nullptr;
  JSObjectSetProperty(ctx, o, n.get(), v, attrs, &exc);
  Check(exc);
}

// Object.defineProperty: a plain set would not make a property whose name an object inherits.
void Define(JSContextRef ctx, JSObjectRef o, const char* name, JSValueRef v, bool enumerable, bool writable,
            bool configurable) {
  JSValueRef exc = nullptr;
  JsString objectName("Object"), defineName("defineProperty");
  // Looked up in the global object at each call and not taken from the Realm. A class built after
  // a script replaced Object or its defineProperty would thus come out differently, which is what
  // SameSources tests for.
  JSValueRef object = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), objectName.get(), &exc);
  Check(exc);
  JSValueRef define = JSObjectGetProperty(ctx, Obj(object), defineName.get(), &exc);
  Check(exc);
  JSObjectRef desc = JSObjectMake(ctx, nullptr, nullptr);
  Put(ctx, desc, "value", v);
  Put(ctx, desc, "enumerable", JSValueMakeBoolean(ctx, enumerable));
  Put(ctx, desc, "writable", JSValueMakeBoolean(ctx, writable));
  Put(ctx, desc, "configurable", JSValueMakeBoolean(ctx, configurable));
  JSValueRef args[] = {o, MakeString(ctx, name), desc};
  JSObjectCallAsFunction(ctx, Obj(define), Obj(object), 3, args, &exc);
  Check(exc);
}

// Keeps the UTF-16 units as they are, lone surrogates included; the encoders below count and
// replace those units themselves.
std::u16string Str16(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  Check(exc);
  // Takes over the reference, so the string is released on return, after its characters have been
  // copied.
  JsString owned = JsString::Adopt(s);
  const JSChar* p = JSStringGetCharactersPtr(s);
  return std::u16string(reinterpret_cast<const char16_t*>(p), JSStringGetLength(s));
}

std::string Str8(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  Check(exc);
  return JsString::Adopt(s).Utf8();
}

JSValueRef MakeStr(JSContextRef ctx, const char16_t* p, size_t n) {
  JsString s = JsString::Adopt(JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(p), n));
  return JSValueMakeString(ctx, s.get());
}
JSValueRef MakeStr(JSContextRef ctx, const std::u16string& s) { return MakeStr(ctx, s.data(), s.size()); }

std::string NumStr(JSContextRef ctx, double d) { return Str8(ctx, N(ctx, d)); }

std::string TypeOf(JSContextRef ctx, JSValueRef v) {
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined: return "undefined";
    case kJSTypeNull: return "object";
    case kJSTypeBoolean: return "boolean";
    case kJSTypeNumber: return "number";
    case kJSTypeString: return "string";
    case kJSTypeSymbol: return "symbol";
    case kJSTypeBigInt: return "bigint";
    case kJSTypeObject: return JSObjectIsFunction(ctx, Obj(v)) ? "function" : "object";
  }
  return "object";
}

// The script's relational comparison: strings by code units, BigInts by the engine, anything
// else as numbers (NaN compares as neither smaller, equal nor larger).
JSRelationCondition Cmp(JSContextRef ctx, JSValueRef a, JSValueRef b) {
  if (JSValueIsBigInt(ctx, a) || JSValueIsBigInt(ctx, b)) {
    JSValueRef exc = nullptr;
    const JSRelationCondition c = JSValueCompare(ctx, a, b, &exc);
    Check(exc);
    return c;
  }
  if (IsStr(ctx, a) && IsStr(ctx, b)) {
    const std::u16string x = Str16(ctx, a), y = Str16(ctx, b);
    return x < y ? kJSRelationConditionLessThan : x == y ? kJSRelationConditionEqual : kJSRelationConditionGreaterThan;
  }
  const double x = Num(ctx, a), y = Num(ctx, b);
  // This outcome makes Lt, Gt, Le and Ge all false. Range checks built on them therefore let
  // undefined and NaN through: Lt(undefined, 0) is false, and so is Gt(undefined, 10).
  if (std::isnan(x) || std::isnan(y)) return kJSRelationConditionUndefined;
  return x < y ? kJSRelationConditionLessThan : x == y ? kJSRelationConditionEqual : kJSRelationConditionGreaterThan;
}
bool Lt(JSContextRef ctx, JSValueRef a, JSValueRef b) { return Cmp(ctx, a, b) == kJSRelationConditionLessThan; }
bool Gt(JSContextRef ctx, JSValueRef a, JSValueRef b) { return Cmp(ctx, a, b) == kJSRelationConditionGreaterThan; }
// Not the same as !Gt: with a NaN operand both Le and Gt are false.
bool Le(JSContextRef ctx, JSValueRef a, JSValueRef b) {
  const auto c = Cmp(ctx, a, b);
  return c == kJSRelationConditionLessThan || c == kJSRelationConditionEqual;
}
bool Ge(JSContextRef ctx, JSValueRef a, JSValueRef b) {
  const auto c = Cmp(ctx, a, b);
  return c == kJSRelationConditionGreaterThan || c == kJSRelationConditionEqual;
}

// Calls a script function from native code. A null or undefined `self` leaves thisObj null, for
// which the engine supplies the global object.
JSValueRef Call(JSContextRef ctx, JSValueRef fn, JSValueRef self, std::initializer_list<JSValueRef> args) {
  JSValueRef exc = nullptr;
  std::vector<JSValueRef> a(args);
  // The C interface takes an object as `this`; a primitive goes in its wrapper object.
  JSObjectRef thisObj = nullptr;
  if (JSValueIsObject(ctx, self)) {
    thisObj = Obj(self);
  } else if (!IsNullish(ctx, self)) {
    thisObj = JSValueToObject(ctx, self, &exc);
    Check(exc);
  }
  JSValueRef r = JSObjectCallAsFunction(ctx, Obj(fn), thisObj, a.size(), a.data(), &exc);
  Check(exc);
  return r;
}

// Creates the error with the constructor kept in the Realm, so `instanceof TypeError` holds in the
// script. Should that constructor throw, its exception travels on instead.
[[noreturn]] void ThrowKind(Env& e, const Protected& kind, const std::string& message) {
  JSValueRef arg = MakeString(e.ctx, message);
  JSValueRef exc = nullptr;
  JSObjectRef err = JSObjectCallAsConstructor(e.ctx, kind.object(), 1, &arg, &exc);
  Check(exc);
  throw Throw{err};
}
[[noreturn]] void TypeErr(Env& e, const std::string& m) { ThrowKind(e, e.r.typeError, m); }
[[noreturn]] void RangeErr(Env& e, const std::string& m) { ThrowKind(e, e.r.rangeError, m); }
[[noreturn]] void PlainErr(Env& e, const std::string& m) { ThrowKind(e, e.r.error, m); }

// The library's errors with a code: a RangeError/TypeError whose prototype adds the code and a
// toString naming it.
enum NodeError { kBufferOutOfBounds, kInvalidArgType, kOutOfRange };
// Indexed by NodeError, so both lists must keep the same order; the template numbers chosen in
// ThrowCoded rely on it too.
constexpr const char* kCodes[] = {"ERR_BUFFER_OUT_OF_BOUNDS", "ERR_INVALID_ARG_TYPE", "ERR_OUT_OF_RANGE"};

// Gives text such as "RangeError [ERR_OUT_OF_RANGE]: ...". The engine calls it directly, without
// Callback around it, so it has to turn a Throw into `*exc` itself. K selects the code at compile
// time because a plain callback has no room for extra data.
template <int K>
JSValueRef NodeErrorToString(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t, const JSValueRef[],
                             JSValueRef* exc) {
  try {
    std::string s = Str8(ctx, Get(ctx, self, "name")) + " [" + kCodes[K] + "]: " + Str8(ctx, Get(ctx, self, "message"));
    return MakeString(ctx, s);
  } catch (const Throw& t) {
    *exc = t.v;
    return nullptr;
  }
}

[[noreturn]] void ThrowCoded(Env& e, NodeError k, const std::string& message) {
  JSContextRef ctx = e.ctx;
  const Protected& kind = k == kInvalidArgType ? e.r.typeError : e.r.rangeError;
  // The prototype for a code is made at its first use and then kept in the Realm. It sits between
  // the error and RangeError.prototype or TypeError.prototype, so instanceof still works on the
  // thrown value.
  if (!e.r.codeProto[k]) {
    JSObjectRef p = JSObjectMake(ctx, nullptr, nullptr);
    JSObjectSetPrototype(ctx, p, Get(ctx, kind.get(), "prototype"));
    Define(ctx, p, "code", MakeString(ctx, kCodes[k]), false, true, true);
    JSObjectCallAsFunctionCallback cb = k == kBufferOutOfBounds ? &NodeErrorToString<0>
                                        : k == kInvalidArgType  ? &NodeErrorToString<1>
                                                                : &NodeErrorToString<2>;
    JsString name("toString");
    Define(ctx, p, "toString", JSObjectMakeFunctionWithCallback(ctx, name.get(), cb), false, true, true);
    e.r.codeProto[k] = Protected(ctx, p);
  }
  JSValueRef arg = MakeString(ctx, message);
  JSValueRef exc = nullptr;
  JSObjectRef err = JSObjectCallAsConstructor(ctx, kind.object(), 1, &arg, &exc);
  Check(exc);
  // Swapping the prototype after construction adds code and toString without giving the error any
  // own property for them.
  JSObjectSetPrototype(ctx, err, e.r.codeProto[k].get());
  throw Throw{err};
}

// ---- bytes of Uint8Arrays ---------------------------------------------------------------------

struct View {
  // Start of the view's bytes inside engine memory. It holds only until script code may run again,
  // so code that converts an argument in between calls ViewOf anew.
  uint8_t* p = nullptr;
  size_t n = 0;
  // this[i] as the script reads it: the byte, or NaN (undefined) outside.
  double At(double i) const {
    // Written as !(i >= 0) so that a NaN index ends up here as well. A fractional index such as
    // 1.5 also reads as undefined.
    if (!(i >= 0) || i >= static_cast<double>(n) || i != std::trunc(i)) return std::nan("");
    return p[static_cast<size_t>(i)];
  }
  bool Has(double i) const { return i >= 0 && i < static_cast<double>(n) && i == std::trunc(i); }
  // this[i] = x: ignored outside, stored modulo 256 inside.
  void Set(double i, double x) const {
    if (Has(i)) p[static_cast<size_t>(i)] = ToUint8(x);
  }
};

// Asks the engine for the real type. A script can fake the _isBuffer property that IsBuffer reads,
// but not this.
bool IsU8(JSContextRef ctx, JSValueRef v) {
  return JSValueGetTypedArrayType(ctx, v, nullptr) == kJSTypedArrayTypeUint8Array;
}

// `v` must already be known to be a typed array. For a view that starts at byte 8 of its storage,
// p points at that byte 8 and n counts from there.
View ViewOf(JSContextRef ctx, JSValueRef v) {
  View out;
  JSObjectRef o = Obj(v);
  out.n = JSObjectGetTypedArrayLength(ctx, o, nullptr);
  // The engine hands out the start of the whole storage, not of this view.
  if (out.n > 0) {
    out.p = static_cast<uint8_t*>(JSObjectGetTypedArrayBytesPtr(ctx, o, nullptr));
    if (out.p) out.p += JSObjectGetTypedArrayByteOffset(ctx, o, nullptr);
  }
  // Without a pointer the length is dropped as well, so n > 0 guarantees that p can be read.
  if (!out.p) out.n = 0;
  return out;
}

View Self(Env& e, JSObjectRef self) {
  // What the library's first `this.length` gives on such a receiver.
  if (!self || !IsU8(e.ctx, self)) TypeErr(e, "Receiver should be a typed array view");
  return ViewOf(e.ctx, self);
}

// Lets the engine allocate directly, for a length that is already a checked count. The Uint8Array
// starts out zeroed, and changing its prototype makes it a Buffer.
JSObjectRef NewBuffer(Env& e, size_t n) {
  JSValueRef exc = nullptr;
  JSObjectRef a = JSObjectMakeTypedArray(e.ctx, kJSTypedArrayTypeUint8Array, n, &exc);
  Check(exc);
  JSObjectSetPrototype(e.ctx, a, e.r.proto.get());
  return a;
}


// A Buffer over bytes [start, start + len) of the Uint8Array `of` (shared memory).
JSObjectRef SubBuffer(Env& e, JSObjectRef of, size_t start, size_t len) {
  JSValueRef exc = nullptr;
  JSObjectRef ab = JSObjectGetTypedArrayBuffer(e.ctx, of, &exc);
  Check(exc);
  // The offset given to the new view counts from the start of the storage, so the source's own
  // offset is added: byte 2 of a view that starts at 8 is byte 10 of the ArrayBuffer.
  const size_t base = JSObjectGetTypedArrayByteOffset(e.ctx, of, nullptr);
  JSObjectRef a = JSObjectMakeTypedArrayWithArrayBufferAndOffset(e.ctx, kJSTypedArrayTypeUint8Array, ab, base + start,
                                                                 len, &exc);
  Check(exc);
  JSObjectSetPrototype(e.ctx, a, e.r.proto.get());
  return a;
}

constexpr double kMaxLength = 0x7fffffff;

// createBuffer(length): new Uint8Array(length) with the Buffer prototype.
JSObjectRef CreateBuffer(Env& e, double length) {
  // The length goes to the constructor as a script number, so its own rules deal with odd values:
  // 2.7 gives 2 bytes and NaN gives none, while a negative length throws.
  if (length > kMaxLength) RangeErr(e, "The value \"" + NumStr(e.ctx, length) + "\" is invalid for option \"size\"");
  JSValueRef arg = N(e.ctx, length);
  JSValueRef exc = nullptr;
  JSObjectRef a = JSObjectCallAsConstructor(e.ctx, e.r.u8ctor.object(), 1, &arg, &exc);
  Check(exc);
  JSObjectSetPrototype(e.ctx, a, e.r.proto.get());
  return a;
}

// Stricter than CreateBuffer by one: exactly 0x7fffffff is refused here and accepted there.
// Fractions are cut, so 3.7 gives 3, and NaN passes the comparison and becomes 0.
double Checked(Env& e, double length) {
  if (length >= kMaxLength) RangeErr(e, "Attempt to allocate Buffer larger than maximum size: 0x7fffffff bytes");
  return ToInt32(length);
}

// Goes by the _isBuffer property, which an ordinary script object can carry too; BufferBytes does
// the real type check before bytes are touched. The prototype holds _isBuffer itself and is
// therefore excluded by identity.
bool IsBuffer(Env& e, JSValueRef b) {
  if (!b || IsNullish(e.ctx, b)) return false;
  if (!JSValueIsStrictEqual(e.ctx, Get(e.ctx, b, "_isBuffer"), JSValueMakeBoolean(e.ctx, true))) return false;
  return !JSValueIsStrictEqual(e.ctx, b, e.r.proto.get());
}

// isInstance(obj, Uint8Array) for the objects whose bytes can be read.
bool IsUint8Instance(Env& e, JSValueRef v) { return IsU8(e.ctx, v); }

// The bytes of a Buffer argument; objects that only claim to be Buffers are refused.
View BufferBytes(Env& e, JSValueRef v, const char* message) {
  if (!IsU8(e.ctx, v)) TypeErr(e, message);
  return ViewOf(e.ctx, v);
}

// ---- encodings --------------------------------------------------------------------------------

enum class Enc { kHex, kUtf8, kAscii, kLatin1, kBase64, kUcs2, kUnknown };

std::u16string AsciiLower(std::u16string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

Enc EncodingExact(const std::u16string& s) {
  if (s == u"hex") return Enc::kHex;
  if (s == u"utf8" || s == u"utf-8") return Enc::kUtf8;
  if (s == u"ascii") return Enc::kAscii;
  if (s == u"latin1" || s == u"binary") return Enc::kLatin1;
  if (s == u"base64") return Enc::kBase64;
  if (s == u"ucs2" || s == u"ucs-2" || s == u"utf16le" || s == u"utf-16le") return Enc::kUcs2;
  return Enc::kUnknown;
}

// Converts whatever it is given to text, so undefined is looked up as "undefined" and gives false,
// while a Symbol throws.
bool IsEncoding(Env& e, JSValueRef v) { return EncodingExact(AsciiLower(Str16(e.ctx, v))) != Enc::kUnknown; }

// The library's switch: the exact name, else its lower-case form; unknown names fail with the
// lower-cased text.
Enc ResolveEncoding(Env& e, JSValueRef v) {
  // Values that are not strings are looked up by their text, so the number 5 fails with "Unknown
  // encoding: 5".
  if (IsStr(e.ctx, v)) {
    Enc exact = EncodingExact(Str16(e.ctx, v));
    if (exact != Enc::kUnknown) return exact;
  }
  std::u16string lower = AsciiLower(Str16(e.ctx, v));
  Enc enc = EncodingExact(lower);
  if (enc == Enc::kUnknown) {
    JSValueRef s = MakeStr(e.ctx, lower);
    TypeErr(e, "Unknown encoding: " + Str8(e.ctx, s));
  }
  return enc;
}

// Encodes UTF-16 as UTF-8 within a budget of `units` bytes, where 0 and NaN mean no limit. `lead`
// holds a high surrogate waiting for its partner. The pair D83D DE00 combines to 0x1F600 and gives
// F0 9F 98 80; a surrogate without a partner gives EF BF BD.
std::vector<uint8_t> Utf8ToBytes(const std::u16string& s, double units) {
  if (!(units != 0) || std::isnan(units)) units = std::numeric_limits<double>::infinity();
  std::vector<uint8_t> bytes;
  bytes.reserve(s.size());
  int32_t lead = 0;  // 0: none
  const size_t length = s.size();
  for (size_t i = 0; i < length; ++i) {
    int32_t cp = s[i];
    if (cp > 0xD7FF && cp < 0xE000) {
      if (!lead) {
        if (cp > 0xDBFF || i + 1 == length) {
          // The three bytes are charged even when they no longer fit and are not written, so the
          // budget turns negative and the next ordinary character ends the loop.
          if ((units -= 3) > -1) bytes.insert(bytes.end(), {0xEF, 0xBF, 0xBD});
          continue;
        }
        lead = cp;
        continue;
      }
      // Two high surrogates in a row: the first is replaced and the second starts waiting in its
      // place.
      if (cp < 0xDC00) {
        if ((units -= 3) > -1) bytes.insert(bytes.end(), {0xEF, 0xBF, 0xBD});
        lead = cp;
        continue;
      }
      cp = (((lead - 0xD800) << 10) | (cp - 0xDC00)) + 0x10000;
    } else if (lead) {
      // The waiting high surrogate was followed by an ordinary character: the replacement goes out
      // first, then that character is encoded below.
      if ((units -= 3) > -1) bytes.insert(bytes.end(), {0xEF, 0xBF, 0xBD});
    }
    lead = 0;
    if (cp < 0x80) {
      // A character that does not fit whole ends the loop, so the output does not stop in the
      // middle of a sequence.
      if ((units -= 1) < 0) break;
      bytes.push_back(static_cast<uint8_t>(cp));
    } else if (cp < 0x800) {
      if ((units -= 2) < 0) break;
      bytes.push_back(static_cast<uint8_t>(cp >> 6 | 0xC0));
      bytes.push_back(static_cast<uint8_t>((cp & 0x3F) | 0x80));
    } else if (cp < 0x10000) {
      if ((units -= 3) < 0) break;
      bytes.push_back(static_cast<uint8_t>(cp >> 12 | 0xE0));
      bytes.push_back(static_cast<uint8_t>((cp >> 6 & 0x3F) | 0x80));
      bytes.push_back(static_cast<uint8_t>((cp & 0x3F) | 0x80));
    } else {
      if ((units -= 4) < 0) break;
      bytes.push_back(static_cast<uint8_t>(cp >> 18 | 0xF0));
      bytes.push_back(static_cast<uint8_t>((cp >> 12 & 0x3F) | 0x80));
      bytes.push_back(static_cast<uint8_t>((cp >> 6 & 0x3F) | 0x80));
      bytes.push_back(static_cast<uint8_t>((cp & 0x3F) | 0x80));
    }
  }
  return bytes;
}

// Serves both ascii and latin1 and keeps the low byte of each unit: U+0141 is stored as 0x41.
std::vector<uint8_t> AsciiToBytes(const std::u16string& s) {
  std::vector<uint8_t> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<uint8_t>(s[i] & 0xFF);
  return out;
}

// Writes each unit low byte first and charges two bytes for it. With a budget of 5 two units are
// stored, since the third would bring it to -1.
std::vector<uint8_t> Utf16leToBytes(const std::u16string& s, double units) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    if ((units -= 2) < 0) break;  // NaN never stops it, as in the library
    out.push_back(static_cast<uint8_t>(c % 256));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Accepts the ordinary alphabet and the URL form, where '-' stands for '+' and '_' for '/'. -1
// marks a character to be skipped.
int Base64Value(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::vector<uint8_t> Base64ToBytes(const std::u16string& in) {
  // Everything from the first '=' on is dropped, then every character outside the alphabet;
  // fewer than two characters decode to nothing; the rest is padded to a multiple of four.
  std::u16string s;
  for (char16_t c : in) {
    if (c == '=') break;
    if (Base64Value(c) >= 0) s.push_back(c);
  }
  if (s.size() < 2) return {};
  const size_t validLen = s.size();
  const size_t ph = validLen % 4 == 0 ? 0 : 4 - validLen % 4;
  // Worked example: "YWI=" leaves the three characters "YWI", so ph is 1 and outLen is 4 * 3 / 4 -
  // 1 = 2, the bytes 61 62. With five characters ph is 3 and outLen 3: the fifth alone carries too
  // few bits for a byte and is lost.
  const size_t outLen = (validLen + ph) * 3 / 4 - ph;
  std::vector<uint8_t> out(outLen);
  auto v = [&](size_t i) -> uint32_t { return i < validLen ? static_cast<uint32_t>(Base64Value(s[i])) : 0; };
  size_t cur = 0;
  // Leaves the last incomplete group out of the loop. Six characters give len 2, and as the loop
  // steps by four it runs once and stops with i at 4, where the remaining two characters are
  // handled.
  const size_t len = ph > 0 ? validLen - 4 : validLen;
  size_t i = 0;
  auto put = [&](uint32_t b) {
    // Stores past the computed size are dropped, while `cur` still advances.
    if (cur < out.size()) out[cur] = static_cast<uint8_t>(b & 0xFF);
    ++cur;
  };
  // `validLen - 4` may wrap below zero in the library's terms (a negative bound runs no loop).
  if (!(ph > 0 && validLen < 4)) {
    for (i = 0; i < len; i += 4) {
      const uint32_t tmp = v(i) << 18 | v(i + 1) << 12 | v(i + 2) << 6 | v(i + 3);
      put(tmp >> 16);
      put(tmp >> 8);
      put(tmp);
    }
  }
  // Two characters hold 12 bits, of which the upper 8 make one byte.
  if (ph == 2) put(v(i) << 2 | v(i + 1) >> 4);
  if (ph == 1) {
    // Three characters hold 18 bits; the lowest two are shifted out and 16 remain for two bytes.
    const uint32_t tmp = v(i) << 10 | v(i + 1) << 4 | v(i + 2) >> 2;
    put(tmp >> 8);
    put(tmp);
  }
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::u16string Base64Slice(const uint8_t* p, size_t n) {
  std::u16string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t t = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out.push_back(kB64[t >> 18 & 63]);
    out.push_back(kB64[t >> 12 & 63]);
    out.push_back(kB64[t >> 6 & 63]);
    out.push_back(kB64[t & 63]);
  }
  // One byte left: 0x61 gives index 24 and then 16, thus "YQ==". The missing low bits are filled
  // with zeros.
  if (n - i == 1) {
    const uint32_t t = p[i];
    out.push_back(kB64[t >> 2]);
    out.push_back(kB64[(t << 4) & 63]);
    out += u"==";
  } else if (n - i == 2) {
    const uint32_t t = p[i] << 8 | p[i + 1];
    out.push_back(kB64[t >> 10]);
    out.push_back(kB64[(t >> 4) & 63]);
    out.push_back(kB64[(t << 2) & 63]);
    out.push_back('=');
  }
  return out;
}

// Decodes bytes [start, end). The first byte sets the length of the sequence; if the sequence is
// cut off by `end` or malformed, U+FFFD is written and decoding resumes just one byte further on.
// E2 82 41 thus gives two replacements and then "A", so a good character after a broken one is not
// swallowed.
std::u16string Utf8Slice(const uint8_t* buf, size_t start, size_t end) {
  std::u16string res;
  size_t i = start;
  while (i < end) {
    const uint32_t first = buf[i];
    int32_t cp = -1;
    size_t per = first > 0xEF ? 4 : first > 0xDF ? 3 : first > 0xBF ? 2 : 1;
    if (i + per <= end) {
      switch (per) {
        case 1:
          if (first < 0x80) cp = static_cast<int32_t>(first);
          break;
        case 2: {
          const uint32_t b2 = buf[i + 1];
          if ((b2 & 0xC0) == 0x80) {
            const uint32_t t = (first & 0x1F) << 6 | (b2 & 0x3F);
            // The lower bound refuses values written with more bytes than they need, such as C1 81
            // for "A".
            if (t > 0x7F) cp = static_cast<int32_t>(t);
          }
          break;
        }
        case 3: {
          const uint32_t b2 = buf[i + 1], b3 = buf[i + 2];
          if ((b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
            const uint32_t t = (first & 0xF) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F);
            // Besides overlong forms this refuses the surrogate range, which has no valid UTF-8
            // form.
            if (t > 0x7FF && (t < 0xD800 || t > 0xDFFF)) cp = static_cast<int32_t>(t);
          }
          break;
        }
        case 4: {
          const uint32_t b2 = buf[i + 1], b3 = buf[i + 2], b4 = buf[i + 3];
          if ((b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80 && (b4 & 0xC0) == 0x80) {
            // The library masks the first byte with 0xF, not 0x7: kept.
            const uint32_t t = (first & 0xF) << 18 | (b2 & 0x3F) << 12 | (b3 & 0x3F) << 6 | (b4 & 0x3F);
            if (t > 0xFFFF && t < 0x110000) cp = static_cast<int32_t>(t);
          }
          break;
        }
      }
    }
    if (cp < 0) {
      cp = 0xFFFD;
      per = 1;
    } else if (cp > 0xFFFF) {
      // Values above the 16-bit range become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
      // which gives D83D here and DE00 below.
      cp -= 0x10000;
      res.push_back(static_cast<char16_t>(((cp >> 10) & 0x3FF) | 0xD800));
      cp = 0xDC00 | (cp & 0x3FF);
    }
    res.push_back(static_cast<char16_t>(cp));
    i += per;
  }
  return res;
}

std::u16string HexOf(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::u16string out(n * 2, u'0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// The bytes `string` stands for in `enc` (fromString, byteLength, fill): what write() would store
// into a Buffer of unlimited size.
std::vector<uint8_t> Encode(const std::u16string& s, Enc enc) {
  // Hex is absent here and would yield no bytes; FromString handles it before calling. For ucs2
  // the budget equals the full size, so nothing is cut.
  switch (enc) {
    case Enc::kUtf8: return Utf8ToBytes(s, std::numeric_limits<double>::infinity());
    case Enc::kAscii:
    case Enc::kLatin1: return AsciiToBytes(s);
    case Enc::kBase64: return Base64ToBytes(s);
    case Enc::kUcs2: return Utf16leToBytes(s, static_cast<double>(s.size()) * 2);
    default: return {};
  }
}

bool IsJsWhite(char16_t c) {
  return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// parseInt(s, 16) of at most two characters.
double ParseHex(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJsWhite(s[i])) ++i;
  double sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') sign = -1;
    ++i;
  }
  // A pair that is just "0x" is a prefix without digits, so it gives NaN.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
  double v = 0;
  bool any = false;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + d;
    any = true;
  }
  return any ? sign * v : std::nan("");
}

// ---- construction -----------------------------------------------------------------------------

JSValueRef From(Env& e, JSValueRef value, JSValueRef encOrOffset, JSValueRef length);

// An encoding that is missing, empty or not a string means utf8; a name that is given must be
// known, in whatever letter case.
JSObjectRef FromString(Env& e, JSValueRef string, JSValueRef encoding) {
  JSContextRef ctx = e.ctx;
  Enc enc = Enc::kUtf8;
  if (IsStr(ctx, encoding) && JSStringGetLength(JsString::Adopt(JSValueToStringCopy(ctx, encoding, nullptr)).get()) > 0) {
    if (!IsEncoding(e, encoding)) TypeErr(e, "Unknown encoding: " + Str8(ctx, encoding));
    enc = EncodingExact(AsciiLower(Str16(ctx, encoding)));
  }
  const std::u16string s = Str16(ctx, string);
  if (enc == Enc::kHex) {
    // byteLength is half the length, rounded down; what parses may be shorter, and the result is
    // then a view of the first bytes.
    const size_t length = s.size() / 2;
    JSObjectRef buf = CreateBuffer(e, static_cast<double>(length));
    View v = ViewOf(ctx, buf);
    size_t i = 0;
    for (; i < length; ++i) {
      // "abxy" has room for two bytes, but "xy" does not parse, so the result is a one-byte view
      // holding AB over the two-byte storage.
      const double parsed = ParseHex(std::u16string_view(s).substr(i * 2, 2));
      if (std::isnan(parsed)) break;
      v.Set(static_cast<double>(i), parsed);
    }
    if (i != length) return SubBuffer(e, buf, 0, i);
    return buf;
  }
  std::vector<uint8_t> bytes = Encode(s, enc);
  JSObjectRef buf = CreateBuffer(e, static_cast<double>(bytes.size()));
  // An empty result has no storage to point at, so the copy is skipped.
  if (!bytes.empty()) std::memcpy(ViewOf(ctx, buf).p, bytes.data(), bytes.size());
  return buf;
}

// Reads `length` and then the elements by index, as a script would, so getters may run. A missing
// or NaN length gives an empty Buffer, as does a negative one. Elements are taken modulo 256: 257
// is stored as 1, -1 as 255 and text that is no number as 0.
JSObjectRef FromArrayLike(Env& e, JSValueRef array) {
  JSContextRef ctx = e.ctx;
  const double len = Num(ctx, Get(ctx, array, "length"));
  const double length = len < 0 ? 0 : Checked(e, len);
  JSObjectRef buf = CreateBuffer(e, length);
  const size_t n = JSObjectGetTypedArrayLength(ctx, buf, nullptr);
  for (size_t i = 0; i < n; ++i) {
    const double x = Num(ctx, GetIndex(ctx, array, static_cast<unsigned>(i)));
    // Taken anew for each element because reading that element may have run script code.
    View v = ViewOf(ctx, buf);
    v.Set(static_cast<double>(i), ToInt32(x) & 255);
  }
  return buf;
}

// `a + b` for the library's `byteOffset + (length || 0)`.
JSValueRef Add(JSContextRef ctx, JSValueRef a, JSValueRef b) {
  if (IsNum(ctx, a) && IsNum(ctx, b)) return N(ctx, Num(ctx, a) + Num(ctx, b));
  // Script addition joins when one side is text: offset "1" with length 2 gives "12", which the
  // caller's comparison then reads as the number 12.
  if (IsStr(ctx, a) || IsStr(ctx, b)) {
    std::u16string s = Str16(ctx, a) + Str16(ctx, b);
    return MakeStr(ctx, s);
  }
  return N(ctx, Num(ctx, a) + Num(ctx, b));
}

// Creates a Buffer over the ArrayBuffer's own memory, so writes through either show in the other.
// An undefined offset or length compares as NaN and passes the checks below.
JSObjectRef FromArrayBuffer(Env& e, JSValueRef array, JSValueRef byteOffset, JSValueRef length) {
  JSContextRef ctx = e.ctx;
  JSValueRef byteLength = Get(ctx, array, "byteLength");
  if (Lt(ctx, byteOffset, N(ctx, 0)) || Lt(ctx, byteLength, byteOffset)) {
    RangeErr(e, "\"offset\" is outside of buffer bounds");
  }
  if (Lt(ctx, byteLength, Add(ctx, byteOffset, Truthy(ctx, length) ? length : N(ctx, 0)))) {
    RangeErr(e, "\"length\" is outside of buffer bounds");
  }
  JSValueRef args[3] = {array, byteOffset, length};
  // The constructor is called with as many arguments as were given, so that its own defaults
  // apply: offset 0 and a length up to the end.
  size_t argc = 3;
  if (IsUndef(ctx, byteOffset) && IsUndef(ctx, length)) argc = 1;
  else if (IsUndef(ctx, length)) argc = 2;
  JSValueRef exc = nullptr;
  JSObjectRef buf = JSObjectCallAsConstructor(ctx, e.r.u8ctor.object(), argc, args, &exc);
  Check(exc);
  JSObjectSetPrototype(ctx, buf, e.r.proto.get());
  return buf;
}

// Beyond the plain instance test it accepts a value whose constructor is named "ArrayBuffer",
// which also covers one created in another script context.
bool IsArrayBufferInstance(Env& e, JSValueRef v) {
  JSContextRef ctx = e.ctx;
  if (!JSValueIsObject(ctx, v)) {
    if (IsNullish(ctx, v)) return false;
  } else {
    JSValueRef exc = nullptr;
    if (JSValueIsInstanceOfConstructor(ctx, v, e.r.abctor.object(), &exc)) return true;
    Check(exc);
  }
  JSValueRef c = Get(ctx, v, "constructor");
  if (IsNullish(ctx, c)) return false;
  JSValueRef name = Get(ctx, c, "name");
  if (IsNullish(ctx, name)) return false;
  return JSValueIsStrictEqual(ctx, name, MakeString(ctx, "ArrayBuffer"));
}

// The result has memory of its own, so later writes to the source do not reach it.
JSObjectRef CopyOf(Env& e, const View& v) {
  JSObjectRef buf = NewBuffer(e, v.n);
  if (v.n) std::memcpy(ViewOf(e.ctx, buf).p, v.p, v.n);
  return buf;
}

// Handles Buffers, array-likes and the form toJSON produces. nullopt says that the object is none
// of these, and From then tries Symbol.toPrimitive.
std::optional<JSObjectRef> FromObject(Env& e, JSValueRef obj) {
  JSContextRef ctx = e.ctx;
  if (IsBuffer(e, obj)) {
    if (IsU8(ctx, obj)) return CopyOf(e, ViewOf(ctx, obj));
    return FromArrayLike(e, obj);
  }
  JSValueRef length = Get(ctx, obj, "length");
  if (!IsUndef(ctx, length)) {
    // A length that is present but not a usable number gives an empty Buffer, not an error:
    // {length: "3"} ends here.
    if (!IsNum(ctx, length) || std::isnan(Num(ctx, length))) return CreateBuffer(e, 0);
    return FromArrayLike(e, obj);
  }
  // Reads back what PToJSON writes, {type: "Buffer", data: [...]}, so a Buffer that went through
  // JSON can be restored.
  if (JSValueIsStrictEqual(ctx, Get(ctx, obj, "type"), MakeString(ctx, "Buffer"))) {
    JSValueRef data = Get(ctx, obj, "data");
    if (JSValueIsArray(ctx, data)) return FromArrayLike(e, data);
  }
  return std::nullopt;
}

[[noreturn]] void FirstArgumentError(Env& e, JSValueRef value) {
  TypeErr(e,
          "The first argument must be one of type string, Buffer, ArrayBuffer, Array, or Array-like Object. "
          "Received type " +
              TypeOf(e.ctx, value));
}

// Picks the source form by a fixed order of tests, and the order matters: strings and typed arrays
// are settled before properties are read, and objects that wrap a value come back through here by
// recursion. A String object holding "x", for example, gives "x" from valueOf and then goes to
// FromString.
JSValueRef From(Env& e, JSValueRef value, JSValueRef encOrOffset, JSValueRef length) {
  JSContextRef ctx = e.ctx;
  if (IsStr(ctx, value)) return FromString(e, value, encOrOffset);
  const JSTypedArrayType tat = JSValueGetTypedArrayType(ctx, value, nullptr);
  if (tat != kJSTypedArrayTypeNone && tat != kJSTypedArrayTypeArrayBuffer) {
    // Bytes are copied as a block. Other element types go one element at a time, so a Uint16Array
    // holding 257 yields the single byte 1.
    if (tat == kJSTypedArrayTypeUint8Array) return CopyOf(e, ViewOf(ctx, value));
    return FromArrayLike(e, value);
  }
  // A DataView is a view as well (ArrayBuffer.isView), read as an array-like without a length.
  if (JSValueIsObject(ctx, value)) {
    JSValueRef exc = nullptr;
    const bool dataView = JSValueIsInstanceOfConstructor(ctx, value, e.r.dvctor.object(), &exc);
    Check(exc);
    if (dataView) return FromArrayLike(e, value);
  }
  // Must precede the property reads below, which would fail on null or undefined with the engine's
  // message instead of this one.
  if (IsNullish(ctx, value)) FirstArgumentError(e, value);
  if (IsArrayBufferInstance(e, value) || IsArrayBufferInstance(e, Get(ctx, value, "buffer"))) {
    return FromArrayBuffer(e, value, encOrOffset, length);
  }
  if (IsNum(ctx, value)) TypeErr(e, "The \"value\" argument must not be of type number. Received type number");
  JSValueRef valueOfFn = Get(ctx, value, "valueOf");
  JSValueRef valueOf = valueOfFn;
  if (Truthy(ctx, valueOfFn)) {
    if (!JSValueIsObject(ctx, valueOfFn) || !JSObjectIsFunction(ctx, Obj(valueOfFn))) {
      TypeErr(e, "value.valueOf is not a function");
    }
    valueOf = Call(ctx, valueOfFn, value, {});
  }
  // The default valueOf returns the object itself; recursing on that would not end, so such
  // objects go on to the tests below.
  if (!IsNullish(ctx, valueOf) && !JSValueIsStrictEqual(ctx, valueOf, value)) {
    return From(e, valueOf, encOrOffset, length);
  }
  if (auto b = FromObject(e, value)) return *b;
  // Of the primitives only symbols have a Symbol.toPrimitive; theirs hands back the symbol,
  // and the library then recurses until the stack runs out.
  if (!JSValueIsObject(ctx, value)) FirstArgumentError(e, value);
  JSValueRef exc = nullptr;
  JSObjectRef o = JSValueToObject(ctx, value, &exc);
  Check(exc);
  JSValueRef prim = JSObjectGetPropertyForKey(ctx, o, e.r.toPrimitive.get(), &exc);
  Check(exc);
  if (JSValueIsObject(ctx, prim) && JSObjectIsFunction(ctx, Obj(prim))) {
    // The "string" hint asks the object for its text form, and whatever it returns is examined
    // from the start again.
    return From(e, Call(ctx, prim, value, {MakeString(ctx, "string")}), encOrOffset, length);
  }
  FirstArgumentError(e, value);
}

// NaN passes because it is not smaller than 0; the allocation then produces an empty Buffer.
void AssertSize(Env& e, JSValueRef size) {
  if (!IsNum(e.ctx, size)) TypeErr(e, "\"size\" argument must be of type number");
  const double d = Num(e.ctx, size);
  if (d < 0) RangeErr(e, "The value \"" + NumStr(e.ctx, d) + "\" is invalid for option \"size\"");
}

// Despite the name the bytes start as zeros, since the memory comes from the Uint8Array
// constructor. Fractions are cut by Checked.
JSObjectRef AllocUnsafe(Env& e, JSValueRef size) {
  AssertSize(e, size);
  const double d = Num(e.ctx, size);
  return CreateBuffer(e, d < 0 ? 0 : Checked(e, d));
}

JSValueRef Fill(Env& e, JSObjectRef self, JSValueRef val, JSValueRef start, JSValueRef end, JSValueRef encoding);

JSValueRef Alloc(Env& e, JSValueRef size, JSValueRef fill, JSValueRef encoding) {
  AssertSize(e, size);
  const double d = Num(e.ctx, size);
  JSObjectRef buf = CreateBuffer(e, d);
  if (d <= 0) return buf;
  if (!IsUndef(e.ctx, fill)) {
    JSValueRef u = JSValueMakeUndefined(e.ctx);
    // The encoding is handed over in the place of the start index, where Fill recognises it by its
    // type when the fill value is a string.
    if (IsStr(e.ctx, encoding)) return Fill(e, buf, fill, encoding, u, u);
    return Fill(e, buf, fill, u, u, u);
  }
  return buf;
}

// ---- static methods ---------------------------------------------------------------------------

JSValueRef BufferCall(Env& e, JSValueRef arg, JSValueRef encOrOffset, JSValueRef length) {
  if (IsNum(e.ctx, arg)) {
    if (IsStr(e.ctx, encOrOffset)) {
      TypeErr(e, "The \"string\" argument must be of type string. Received type number");
    }
    return AllocUnsafe(e, arg);
  }
  return From(e, arg, encOrOffset, length);
}

JSValueRef SFrom(Env& e, JSObjectRef, const Args& a) { return From(e, a[0], a[1], a[2]); }
JSValueRef SAlloc(Env& e, JSObjectRef, const Args& a) { return Alloc(e, a[0], a[1], a[2]); }
JSValueRef SAllocUnsafe(Env& e, JSObjectRef, const Args& a) { return AllocUnsafe(e, a[0]); }
JSValueRef SIsBuffer(Env& e, JSObjectRef, const Args& a) { return JSValueMakeBoolean(e.ctx, IsBuffer(e, a[0])); }
JSValueRef SIsEncoding(Env& e, JSObjectRef, const Args& a) { return JSValueMakeBoolean(e.ctx, IsEncoding(e, a[0])); }

// Compares byte by byte over the common length; if that part is equal the shorter one sorts first.
// 01 02 against 01 02 00 gives -1.
int CompareBytes(const uint8_t* a, size_t x, const uint8_t* b, size_t y) {
  const size_t len = std::min(x, y);
  for (size_t i = 0; i < len; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return x < y ? -1 : y < x ? 1 : 0;
}

JSValueRef SCompare(Env& e, JSObjectRef, const Args& a) {
  const char* msg = "The \"buf1\", \"buf2\" arguments must be one of type Buffer or Uint8Array";
  JSValueRef x = a[0], y = a[1];
  // Objects that merely carry _isBuffer get past these two tests and are refused by BufferBytes,
  // which needs real bytes.
  if (!IsUint8Instance(e, x) && !IsBuffer(e, x)) TypeErr(e, msg);
  if (!IsUint8Instance(e, y) && !IsBuffer(e, y)) TypeErr(e, msg);
  View vx = BufferBytes(e, x, msg), vy = BufferBytes(e, y, msg);
  return N(e.ctx, CompareBytes(vx.p, vx.n, vy.p, vy.n));
}

// Counts the bytes a string takes in an encoding. utf8 and base64 are actually encoded and
// measured, so lone surrogates and skipped characters count as they would be stored. With true as
// third argument an unknown encoding gives -1 instead of the utf8 count.
JSValueRef SByteLength(Env& e, JSObjectRef, const Args& a) {
  JSContextRef ctx = e.ctx;
  JSValueRef string = a[0];
  if (IsBuffer(e, string)) return Get(ctx, string, "length");
  const JSTypedArrayType tat = JSValueGetTypedArrayType(ctx, string, nullptr);
  if (tat != kJSTypedArrayTypeNone || IsArrayBufferInstance(e, string)) return Get(ctx, string, "byteLength");
  if (!IsStr(ctx, string)) {
    TypeErr(e, "The \"string\" argument must be one of type string, Buffer, or ArrayBuffer. Received type " +
                   TypeOf(ctx, string));
  }
  const std::u16string s = Str16(ctx, string);
  const bool mustMatch = a.argc > 2 && JSValueIsStrictEqual(ctx, a[2], JSValueMakeBoolean(ctx, true));
  if (!mustMatch && s.empty()) return N(ctx, 0);
  JSValueRef encoding = a[1];
  Enc enc = IsStr(ctx, encoding) ? EncodingExact(Str16(ctx, encoding)) : Enc::kUnknown;
  // A missing encoding is looked up as "undefined", is not found and so falls to the utf8 count.
  if (enc == Enc::kUnknown) enc = EncodingExact(AsciiLower(Str16(ctx, encoding)));
  switch (enc) {
    case Enc::kAscii:
    case Enc::kLatin1: return N(ctx, static_cast<double>(s.size()));
    case Enc::kUcs2: return N(ctx, static_cast<double>(s.size()) * 2);
    // An odd last digit does not count: "abc" gives 1.
    case Enc::kHex: return N(ctx, static_cast<double>(s.size() >> 1));
    case Enc::kBase64: return N(ctx, static_cast<double>(Base64ToBytes(s).size()));
    case Enc::kUtf8: return N(ctx, static_cast<double>(Utf8ToBytes(s, 0).size()));
    case Enc::kUnknown:
      if (mustMatch) return N(ctx, -1);
      return N(ctx, static_cast<double>(Utf8ToBytes(s, 0).size()));
  }
  return N(ctx, 0);
}

JSValueRef SConcat(Env& e, JSObjectRef, const Args& a) {
  JSContextRef ctx = e.ctx;
  JSValueRef list = a[0];
  const char* msg = "\"list\" argument must be an Array of Buffers";
  if (!JSValueIsArray(ctx, list)) TypeErr(e, msg);
  const double count = Num(ctx, Get(ctx, list, "length"));
  if (count == 0) return CreateBuffer(e, 0);
  JSValueRef length = a[1];
  // Without a given length the sizes are added up first, which reads the list twice. A given
  // length that is shorter cuts the data; a longer one leaves zeros at the end.
  if (IsUndef(ctx, length)) {
    double total = 0;
    for (unsigned i = 0; i < count; ++i) total += Num(ctx, Get(ctx, GetIndex(ctx, list, i), "length"));
    length = N(ctx, total);
  }
  JSObjectRef buffer = AllocUnsafe(e, length);
  const size_t size = JSObjectGetTypedArrayLength(ctx, buffer, nullptr);
  double pos = 0;
  for (unsigned i = 0; i < count; ++i) {
    JSValueRef item = GetIndex(ctx, list, i);
    if (!IsU8(ctx, item)) {
      if (!IsBuffer(e, item)) TypeErr(e, msg);
      TypeErr(e, msg);
    }
    // Both views are taken after the item was read, since that read can run script code.
    View src = ViewOf(ctx, item);
    View dst = ViewOf(ctx, buffer);
    if (pos < static_cast<double>(size)) {
      const size_t at = static_cast<size_t>(pos);
      const size_t n = std::min(src.n, size - at);
      if (n) std::memmove(dst.p + at, src.p, n);
    }
    pos += static_cast<double>(src.n);
  }
  return buffer;
}

// ---- prototype: strings -----------------------------------------------------------------------

JSValueRef SliceString(Env& e, const View& v, Enc enc, size_t start, size_t end) {
  JSContextRef ctx = e.ctx;
  // Clamped to the view once more, so that the reads below stay inside it even if it is shorter
  // than when the caller computed the range.
  end = std::min(end, v.n);
  if (start > end) start = end;
  const uint8_t* p = v.p;
  switch (enc) {
    case Enc::kHex: return MakeStr(ctx, HexOf(p + start, end - start));
    case Enc::kUtf8: return MakeStr(ctx, Utf8Slice(p, start, end));
    case Enc::kAscii: {
      std::u16string s(end - start, 0);
      // ascii drops the top bit, so E9 becomes 69; latin1 below keeps the byte as it is.
      for (size_t i = start; i < end; ++i) s[i - start] = static_cast<char16_t>(p[i] & 0x7F);
      return MakeStr(ctx, s);
    }
    case Enc::kLatin1: {
      std::u16string s(end - start, 0);
      for (size_t i = start; i < end; ++i) s[i - start] = p[i];
      return MakeStr(ctx, s);
    }
    case Enc::kBase64: return MakeStr(ctx, Base64Slice(p + start, end - start));
    case Enc::kUcs2: {
      std::u16string s;
      // The condition needs a complete pair, so an odd last byte is left out.
      for (size_t i = start; i + 1 < end; i += 2) s.push_back(static_cast<char16_t>(p[i] + p[i + 1] * 256));
      return MakeStr(ctx, s);
    }
    default: return MakeStr(ctx, std::u16string());
  }
}

// Start and end are limited to the Buffer, and an empty or reversed range gives "" before the
// encoding is looked at, so an unknown name fails only when there are bytes to convert.
JSValueRef PToString(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  const double length = static_cast<double>(v.n);
  if (v.n == 0) return MakeStr(ctx, std::u16string());
  if (a.argc == 0) return MakeStr(ctx, Utf8Slice(v.p, 0, v.n));
  JSValueRef encoding = a[0], startV = a[1], endV = a[2];
  double start = IsUndef(ctx, startV) ? 0 : Num(ctx, startV);
  if (start < 0) start = 0;
  if (start > length) return MakeStr(ctx, std::u16string());
  double end = IsUndef(ctx, endV) ? length : Num(ctx, endV);
  if (end > length) end = length;
  if (end <= 0) return MakeStr(ctx, std::u16string());
  // Cuts fractions and turns NaN into 0: a NaN start begins at 0, and a NaN end makes the range
  // empty.
  const uint32_t e32 = ToUint32(end), s32 = ToUint32(start);
  if (e32 <= s32) return MakeStr(ctx, std::u16string());
  Enc enc = Enc::kUtf8;
  if (Truthy(ctx, encoding)) enc = ResolveEncoding(e, encoding);
  // Converting start, end and encoding may have run script code, so the bytes are located again.
  v = ViewOf(ctx, self);
  return SliceString(e, v, enc, s32, e32);
}

// Shows at most 50 bytes: 01 02 gives "<Buffer 01 02>", and a longer Buffer gets dots before the
// closing bracket.
JSValueRef PInspect(Env& e, JSObjectRef self, const Args&) {
  View v = Self(e, self);
  const size_t n = std::min<size_t>(v.n, 50);
  std::u16string hex = HexOf(v.p, n);
  std::u16string s = u"<Buffer ";
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s += hex.substr(2 * i, 2);
  }
  if (v.n > 50) s += u" ... ";
  s += u">";
  return MakeStr(e.ctx, s);
}

JSValueRef PToJSON(Env& e, JSObjectRef self, const Args&) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  std::vector<JSValueRef> items(v.n);
  for (size_t i = 0; i < v.n; ++i) items[i] = N(ctx, v.p[i]);
  JSValueRef exc = nullptr;
  JSObjectRef data = JSObjectMakeArray(ctx, items.size(), items.data(), &exc);
  Check(exc);
  JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
  Put(ctx, out, "type", MakeString(ctx, "Buffer"));
  Put(ctx, out, "data", data);
  return out;
}

// Stores until `length`, the end of the target or the end of the source is reached, whichever
// comes first, and returns the count stored.
size_t Blit(const std::vector<uint8_t>& src, const View& dst, double offset, double length) {
  size_t i = 0;
  for (; static_cast<double>(i) < length; ++i) {
    if (static_cast<double>(i) + offset >= static_cast<double>(dst.n) || i >= src.size()) break;
    dst.Set(static_cast<double>(i) + offset, src[i]);
  }
  return i;
}

// Accepts write(string), write(string, encoding) and write(string, offset[, length][, encoding]);
// the types of the arguments decide which form is meant. Returns the number of bytes stored, which
// is less than the string needs when space runs out.
JSValueRef PWrite(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  JSValueRef string = a[0], offsetV = a[1], lengthV = a[2], encoding = a[3];
  const double len = static_cast<double>(v.n);
  double offset = 0;
  std::optional<double> length;
  if (IsUndef(ctx, offsetV)) {
    encoding = MakeString(ctx, "utf8");
    length = len;
  } else if (IsUndef(ctx, lengthV) && IsStr(ctx, offsetV)) {
    encoding = offsetV;
    length = len;
  } else if (std::isfinite(Num(ctx, offsetV))) {
    offset = ToUint32(Num(ctx, offsetV));
    // If the third argument is not a number it is taken as the encoding: write(s, 2, "hex") leaves
    // `length` empty, and it is then set to the space that remains.
    if (std::isfinite(Num(ctx, lengthV))) {
      length = ToUint32(Num(ctx, lengthV));
      if (IsUndef(ctx, encoding)) encoding = MakeString(ctx, "utf8");
    } else {
      encoding = lengthV;
    }
  } else {
    PlainErr(e, "Buffer.write(string, encoding, offset[, length]) is no longer supported");
  }
  const double remaining = len - offset;
  // With 10 bytes, offset 7 and length 5 the write is limited to 3.
  if (!length || *length > remaining) length = remaining;
  const bool isStr = IsStr(ctx, string);
  double strLen = 0;
  if (isStr) {
    strLen = static_cast<double>(Str16(ctx, string).size());
  } else {
    JSValueRef l = Get(ctx, string, "length");
    if (!IsUndef(ctx, l)) strLen = Num(ctx, l);
  }
  if ((strLen > 0 && (*length < 0 || offset < 0)) || offset > len) {
    RangeErr(e, "Attempt to write outside buffer bounds");
  }
  Enc enc = Enc::kUtf8;
  if (Truthy(ctx, encoding)) enc = ResolveEncoding(e, encoding);
  if (!isStr) {
    if (!(strLen > 0)) return N(ctx, 0);
    TypeErr(e, "The \"string\" argument must be of type string");
  }
  const std::u16string s = Str16(ctx, string);
  // Every argument has been converted by now, so this view is the one to write through.
  v = ViewOf(ctx, self);
  switch (enc) {
    case Enc::kHex: {
      double length2 = *length;
      // hexWrite takes `length || remaining`.
      if (!(length2 != 0) || std::isnan(length2)) length2 = len - offset;
      else if (length2 > len - offset) length2 = len - offset;
      // This may be a fraction. Three digits give 1.5, so the loop runs twice and "abc" stores AB
      // and 0C, whereas Buffer.from("abc", "hex") keeps just AB.
      if (length2 > static_cast<double>(s.size()) / 2) length2 = static_cast<double>(s.size()) / 2;
      size_t i = 0;
      for (; static_cast<double>(i) < length2; ++i) {
        const size_t at = i * 2;
        const double parsed = ParseHex(at < s.size() ? std::u16string_view(s).substr(at, 2) : std::u16string_view());
        if (std::isnan(parsed)) break;
        v.Set(offset + static_cast<double>(i), parsed);
      }
      return N(ctx, static_cast<double>(i));
    }
    // The budget is the space left, so a character that would cross the end of the Buffer is left
    // out whole; a smaller explicit length can still cut one in Blit. With no space left the
    // budget of 0 means unlimited, but Blit then stores nothing.
    case Enc::kUtf8: return N(ctx, static_cast<double>(Blit(Utf8ToBytes(s, len - offset), v, offset, *length)));
    case Enc::kAscii:
    case Enc::kLatin1: return N(ctx, static_cast<double>(Blit(AsciiToBytes(s), v, offset, *length)));
    case Enc::kBase64: return N(ctx, static_cast<double>(Blit(Base64ToBytes(s), v, offset, *length)));
    case Enc::kUcs2: return N(ctx, static_cast<double>(Blit(Utf16leToBytes(s, len - offset), v, offset, *length)));
    default: return N(ctx, 0);
  }
}

// ---- prototype: comparison and search ---------------------------------------------------------

JSValueRef PEquals(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  if (!IsBuffer(e, a[0])) TypeErr(e, "Argument must be a Buffer");
  // A Buffer compared with itself needs no look at its bytes.
  if (self && JSValueIsStrictEqual(ctx, self, a[0])) return JSValueMakeBoolean(ctx, true);
  const char* msg = "The \"buf1\", \"buf2\" arguments must be one of type Buffer or Uint8Array";
  if (!self || (!IsU8(ctx, self) && !IsBuffer(e, self))) TypeErr(e, msg);
  View x = BufferBytes(e, self, msg), y = BufferBytes(e, a[0], msg);
  return JSValueMakeBoolean(ctx, CompareBytes(x.p, x.n, y.p, y.n) == 0);
}

JSValueRef PCompare(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  JSValueRef target = a[0];
  if (!IsU8(ctx, target) && !IsBuffer(e, target)) {
    TypeErr(e, "The \"target\" argument must be one of type Buffer or Uint8Array. Received type " +
                   TypeOf(ctx, target));
  }
  View t = BufferBytes(e, target, "The \"target\" argument must be one of type Buffer or Uint8Array");
  View v = Self(e, self);
  JSValueRef start = a[1], end = a[2], thisStart = a[3], thisEnd = a[4];
  if (IsUndef(ctx, start)) start = N(ctx, 0);
  if (IsUndef(ctx, end)) end = N(ctx, static_cast<double>(t.n));
  if (IsUndef(ctx, thisStart)) thisStart = N(ctx, 0);
  if (IsUndef(ctx, thisEnd)) thisEnd = N(ctx, static_cast<double>(v.n));
  // Comparisons with NaN are false, so an argument that is not a number passes here and becomes 0
  // in the conversions below.
  if (Lt(ctx, start, N(ctx, 0)) || Gt(ctx, end, N(ctx, static_cast<double>(t.n))) || Lt(ctx, thisStart, N(ctx, 0)) ||
      Gt(ctx, thisEnd, N(ctx, static_cast<double>(v.n)))) {
    RangeErr(e, "out of range index");
  }
  // Empty ranges are settled before bytes are read: two empty ones are equal, and an empty one
  // sorts before one that has bytes.
  const bool thisEmpty = Ge(ctx, thisStart, thisEnd);
  const bool targetEmpty = Ge(ctx, start, end);
  if (thisEmpty && targetEmpty) return N(ctx, 0);
  if (thisEmpty) return N(ctx, -1);
  if (targetEmpty) return N(ctx, 1);
  const uint32_t s = ToUint32(Num(ctx, start)), en = ToUint32(Num(ctx, end));
  const uint32_t ts = ToUint32(Num(ctx, thisStart)), te = ToUint32(Num(ctx, thisEnd));
  t = ViewOf(ctx, target);
  v = ViewOf(ctx, self);
  // The library compares copies clamped by slice(); the bounds were checked above.
  const size_t tsC = std::min<size_t>(ts, v.n), teC = std::min<size_t>(std::max(te, ts), v.n);
  const size_t sC = std::min<size_t>(s, t.n), enC = std::min<size_t>(std::max(en, s), t.n);
  // x and y first hold the two lengths and are overwritten by the first pair of bytes that
  // differs, so the last line decides either way: equal bytes with lengths 3 and 5 give -1.
  double x = static_cast<double>(te) - ts, y = static_cast<double>(en) - s;
  const double len = std::min(x, y);
  for (size_t i = 0; static_cast<double>(i) < len; ++i) {
    const bool hasA = tsC + i < teC, hasB = sC + i < enC;
    if (!hasA || !hasB) {
      if (hasA != hasB) {  // undefined against a byte: neither smaller nor larger
        return N(ctx, 0);
      }
      break;
    }
    const uint8_t ca = v.p[tsC + i], cb = t.p[sC + i];
    if (ca != cb) {
      x = ca;
      y = cb;
      break;
    }
  }
  return N(ctx, x < y ? -1 : y < x ? 1 : 0);
}

// arrayIndexOf of the library, with its index arithmetic in script numbers.
double ArrayIndexOf(Env& e, const View& arr, const View& val, double byteOffset, JSValueRef encoding, bool dir) {
  JSContextRef ctx = e.ctx;
  double indexSize = 1;
  double arrLength = static_cast<double>(arr.n);
  double valLength = static_cast<double>(val.n);
  if (!IsUndef(ctx, encoding)) {
    const std::u16string enc = AsciiLower(Str16(ctx, encoding));
    if (enc == u"ucs2" || enc == u"ucs-2" || enc == u"utf16le" || enc == u"utf-16le") {
      if (arr.n < 2 || val.n < 2) return -1;
      indexSize = 2;
      arrLength /= 2;
      valLength /= 2;
      byteOffset /= 2;
    }
  }
  auto read = [&](const View& buf, double i) -> double {
    if (indexSize == 1) return buf.At(i);
    // buf.readUInt16BE(i * 2): offset >>> 0, then the bounds check
    const double off = ToUint32(i * indexSize);
    if (off + 2 > static_cast<double>(buf.n)) RangeErr(e, "Trying to access beyond buffer length");
    return static_cast<double>(buf.p[static_cast<size_t>(off)] << 8 | buf.p[static_cast<size_t>(off) + 1]);
  };
  // undefined === undefined holds; NaN stands for undefined here.
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  if (dir) {
    double found = -1;
    // `found` marks where the current partial match began. On a mismatch i returns to that place
    // and the loop goes on one further. Searching "aab" in "aaab": the match from 0 fails at index
    // 2, the search resumes at 1, and 1 is returned.
    for (double i = byteOffset; i < arrLength; i++) {
      if (same(read(arr, i), read(val, found == -1 ? 0 : i - found))) {
        if (found == -1) found = i;
        if (i - found + 1 == valLength) return found * indexSize;
      } else {
        if (found != -1) i -= i - found;
        found = -1;
      }
    }
  } else {
    // Starts no later than where the whole value still fits: with 10 bytes, a value of 3 and
    // offset 9 the search begins at 7.
    if (byteOffset + valLength > arrLength) byteOffset = arrLength - valLength;
    for (double i = byteOffset; i >= 0; i--) {
      bool found = true;
      for (double j = 0; j < valLength; j++) {
        if (!same(read(arr, i + j), read(val, j))) {
          found = false;
          break;
        }
      }
      if (found) return i;
    }
  }
  return -1;
}

// Serves indexOf, lastIndexOf and includes; -1 means not found. It settles the start offset first,
// then searches by the type of `val`: text is encoded to bytes, a Buffer is matched whole, and a
// number is matched by its low byte.
double IndexOf(Env& e, JSObjectRef self, JSValueRef val, JSValueRef byteOffsetV, JSValueRef encoding, bool dir) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  if (v.n == 0) return -1;
  const double len = static_cast<double>(v.n);
  double byteOffset;
  // A string in the place of the offset is the encoding, and the search then starts at 0.
  if (IsStr(ctx, byteOffsetV)) {
    encoding = byteOffsetV;
    byteOffset = 0;
  } else {
    byteOffset = Num(ctx, byteOffsetV);
    if (byteOffset > 0x7fffffff) byteOffset = 0x7fffffff;
    else if (byteOffset < -2147483648.0) byteOffset = -2147483648.0;
  }
  // Without a usable offset the whole Buffer is searched, from the front or from the back
  // according to direction.
  if (std::isnan(byteOffset)) byteOffset = dir ? 0 : len - 1;
  // Negative offsets count from the end: -2 in 10 bytes is 8. If the result is still negative, a
  // forward search starts at 0 and a backward one finds nothing.
  if (byteOffset < 0) byteOffset = len + byteOffset;
  if (byteOffset >= len) {
    if (dir) return -1;
    byteOffset = len - 1;
  } else if (byteOffset < 0) {
    if (dir) byteOffset = 0;
    else return -1;
  }
  if (IsStr(ctx, val)) val = FromString(e, val, encoding);
  if (IsBuffer(e, val)) {
    View needle = BufferBytes(e, val, "val must be string, number or Buffer");
    if (needle.n == 0) return -1;
    v = ViewOf(ctx, self);
    return ArrayIndexOf(e, v, needle, byteOffset, encoding, dir);
  }
  if (IsNum(ctx, val)) {
    // Just the low byte counts, so 257 looks for the byte 1.
    const uint8_t b = static_cast<uint8_t>(ToInt32(Num(ctx, val)) & 0xFF);
    v = ViewOf(ctx, self);
    const double from = std::trunc(byteOffset);
    if (dir) {
      for (size_t i = static_cast<size_t>(from); i < v.n; ++i)
        if (v.p[i] == b) return static_cast<double>(i);
    } else {
      for (double i = std::min(from, len - 1); i >= 0; --i)
        if (v.p[static_cast<size_t>(i)] == b) return i;
    }
    return -1;
  }
  TypeErr(e, "val must be string, number or Buffer");
}

// Adding 0.0 keeps a negative zero from reaching the script.
JSValueRef PIndexOf(Env& e, JSObjectRef self, const Args& a) { return N(e.ctx, IndexOf(e, self, a[0], a[1], a[2], true) + 0.0); }
JSValueRef PLastIndexOf(Env& e, JSObjectRef self, const Args& a) {
  return N(e.ctx, IndexOf(e, self, a[0], a[1], a[2], false) + 0.0);
}
JSValueRef PIncludes(Env& e, JSObjectRef self, const Args& a) {
  return JSValueMakeBoolean(e.ctx, IndexOf(e, self, a[0], a[1], a[2], true) != -1);
}

// ---- prototype: fill, copy, slice, swap -------------------------------------------------------

JSValueRef Fill(Env& e, JSObjectRef self, JSValueRef val, JSValueRef start, JSValueRef end, JSValueRef encoding) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  const double len = static_cast<double>(v.n);
  JSValueRef lenV = N(ctx, len);
  std::optional<double> numeric;
  if (IsStr(ctx, val)) {
    if (IsStr(ctx, start)) {
      encoding = start;
      start = N(ctx, 0);
      end = lenV;
    } else if (IsStr(ctx, end)) {
      encoding = end;
      end = lenV;
    }
    if (!IsUndef(ctx, encoding) && !IsStr(ctx, encoding)) TypeErr(e, "encoding must be a string");
    if (IsStr(ctx, encoding) && !IsEncoding(e, encoding)) TypeErr(e, "Unknown encoding: " + Str8(ctx, encoding));
    const std::u16string s = Str16(ctx, val);
    // A one-character string under exactly "utf8" below 128, or under exactly "latin1", is a
    // single byte and needs no pattern.
    if (s.size() == 1) {
      const bool utf8 = JSValueIsStrictEqual(ctx, encoding, MakeString(ctx, "utf8"));
      const bool latin1 = JSValueIsStrictEqual(ctx, encoding, MakeString(ctx, "latin1"));
      if ((utf8 && s[0] < 128) || latin1) numeric = s[0];
    }
  } else if (IsNum(ctx, val)) {
    numeric = ToInt32(Num(ctx, val)) & 255;
  } else if (JSValueIsBoolean(ctx, val)) {
    numeric = Truthy(ctx, val) ? 1 : 0;
  }
  // Checked before anything is written. An undefined start or end compares as NaN and passes;
  // below they become 0 and the full length.
  if (Lt(ctx, start, N(ctx, 0)) || Lt(ctx, lenV, start) || Lt(ctx, lenV, end)) RangeErr(e, "Out of range index");
  if (Le(ctx, end, start)) return self;
  const double s = ToUint32(Num(ctx, start));
  const double en = IsUndef(ctx, end) ? len : ToUint32(Num(ctx, end));
  // An empty string, null or undefined fills with zeros.
  if (!numeric && !Truthy(ctx, val)) numeric = 0;
  // With a NaN start, end -1 passes the range check but converts with >>> 0 to 2^32 - 1: stores
  // past the view do nothing, so stop at its end rather than step through them.
  if (numeric) {
    v = ViewOf(ctx, self);
    const double stop = std::min(en, static_cast<double>(v.n));
    for (double i = s; i < stop; ++i) v.Set(i, *numeric);
    return self;
  }
  JSValueRef src = IsBuffer(e, val) ? val : From(e, val, encoding, JSValueMakeUndefined(ctx));
  View bytes = BufferBytes(e, src, "\"value\" argument must be a Buffer");
  // Text that is not empty can still decode to nothing, as "zz" in hex does; a pattern without
  // bytes could not be repeated.
  if (bytes.n == 0) TypeErr(e, "The value \"" + Str8(ctx, val) + "\" is invalid for argument \"value\"");
  v = ViewOf(ctx, self);
  bytes = ViewOf(ctx, src);
  std::vector<uint8_t> pattern(bytes.p, bytes.p + bytes.n);  // may overlap the target
  const double stop = std::min(en, static_cast<double>(v.n));
  // The pattern starts anew at `s`: "abc" over 7 bytes gives "abcabca".
  for (double i = 0; i < stop - s; ++i) v.Set(i + s, pattern[static_cast<size_t>(i) % pattern.size()]);
  return self;
}

JSValueRef PFill(Env& e, JSObjectRef self, const Args& a) { return Fill(e, self, a[0], a[1], a[2], a[3]); }

// Copies [start, end) of this Buffer to the target and returns the count. Missing bounds take
// their defaults first, then the ranges are checked, then the count is cut to what the target can
// hold.
JSValueRef PCopy(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  JSValueRef target = a[0], targetStart = a[1], start = a[2], end = a[3];
  if (!IsBuffer(e, target)) TypeErr(e, "argument should be a Buffer");
  View t = BufferBytes(e, target, "argument should be a Buffer");
  View v = Self(e, self);
  JSValueRef zero = N(ctx, 0);
  JSValueRef thisLen = N(ctx, static_cast<double>(v.n)), targetLen = N(ctx, static_cast<double>(t.n));
  if (!Truthy(ctx, start)) start = zero;
  if (!Truthy(ctx, end) && !JSValueIsStrictEqual(ctx, end, zero)) end = thisLen;
  // A target start at or past the end is moved to the end, which leaves no space and makes the
  // result 0 instead of an error.
  if (Ge(ctx, targetStart, targetLen)) targetStart = targetLen;
  if (!Truthy(ctx, targetStart)) targetStart = zero;
  if (Gt(ctx, end, zero) && Lt(ctx, end, start)) end = start;
  if (JSValueIsStrictEqual(ctx, end, start)) return N(ctx, 0);
  if (t.n == 0 || v.n == 0) return N(ctx, 0);
  if (Lt(ctx, targetStart, zero)) RangeErr(e, "targetStart out of bounds");
  if (Lt(ctx, start, zero) || Ge(ctx, start, thisLen)) RangeErr(e, "Index out of range");
  if (Lt(ctx, end, zero)) RangeErr(e, "sourceEnd out of bounds");
  double s = Num(ctx, start), en = Num(ctx, end), ts = Num(ctx, targetStart);
  if (en > static_cast<double>(v.n)) en = static_cast<double>(v.n);
  // With a 4-byte target, target start 2 and source range 0 to 5, `en` becomes 4 - 2 + 0 = 2, so
  // two bytes are copied.
  if (static_cast<double>(t.n) - ts < en - s) en = static_cast<double>(t.n) - ts + s;
  const double len = en - s;
  t = ViewOf(ctx, target);
  v = ViewOf(ctx, self);
  // subarray/copyWithin/set take the integer parts.
  const double si = std::max(0.0, Integer(s)), ei = std::min(static_cast<double>(v.n), Integer(en));
  const double ti = Integer(ts);
  if (ei > si && ti >= 0) {
    size_t n = static_cast<size_t>(ei - si);
    const size_t at = static_cast<size_t>(ti);
    if (at < t.n) {
      // Limited again by the view just taken, since the comparisons above may have run script
      // code. memmove is needed because both Buffers can share memory and overlap.
      n = std::min(n, t.n - at);
      std::memmove(t.p + at, v.p + static_cast<size_t>(si), n);
    }
  }
  return N(ctx, len);
}

// Returns a view on the same memory, so writes through the slice change this Buffer. Negative
// bounds count from the end: slice(-3, -1) of 10 bytes covers 7 up to 9, two bytes. A reversed
// range gives an empty Buffer.
JSValueRef PSlice(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  const double len = static_cast<double>(v.n);
  double start = ToInt32(Num(ctx, a[0]));
  double end = IsUndef(ctx, a[1]) ? len : ToInt32(Num(ctx, a[1]));
  if (start < 0) {
    start += len;
    if (start < 0) start = 0;
  } else if (start > len) {
    start = len;
  }
  if (end < 0) {
    end += len;
    if (end < 0) end = 0;
  } else if (end > len) {
    end = len;
  }
  if (end < start) end = start;
  return SubBuffer(e, self, static_cast<size_t>(start), static_cast<size_t>(end - start));
}

template <int W>
JSValueRef PSwap(Env& e, JSObjectRef self, const Args&) {
  View v = Self(e, self);
  // Tested before the first swap, so a Buffer of the wrong size is left unchanged.
  if (v.n % W != 0) RangeErr(e, "Buffer size must be a multiple of " + std::to_string(W * 8) + "-bits");
  for (size_t i = 0; i < v.n; i += W) std::reverse(v.p + i, v.p + i + W);
  return self;
}

// ---- prototype: numbers -----------------------------------------------------------------------

void CheckOffset(Env& e, double offset, double ext, double length) {
  if (offset + ext > length) RangeErr(e, "Trying to access beyond buffer length");
}

// this[k] read as an integer operand of a bitwise operator (undefined gives 0).
int32_t B(const View& v, double k) { return ToInt32(v.At(k)); }

JSValueRef Undef(Env& e) { return JSValueMakeUndefined(e.ctx); }

// readUIntLE and friends: offset >>> 0, then (unless noAssert) the bounds check.
struct Reader {
  View v;
  double off;
};
// Common start of the reads: the receiver is checked, then the offset converted. An offset of -1
// becomes 4294967295 and fails the bounds check; with noAssert the check is skipped and bytes
// outside read as undefined.
Reader BeginRead(Env& e, JSObjectRef self, JSValueRef offset, JSValueRef noAssert, double ext) {
  Reader r{Self(e, self), static_cast<double>(ToUint32(Num(e.ctx, offset)))};
  if (!Truthy(e.ctx, noAssert)) CheckOffset(e, r.off, ext, static_cast<double>(r.v.n));
  // Converting the offset and testing the bounds came after the first view was taken, so it is
  // refreshed for the caller.
  r.v = ViewOf(e.ctx, self);
  return r;
}

// NaN is how View::At says "no such byte"; the script gets undefined for it.
JSValueRef NumOrUndef(Env& e, double v) { return std::isnan(v) ? Undef(e) : N(e.ctx, v); }

JSValueRef PReadUIntLE(Env& e, JSObjectRef self, const Args& a) {
  const double bl = ToUint32(Num(e.ctx, a[1]));
  Reader r = BeginRead(e, self, a[0], a[2], bl);
  double val = r.v.At(r.off);
  if (!(1 < bl)) return NumOrUndef(e, val);
  double mul = 1;
  // Adds the bytes with growing weight: 01 02 gives 1 + 2 * 256 = 513. Reaching a byte outside
  // makes val NaN and ends the loop, so a huge byteLength does not keep it running.
  for (double i = 1; i < bl && !std::isnan(val) && (mul *= 0x100); ++i) val += r.v.At(r.off + i) * mul;
  return N(e.ctx, val);
}

JSValueRef PReadUIntBE(Env& e, JSObjectRef self, const Args& a) {
  double bl = ToUint32(Num(e.ctx, a[1]));
  Reader r = BeginRead(e, self, a[0], a[2], bl);
  // Starts at the last byte, which has weight 1, and walks down: 01 02 gives 2 + 1 * 256 = 258.
  double val = r.v.At(r.off + --bl);
  if (!(bl > 0)) return NumOrUndef(e, val);
  double mul = 1;
  while (bl > 0 && !std::isnan(val) && (mul *= 0x100)) val += r.v.At(r.off + --bl) * mul;
  return N(e.ctx, val);
}

JSValueRef PReadIntLE(Env& e, JSObjectRef self, const Args& a) {
  const double bl = ToUint32(Num(e.ctx, a[1]));
  Reader r = BeginRead(e, self, a[0], a[2], bl);
  double val = r.v.At(r.off);
  double mul = 1;
  for (double i = 1; i < bl && !std::isnan(val) && (mul *= 0x100); ++i) val += r.v.At(r.off + i) * mul;
  // mul is now 2^(8 * bl - 1), the value of the sign bit. FE FF over two bytes reads as 65534,
  // which is at least 32768, so 65536 is subtracted and -2 remains.
  mul *= 0x80;
  if (val >= mul) val -= std::pow(2, 8 * bl);
  return 1 < bl ? N(e.ctx, val) : NumOrUndef(e, val);
}

JSValueRef PReadIntBE(Env& e, JSObjectRef self, const Args& a) {
  const double bl = ToUint32(Num(e.ctx, a[1]));
  Reader r = BeginRead(e, self, a[0], a[2], bl);
  double i = bl;
  double mul = 1;
  double val = r.v.At(r.off + --i);
  while (i > 0 && !std::isnan(val) && (mul *= 0x100)) val += r.v.At(r.off + --i) * mul;
  // Same sign step as in PReadIntLE: a value with its top bit set is lowered by 2^(8 * bl).
  mul *= 0x80;
  if (val >= mul) val -= std::pow(2, 8 * bl);
  return 1 < bl ? N(e.ctx, val) : NumOrUndef(e, val);
}

JSValueRef PReadUInt8(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 1);
  return NumOrUndef(e, r.v.At(r.off));
}
JSValueRef PReadUInt16LE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 2);
  return N(e.ctx, B(r.v, r.off) | (B(r.v, r.off + 1) << 8));
}
JSValueRef PReadUInt16BE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 2);
  return N(e.ctx, (B(r.v, r.off) << 8) | B(r.v, r.off + 1));
}
JSValueRef PReadUInt32LE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 4);
  const int32_t low = B(r.v, r.off) | (B(r.v, r.off + 1) << 8) | (B(r.v, r.off + 2) << 16);
  // The top byte is multiplied and not shifted, because a shift into bit 31 would turn the result
  // negative: 00 00 00 80 must give 2147483648.
  return N(e.ctx, low + r.v.At(r.off + 3) * 0x1000000);
}
JSValueRef PReadUInt32BE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 4);
  const int32_t low = (B(r.v, r.off + 1) << 16) | (B(r.v, r.off + 2) << 8) | B(r.v, r.off + 3);
  return N(e.ctx, r.v.At(r.off) * 0x1000000 + low);
}
JSValueRef PReadInt8(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 1);
  const double b = r.v.At(r.off);
  if (!(ToInt32(b) & 0x80)) return NumOrUndef(e, b);
  // Two's complement by hand: FF gives (255 - 255 + 1) * -1 = -1, and 80 gives -128.
  return N(e.ctx, (0xff - b + 1) * -1);
}
JSValueRef PReadInt16LE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 2);
  const int32_t val = B(r.v, r.off) | (B(r.v, r.off + 1) << 8);
  // Filling the upper 16 bits extends the sign: 0xFFFE becomes -2.
  return N(e.ctx, (val & 0x8000) ? (val | static_cast<int32_t>(0xFFFF0000)) : val);
}
JSValueRef PReadInt16BE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 2);
  const int32_t val = B(r.v, r.off + 1) | (B(r.v, r.off) << 8);
  return N(e.ctx, (val & 0x8000) ? (val | static_cast<int32_t>(0xFFFF0000)) : val);
}
JSValueRef PReadInt32LE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 4);
  // The top byte is shifted as unsigned and then converted, which puts its highest bit in the sign
  // position of the result.
  return N(e.ctx, B(r.v, r.off) | (B(r.v, r.off + 1) << 8) | (B(r.v, r.off + 2) << 16) |
                      static_cast<int32_t>(static_cast<uint32_t>(B(r.v, r.off + 3)) << 24));
}
JSValueRef PReadInt32BE(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], 4);
  return N(e.ctx, static_cast<int32_t>(static_cast<uint32_t>(B(r.v, r.off)) << 24) | (B(r.v, r.off + 1) << 16) |
                      (B(r.v, r.off + 2) << 8) | B(r.v, r.off + 3));
}

// ieee754.read, step by step (bytes outside read as undefined).
double Ieee754Read(const View& buf, double offset, bool isLE, int mLen, int nBytes) {
  double e, m;
  int eLen = nBytes * 8 - mLen - 1;
  const int eMax = (1 << eLen) - 1;
  const int eBias = eMax >> 1;
  int nBits = -7;
  double i = isLE ? nBytes - 1 : 0;
  const double d = isLE ? -1 : 1;
  double s = buf.At(offset + i);
  i += d;
  e = ToInt32(s) & ((1 << (-nBits)) - 1);
  s = ToInt32(s) >> (-nBits);
  nBits += eLen;
  for (; nBits > 0; e = e * 256 + buf.At(offset + i), i += d, nBits -= 8) {
  }
  // The exponent loop reads whole bytes and so takes some mantissa bits along; -nBits says how
  // many. They are split off here as the start of the mantissa.
  m = ToInt32(e) & ((1 << (-nBits)) - 1);
  e = ToInt32(e) >> (-nBits);
  nBits += mLen;
  for (; nBits > 0; m = m * 256 + buf.At(offset + i), i += d, nBits -= 8) {
  }
  // Exponent 0 marks zero and the subnormal numbers, which have no hidden leading bit; the other
  // finite values get it added below.
  if (e == 0) {
    e = 1 - eBias;
  } else if (e == eMax) {
    // `m ? NaN : ±Infinity`: a NaN mantissa is falsy.
    return (m != 0 && !std::isnan(m)) ? std::nan("") : (s != 0 ? -1 : 1) * INFINITY;
  } else {
    m = m + std::pow(2, mLen);
    e = e - eBias;
  }
  return (s != 0 ? -1 : 1) * m * std::pow(2, e - mLen);
}

template <bool LE, int MLen, int NBytes>
JSValueRef PReadFloat(Env& e, JSObjectRef self, const Args& a) {
  Reader r = BeginRead(e, self, a[0], a[1], NBytes);
  return N(e.ctx, Ieee754Read(r.v, r.off, LE, MLen, NBytes));
}

// ---- BigInt reads and writes ------------------------------------------------------------------

std::string AddSeparators(const std::string& val) {
  std::string res;
  long i = static_cast<long>(val.size());
  const long start = !val.empty() && val[0] == '-' ? 1 : 0;
  for (; i >= start + 4; i -= 3) res = "_" + val.substr(static_cast<size_t>(i - 3), 3) + res;
  return val.substr(0, static_cast<size_t>(i)) + res;
}

[[noreturn]] void OutOfRange(Env& e, const std::string& str, const std::string& range, JSValueRef input) {
  JSContextRef ctx = e.ctx;
  std::string received;
  if (IsNum(ctx, input)) {
    const double d = Num(ctx, input);
    received = NumStr(ctx, d);
    // Only whole numbers beyond 2^32 are grouped; smaller ones and fractions are shown as the
    // script prints them.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) > 4294967296.0) received = AddSeparators(received);
  } else if (JSValueIsBigInt(ctx, input)) {
    received = Str8(ctx, input);
    JSValueRef exc = nullptr;
    const bool big = JSValueCompareDouble(ctx, input, 4294967296.0, &exc) == kJSRelationConditionGreaterThan ||
                     JSValueCompareDouble(ctx, input, -4294967296.0, &exc) == kJSRelationConditionLessThan;
    if (big) received = AddSeparators(received);
    received += "n";
  } else {
    received = Str8(ctx, input);
  }
  ThrowCoded(e, kOutOfRange, "The value of \"" + str + "\" is out of range. It must be " + range + ". Received " + received);
}

// The library passes the expected type where the message wants the value, so the message always
// names "string".
void ValidateNumber(Env& e, JSValueRef value, const char* name) {
  if (!IsNum(e.ctx, value)) {
    ThrowCoded(e, kInvalidArgType, std::string("The \"") + name + "\" argument must be of type number. Received type string");
  }
}

// `length` is the largest valid offset, the view's size less 8. It picks the message in order: an
// offset that is not whole, a Buffer too short for eight bytes, and last an offset out of range.
[[noreturn]] void BoundsError(Env& e, double value, double length) {
  if (std::floor(value) != value) OutOfRange(e, "offset", "an integer", N(e.ctx, value));
  if (length < 0) ThrowCoded(e, kBufferOutOfBounds, "Attempt to access memory outside buffer bounds");
  OutOfRange(e, "offset", ">= 0 and <= " + NumStr(e.ctx, length), N(e.ctx, value));
}

template <bool LE, bool Signed>
JSValueRef PReadBig(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  View v = Self(e, self);
  const double off = ToUint32(Num(ctx, a[0]));
  // Testing the first and the last byte is enough for the eight between them.
  if (!v.Has(off) || !v.Has(off + 7)) BoundsError(e, off, static_cast<double>(v.n) - 8);
  v = ViewOf(ctx, self);
  uint64_t u = 0;
  const size_t o = static_cast<size_t>(off);
  for (int k = 0; k < 8; ++k) {
    // Byte k of the value, counted from the lowest, sits at o + k in little-endian order and at o
    // + 7 - k in big-endian order.
    const uint64_t byte = v.p[o + (LE ? k : 7 - k)];
    u |= byte << (8 * k);
  }
  JSValueRef exc = nullptr;
  JSValueRef r = Signed ? JSBigIntCreateWithInt64(ctx, static_cast<int64_t>(u), &exc) : JSBigIntCreateWithUInt64(ctx, u, &exc);
  Check(exc);
  return r;
}

// Stores a BigInt as eight bytes and returns the position after them. Unlike the other writes it
// does not wrap the offset with `>>> 0`: the offset must be a number, and a negative or fractional
// one is an error.
template <bool LE, bool Signed>
JSValueRef PWriteBig(Env& e, JSObjectRef self, const Args& a) {
  JSContextRef ctx = e.ctx;
  JSValueRef value = a[0];
  JSValueRef offset = IsUndef(ctx, a[1]) ? N(ctx, 0) : a[1];
  JSValueRef exc = nullptr;
  JSValueRef min = Signed ? JSBigIntCreateWithInt64(ctx, std::numeric_limits<int64_t>::min(), &exc)
                          : JSBigIntCreateWithUInt64(ctx, 0, &exc);
  JSValueRef max = Signed ? JSBigIntCreateWithInt64(ctx, std::numeric_limits<int64_t>::max(), &exc)
                          : JSBigIntCreateWithUInt64(ctx, std::numeric_limits<uint64_t>::max(), &exc);
  Check(exc);
  if (Gt(ctx, value, max) || Lt(ctx, value, min)) {
    OutOfRange(e, "value", Signed ? ">= -(2n ** 63n) and < 2 ** 63n" : ">= 0n and < 2n ** 64n", value);
  }
  ValidateNumber(e, offset, "offset");
  View v = Self(e, self);
  const double off = Num(ctx, offset);
  if (!v.Has(off) || !v.Has(off + 7)) BoundsError(e, off, static_cast<double>(v.n) - 8);
  // The range test also accepts ordinary numbers, since the engine compares them with BigInts;
  // they are refused here, before a byte is written.
  if (!JSValueIsBigInt(ctx, value)) TypeErr(e, "Invalid mix of BigInt and other type in bitwise 'and' operation.");
  const uint64_t u = JSValueToUInt64(ctx, value, &exc);
  Check(exc);
  v = ViewOf(ctx, self);
  const size_t o = static_cast<size_t>(off);
  // Negative values go out in two's complement, so -1n stores eight FF bytes.
  for (int k = 0; k < 8; ++k) v.p[o + (LE ? k : 7 - k)] = static_cast<uint8_t>(u >> (8 * k));
  return N(ctx, off + 8);
}

// ---- integer and float writes -----------------------------------------------------------------

void CheckInt(Env& e, JSObjectRef self, double value, double offset, double ext, double max, double min) {
  if (!IsBuffer(e, self)) TypeErr(e, "\"buffer\" argument must be a Buffer instance");
  if (value > max || value < min) RangeErr(e, "\"value\" argument is out of bounds");
  if (offset + ext > static_cast<double>(Self(e, self).n)) RangeErr(e, "Index out of range");
}

struct Writer {
  View v;
  double value, off;
};
// Converts the value before the offset, an order that a script's valueOf can observe. The View
// stays empty here: callers take it after converting their remaining arguments.
Writer BeginWrite(Env& e, const Args& a) {
  const double value = Num(e.ctx, a[0]);
  const double off = ToUint32(Num(e.ctx, a[1]));
  return Writer{View{}, value, off};
}

// A big-endian write with noAssert walks down from off + byteLength - 1, and byteLength may be
// 2^32 or Infinity: the stores past the end of the view do nothing, so jump to the last byte of
// the view with the multiplier those steps would have reached (powers of two, so exact). A
// signed write's borrow is decided again at that byte, whose right neighbour is outside too.
// False when no later store can land (a fractional or infinite byteLength, or off past the end).
bool SkipPastEnd(const View& v, double off, double bl, double& i, double& mul) {
  if (!(i > 0) || off + i < static_cast<double>(v.n)) return true;  // the loop is short as it is
  if (bl != std::trunc(bl) || std::isinf(bl) || off >= static_cast<double>(v.n)) return false;
  // Example with 4 bytes, off 2 and bl 10: i is 9, so next is 2 and mul 256^7. The caller's loop
  // then steps to i = 1, the last byte of the view, with mul 256^8, the same as after walking down
  // one by one.
  const double next = static_cast<double>(v.n) - off;  // --i gives the view's last byte
  mul = std::pow(2, 8 * (i - next));
  i = next;
  return true;
}

JSValueRef PWriteUIntLE(Env& e, JSObjectRef self, const Args& a) {
  Writer w = BeginWrite(e, a);
  const double bl = ToUint32(Num(e.ctx, a[2]));
  // The largest value for bl bytes is 2^(8 * bl) - 1, thus 65535 for two.
  if (!Truthy(e.ctx, a[3])) CheckInt(e, self, w.value, w.off, bl, std::pow(2, 8 * bl) - 1, 0);
  View v = Self(e, self);
  double mul = 1;
  v.Set(w.off, ToInt32(w.value) & 0xFF);
  // Dividing by mul brings the wanted byte to the bottom: 0x0102 stores 02 and then 01. The loop
  // ends at the view's end because byteLength can be huge under noAssert.
  for (double i = 1; i < bl && w.off + i < static_cast<double>(v.n) && (mul *= 0x100); ++i) v.Set(w.off + i, ToInt32(w.value / mul) & 0xFF);
  return N(e.ctx, w.off + bl);
}

JSValueRef PWriteUIntBE(Env& e, JSObjectRef self, const Args& a) {
  Writer w = BeginWrite(e, a);
  const double bl = ToUint32(Num(e.ctx, a[2]));
  if (!Truthy(e.ctx, a[3])) CheckInt(e, self, w.value, w.off, bl, std::pow(2, 8 * bl) - 1, 0);
  View v = Self(e, self);
  double i = bl - 1;
  double mul = 1;
  // The lowest byte belongs at the far end of the field; the loop below goes down to `off`.
  v.Set(w.off + i, ToInt32(w.value) & 0xFF);
  if (!SkipPastEnd(v, w.off, bl, i, mul)) return N(e.ctx, w.off + bl);
  while (--i >= 0 && (mul *= 0x100)) v.Set(w.off + i, ToInt32(w.value / mul) & 0xFF);
  return N(e.ctx, w.off + bl);
}

JSValueRef PWriteIntLE(Env& e, JSObjectRef self, const Args& a) {
  Writer w = BeginWrite(e, a);
  const double bl = Num(e.ctx, a[2]);
  if (!Truthy(e.ctx, a[3])) {
    const double limit = std::pow(2, 8 * bl - 1);
    CheckInt(e, self, w.value, w.off, bl, limit - 1, -limit);
  }
  View v = Self(e, self);
  double mul = 1, sub = 0;
  v.Set(w.off, ToInt32(w.value) & 0xFF);
  for (double i = 1; i < bl && w.off + i - 1 < static_cast<double>(v.n) && (mul *= 0x100); ++i) {
    const double prev = v.At(w.off + i - 1);
    // Dividing a negative number and cutting the fraction rounds toward zero, but two's complement
    // needs the next lower number once a lower byte is not 0. `sub` supplies that 1: -2 stores FE,
    // then 0 - 1, thus FF. For -256 the low byte is 0, nothing is taken off, and -1 stores FF.
    if (w.value < 0 && sub == 0 && !(prev == 0)) sub = 1;
    v.Set(w.off + i, (ToInt32(w.value / mul) - sub));
  }
  return N(e.ctx, w.off + bl);
}

JSValueRef PWriteIntBE(Env& e, JSObjectRef self, const Args& a) {
  Writer w = BeginWrite(e, a);
  const double bl = Num(e.ctx, a[2]);
  if (!Truthy(e.ctx, a[3])) {
    const double limit = std::pow(2, 8 * bl - 1);
    CheckInt(e, self, w.value, w.off, bl, limit - 1, -limit);
  }
  View v = Self(e, self);
  double i = bl - 1;
  double mul = 1, sub = 0;
  v.Set(w.off + i, ToInt32(w.value) & 0xFF);
  if (!SkipPastEnd(v, w.off, bl, i, mul)) return N(e.ctx, w.off + bl);
  while (--i >= 0 && (mul *= 0x100)) {
    const double prev = v.At(w.off + i + 1);
    // The same borrow as in PWriteIntLE, but the byte written just before is the right neighbour
    // here.
    if (w.value < 0 && sub == 0 && !(prev == 0)) sub = 1;
    v.Set(w.off + i, (ToInt32(w.value / mul) - sub));
  }
  return N(e.ctx, w.off + bl);
}

// The fixed-width integer writes: `Bytes` bytes, `LE` order, range [Min, Max]. Every library
// variant stores the same bytes for the values its check lets through, and (with noAssert) the
// same low bits of the value's 32-bit form for the others; only writeInt8/writeInt32BE first add
// 2^8/2^32 to negatives, which leaves those bits unchanged as well.
template <int Bytes, bool LE, int64_t MaxV, int64_t MinV>
JSValueRef PWriteFixed(Env& e, JSObjectRef self, const Args& a) {
  constexpr double Max = static_cast<double>(MaxV), Min = static_cast<double>(MinV);
  Writer w = BeginWrite(e, a);
  if (!Truthy(e.ctx, a[2])) CheckInt(e, self, w.value, w.off, Bytes, Max, Min);
  View v = Self(e, self);
  double value = w.value;
  if (Bytes == 1 && Min < 0 && value < 0) value = 0xff + value + 1;
  if (Bytes == 4 && Min < 0 && !LE && value < 0) value = 4294967295.0 + value + 1;
  // Taking the low 32 bits suits signed and unsigned values alike: -1 in two bytes stores FF FF.
  const uint32_t u = ToUint32(value);
  for (int k = 0; k < Bytes; ++k) {
    // In big-endian order the first byte has the largest shift: for four bytes k = 0 shifts by 24.
    const int shift = 8 * (LE ? k : Bytes - 1 - k);
    v.Set(w.off + k, static_cast<double>((u >> shift) & 0xFF));
  }
  return N(e.ctx, w.off + Bytes);
}

// ieee754.write, step by step.
void Ieee754Write(const View& buf, double value, double offset, bool isLE, int mLen, int nBytes) {
  double e, m, c;
  int eLen = nBytes * 8 - mLen - 1;
  const int eMax = (1 << eLen) - 1;
  const int eBias = eMax >> 1;
  // For the 23-bit form almost half a unit of the last mantissa bit is added, so that cutting the
  // mantissa later rounds to the nearest value. Doubles need no rounding.
  const double rt = mLen == 23 ? std::pow(2, -24) - std::pow(2, -77) : 0;
  double i = isLE ? 0 : nBytes - 1;
  const double d = isLE ? 1 : -1;
  // signbit is asked as well because -0 is not smaller than 0, yet its sign has to be stored.
  const int s = value < 0 || (value == 0 && std::signbit(value)) ? 1 : 0;
  value = std::fabs(value);
  if (std::isnan(value) || value == INFINITY) {
    m = std::isnan(value) ? 1 : 0;
    e = eMax;
  } else {
    e = std::floor(std::log(value) / M_LN2);
    // The logarithm can be off by rounding, so e is corrected until value * c is at least 1. For
    // 6, e is 2 and c 0.25, which gives 1.5.
    if (value * (c = std::pow(2, -e)) < 1) {
      e--;
      c *= 2;
    }
    if (e + eBias >= 1) value += rt / c;
    else value += rt * std::pow(2, 1 - eBias);
    // The rounding amount just added can lift the mantissa to 2; it is then halved and the
    // exponent raised.
    if (value * c >= 2) {
      e++;
      c /= 2;
    }
    // Too large for the format: stored as infinity, which is the highest exponent with mantissa 0.
    if (e + eBias >= eMax) {
      m = 0;
      e = eMax;
    } else if (e + eBias >= 1) {
      m = (value * c - 1) * std::pow(2, mLen);
      e = e + eBias;
    } else {
      // Too small for a normal exponent: stored as a subnormal, without the hidden leading bit and
      // with exponent 0.
      m = value * std::pow(2, eBias - 1) * std::pow(2, mLen);
      e = 0;
    }
  }
  for (; mLen >= 8; buf.Set(offset + i, ToInt32(m) & 0xff), i += d, m /= 256, mLen -= 8) {
  }
  // The mantissa bits left over, seven for a 4-byte float, share a byte with the low bits of the
  // exponent, so both are joined before the remaining bytes go out.
  e = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(ToInt32(e)) << mLen) | ToInt32(m));
  eLen += mLen;
  for (; eLen > 0; buf.Set(offset + i, ToInt32(e) & 0xff), i += d, e /= 256, eLen -= 8) {
  }
  // i has already moved past the last byte written, hence the step back by d. That byte holds the
  // exponent's top bits, and its highest bit is free for the sign.
  buf.Set(offset + i - d, ToInt32(buf.At(offset + i - d)) | (s * 128));
}

template <bool LE, int MLen, int NBytes>
JSValueRef PWriteFloat(Env& e, JSObjectRef self, const Args& a) {
  Writer w = BeginWrite(e, a);
  View v = Self(e, self);
  // Only the position is checked, not the value: a number too large for four bytes is stored as an
  // infinity.
  if (!Truthy(e.ctx, a[2]) && w.off + NBytes > static_cast<double>(v.n)) RangeErr(e, "Index out of range");
  Ieee754Write(v, w.value, w.off, LE, MLen, NBytes);
  return N(e.ctx, w.off + NBytes);
}

// ---- accessors ----------------------------------------------------------------------------------

JSValueRef GParent(Env& e, JSObjectRef self, const Args&) {
  if (!IsBuffer(e, self)) return Undef(e);
  return Get(e.ctx, self, "buffer");
}
JSValueRef GOffset(Env& e, JSObjectRef self, const Args&) {
  if (!IsBuffer(e, self)) return Undef(e);
  return Get(e.ctx, self, "byteOffset");
}

// ---- wiring ---------------------------------------------------------------------------------------

using Impl = JSValueRef (*)(Env&, JSObjectRef, const Args&);

// The function the engine really calls for a method F. F is a template argument so that each
// method gets a plain function pointer of its own. Exceptions of all kinds are caught here because
// they must not unwind through the engine's frames.
template <Impl F>
JSValueRef Callback(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  Realm* realm = FindRealm(ctx);
  if (!realm) {
    *exception = MakeError(ctx, "Buffer is not available in this context");
    return nullptr;
  }
  try {
    const VmHold hold(JSContextGetGroup(ctx));
    Env e{ctx, *realm};
    const Args a{ctx, argc, argv};
    JSValueRef r = F(e, self, a);
    // A null from a method becomes undefined, so null goes back to the engine only together with
    // an exception.
    return r ? r : JSValueMakeUndefined(ctx);
  } catch (const Throw& t) {
    *exception = t.v;
  } catch (const std::exception& ex) {
    *exception = MakeError(ctx, ex.what());
  } catch (...) {
    *exception = MakeError(ctx, "Buffer: native function failed");
  }
  return nullptr;
}

JSValueRef CtorImpl(Env& e, JSObjectRef, const Args& a) { return BufferCall(e, a[0], a[1], a[2]); }

// `new Buffer(x)` does the same as Buffer(x): the new object is the one BufferCall returns. On
// failure the null result goes with the exception that Callback has set.
JSObjectRef CtorConstruct(JSContextRef ctx, JSObjectRef ctor, size_t argc, const JSValueRef argv[], JSValueRef* exc) {
  JSValueRef r = Callback<&CtorImpl>(ctx, ctor, nullptr, argc, argv, exc);
  return r ? Obj(r) : nullptr;
}

// `x instanceof Buffer`: Buffer.prototype on x's prototype chain.
bool CtorHasInstance(JSContextRef ctx, JSObjectRef ctor, JSValueRef v, JSValueRef* exception) {
  if (!JSValueIsObject(ctx, v)) return false;
  JsString name("prototype");
  JSValueRef proto = JSObjectGetProperty(ctx, ctor, name.get(), exception);
  if (!proto || (exception && *exception)) return false;
  // Starts at the prototype of `v`, so Buffer.prototype does not count as an instance of Buffer
  // itself.
  for (JSValueRef p = JSObjectGetPrototype(ctx, Obj(v)); JSValueIsObject(ctx, p); p = JSObjectGetPrototype(ctx, Obj(p))) {
    if (JSValueIsStrictEqual(ctx, p, proto)) return true;
  }
  return false;
}

JSClassRef CtorClass() {
  // Created on first use and then shared by the contexts; a function-local static is initialised
  // once even when several threads arrive together.
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Function";
    def.hasInstance = &CtorHasInstance;
    def.callAsFunction = &Callback<&CtorImpl>;
    def.callAsConstructor = &CtorConstruct;
    return JSClassCreate(&def);
  }();
  return cls;
}

struct Method {
  const char* name;  // the function's own name ("" for the library's anonymous ones)
  JSObjectCallAsFunctionCallback cb;
};

JSObjectRef Fn(JSContextRef ctx, const Method& m) {
  JsString n(m.name);
  return JSObjectMakeFunctionWithCallback(ctx, n.get(), m.cb);
}


// The values the class is made from, read from the context's globals in the order the class has
// always read them (a script's getter on one of those globals sees the same reads either way).
struct Sources {
  // Bare handles, meant for the duration of one build or comparison. What has to outlast that is
  // put into Protected by BuildClass and PrepareBuffer.
  JSValueRef u8ctor, abctor, dvctor, typeError, rangeError, error, symbol, toPrimitive, symbolFor, object,
      defineProperty;
};

Sources ReadSources(JSContextRef ctx, JSObjectRef global) {
  Sources s{};
  auto global_of = [&](const char* name) { return Get(ctx, global, name); };
  s.u8ctor = global_of("Uint8Array");
  s.abctor = global_of("ArrayBuffer");
  s.dvctor = global_of("DataView");
  s.typeError = global_of("TypeError");
  s.rangeError = global_of("RangeError");
  s.error = global_of("Error");
  s.symbol = global_of("Symbol");
  // Symbol and Object are read through here, so if a script has set either to undefined or null
  // this throws and the build fails.
  s.toPrimitive = Get(ctx, s.symbol, "toPrimitive");
  s.symbolFor = Get(ctx, s.symbol, "for");
  s.object = global_of("Object");
  s.defineProperty = Get(ctx, s.object, "defineProperty");
  return s;
}

// Whether a class made ahead from `r` is the one the context's globals would make now.
bool SameSources(JSContextRef ctx, const Realm& r, const Sources& s) {
  const std::pair<const Protected&, JSValueRef> pairs[] = {
      {r.u8ctor, s.u8ctor},       {r.abctor, s.abctor},       {r.dvctor, s.dvctor},
      {r.typeError, s.typeError}, {r.rangeError, s.rangeError}, {r.error, s.error},
      {r.symbol, s.symbol},       {r.toPrimitive, s.toPrimitive}, {r.symbolFor, s.symbolFor},
      {r.object, s.object},       {r.defineProperty, s.defineProperty}};
  for (const auto& [kept, now] : pairs) {
    // An empty slot counts as different, so a Realm that does not hold the four extra values
    // cannot match.
    if (!kept || !now || !JSValueIsStrictEqual(ctx, kept.get(), now)) return false;
  }
  return true;
}

// The class and its realm, made from `src`, not yet reachable from the global object.
std::shared_ptr<Realm> BuildClass(JSContextRef ctx, const Sources& src) {
  auto realm = std::make_shared<Realm>();
  realm->gctx = JSContextGetGlobalContext(ctx);
  {
    realm->u8ctor = Protected(ctx, src.u8ctor);
    realm->abctor = Protected(ctx, src.abctor);
    realm->dvctor = Protected(ctx, src.dvctor);
    realm->typeError = Protected(ctx, src.typeError);
    realm->rangeError = Protected(ctx, src.rangeError);
    realm->error = Protected(ctx, src.error);
    JSValueRef symbol = src.symbol;
    realm->toPrimitive = Protected(ctx, src.toPrimitive);
    // Symbol.for returns the one shared symbol of that name, so a script that asks for the same
    // name finds the inspect method under it.
    JSValueRef inspectKey = Call(ctx, src.symbolFor, symbol, {MakeString(ctx, "nodejs.util.inspect.custom")});

    JSObjectRef ctor = JSObjectMake(ctx, CtorClass(), nullptr);
    JSObjectRef proto = JSObjectMake(ctx, nullptr, nullptr);
    realm->ctor = Protected(ctx, ctor);
    realm->proto = Protected(ctx, proto);
    {
      std::unique_lock lock(g_realms_mu);
      // Registered while the class is still being filled in. If a later step throws, the local
      // shared_ptr destroys the Realm, and its destructor takes this entry out again.
      g_realms[realm->gctx] = realm.get();
    }

    // The constructor is an object of a native class and not a real function, so the usual
    // function properties have to be defined by hand.
    Define(ctx, ctor, "length", N(ctx, 3), false, false, true);
    Define(ctx, ctor, "name", MakeString(ctx, "Buffer"), false, false, true);
    Define(ctx, ctor, "prototype", proto, false, true, false);
    Define(ctx, proto, "constructor", ctor, false, true, true);

    // In the order the library defines them (for-in over a Buffer lists them so).
    Put(ctx, ctor, "TYPED_ARRAY_SUPPORT", JSValueMakeBoolean(ctx, true));
    {
      // parent and offset: enumerable getters, neither writable nor configurable.
      JSObjectRef object = Obj(src.object);
      JSValueRef defineProperty = src.defineProperty;
      const Method getters[] = {{"get", &Callback<&GParent>}, {"get", &Callback<&GOffset>}};
      const char* names[] = {"parent", "offset"};
      for (int i = 0; i < 2; ++i) {
        // Define cannot be used for these: it sets value and writable, and a descriptor may not
        // combine those with a getter.
        JSObjectRef desc = JSObjectMake(ctx, nullptr, nullptr);
        Put(ctx, desc, "enumerable", JSValueMakeBoolean(ctx, true));
        Put(ctx, desc, "get", Fn(ctx, getters[i]));
        Call(ctx, defineProperty, object, {proto, MakeString(ctx, names[i]), desc});
      }
    }
    Put(ctx, ctor, "poolSize", N(ctx, 8192));
    const Method statics[] = {
        {"", &Callback<&SFrom>},
    };
    for (const Method& m : statics) Put(ctx, ctor, "from", Fn(ctx, m));
    // Links the class under Uint8Array: instances inherit the typed-array methods that are not
    // defined here, and the constructor inherits the static ones.
    JSObjectSetPrototype(ctx, proto, Get(ctx, realm->u8ctor.get(), "prototype"));
    JSObjectSetPrototype(ctx, ctor, realm->u8ctor.get());
    const std::pair<const char*, Method> more[] = {
        {"alloc", {"", &Callback<&SAlloc>}},
        {"allocUnsafe", {"", &Callback<&SAllocUnsafe>}},
        {"allocUnsafeSlow", {"", &Callback<&SAllocUnsafe>}},
        {"isBuffer", {"isBuffer", &Callback<&SIsBuffer>}},
        {"compare", {"compare", &Callback<&SCompare>}},
        {"isEncoding", {"isEncoding", &Callback<&SIsEncoding>}},
        {"concat", {"concat", &Callback<&SConcat>}},
        {"byteLength", {"byteLength", &Callback<&SByteLength>}},
    };
    for (const auto& [key, m] : more) Put(ctx, ctor, key, Fn(ctx, m));

    // Buffer.prototype, in the library's order; an alias written `a = b = function b() {}` gets
    // `b` first, and both names hold one function.
    Put(ctx, proto, "_isBuffer", JSValueMakeBoolean(ctx, true));
    struct Entry {
      const char* key;
      Method m;
      const char* alias;  // a second name for the same function, defined right after
    };
    const Entry entries[] = {
        {"swap16", {"swap16", &Callback<&PSwap<2>>}, nullptr},
        {"swap32", {"swap32", &Callback<&PSwap<4>>}, nullptr},
        {"swap64", {"swap64", &Callback<&PSwap<8>>}, nullptr},
        {"toString", {"toString", &Callback<&PToString>}, "toLocaleString"},
        {"equals", {"equals", &Callback<&PEquals>}, nullptr},
        {"inspect", {"inspect", &Callback<&PInspect>}, nullptr},
        {"compare", {"compare", &Callback<&PCompare>}, nullptr},
        {"includes", {"includes", &Callback<&PIncludes>}, nullptr},
        {"indexOf", {"indexOf", &Callback<&PIndexOf>}, nullptr},
        {"lastIndexOf", {"lastIndexOf", &Callback<&PLastIndexOf>}, nullptr},
        {"write", {"write", &Callback<&PWrite>}, nullptr},
        {"toJSON", {"toJSON", &Callback<&PToJSON>}, nullptr},
        {"slice", {"slice", &Callback<&PSlice>}, nullptr},
        {"readUIntLE", {"readUIntLE", &Callback<&PReadUIntLE>}, "readUintLE"},
        {"readUIntBE", {"readUIntBE", &Callback<&PReadUIntBE>}, "readUintBE"},
        {"readUInt8", {"readUInt8", &Callback<&PReadUInt8>}, "readUint8"},
        {"readUInt16LE", {"readUInt16LE", &Callback<&PReadUInt16LE>}, "readUint16LE"},
        {"readUInt16BE", {"readUInt16BE", &Callback<&PReadUInt16BE>}, "readUint16BE"},
        {"readUInt32LE", {"readUInt32LE", &Callback<&PReadUInt32LE>}, "readUint32LE"},
        {"readUInt32BE", {"readUInt32BE", &Callback<&PReadUInt32BE>}, "readUint32BE"},
        {"readBigUInt64LE", {"readBigUInt64LE", &Callback<&PReadBig<true, false>>}, nullptr},
        {"readBigUInt64BE", {"readBigUInt64BE", &Callback<&PReadBig<false, false>>}, nullptr},
        {"readIntLE", {"readIntLE", &Callback<&PReadIntLE>}, nullptr},
        {"readIntBE", {"readIntBE", &Callback<&PReadIntBE>}, nullptr},
        {"readInt8", {"readInt8", &Callback<&PReadInt8>}, nullptr},
        {"readInt16LE", {"readInt16LE", &Callback<&PReadInt16LE>}, nullptr},
        {"readInt16BE", {"readInt16BE", &Callback<&PReadInt16BE>}, nullptr},
        {"readInt32LE", {"readInt32LE", &Callback<&PReadInt32LE>}, nullptr},
        {"readInt32BE", {"readInt32BE", &Callback<&PReadInt32BE>}, nullptr},
        {"readBigInt64LE", {"readBigInt64LE", &Callback<&PReadBig<true, true>>}, nullptr},
        {"readBigInt64BE", {"readBigInt64BE", &Callback<&PReadBig<false, true>>}, nullptr},
        {"readFloatLE", {"readFloatLE", &Callback<&PReadFloat<true, 23, 4>>}, nullptr},
        {"readFloatBE", {"readFloatBE", &Callback<&PReadFloat<false, 23, 4>>}, nullptr},
        {"readDoubleLE", {"readDoubleLE", &Callback<&PReadFloat<true, 52, 8>>}, nullptr},
        {"readDoubleBE", {"readDoubleBE", &Callback<&PReadFloat<false, 52, 8>>}, nullptr},
        {"writeUIntLE", {"writeUIntLE", &Callback<&PWriteUIntLE>}, "writeUintLE"},
        {"writeUIntBE", {"writeUIntBE", &Callback<&PWriteUIntBE>}, "writeUintBE"},
        {"writeUInt8", {"writeUInt8", &Callback<&PWriteFixed<1, true, 255LL, 0LL>>}, "writeUint8"},
        {"writeUInt16LE", {"writeUInt16LE", &Callback<&PWriteFixed<2, true, 65535LL, 0LL>>}, "writeUint16LE"},
        {"writeUInt16BE", {"writeUInt16BE", &Callback<&PWriteFixed<2, false, 65535LL, 0LL>>}, "writeUint16BE"},
        {"writeUInt32LE", {"writeUInt32LE", &Callback<&PWriteFixed<4, true, 4294967295LL, 0LL>>}, "writeUint32LE"},
        {"writeUInt32BE", {"writeUInt32BE", &Callback<&PWriteFixed<4, false, 4294967295LL, 0LL>>}, "writeUint32BE"},
        {"writeBigUInt64LE", {"writeBigUInt64LE", &Callback<&PWriteBig<true, false>>}, nullptr},
        {"writeBigUInt64BE", {"writeBigUInt64BE", &Callback<&PWriteBig<false, false>>}, nullptr},
        {"writeIntLE", {"writeIntLE", &Callback<&PWriteIntLE>}, nullptr},
        {"writeIntBE", {"writeIntBE", &Callback<&PWriteIntBE>}, nullptr},
        {"writeInt8", {"writeInt8", &Callback<&PWriteFixed<1, true, 127LL, -128LL>>}, nullptr},
        {"writeInt16LE", {"writeInt16LE", &Callback<&PWriteFixed<2, true, 32767LL, -32768LL>>}, nullptr},
        {"writeInt16BE", {"writeInt16BE", &Callback<&PWriteFixed<2, false, 32767LL, -32768LL>>}, nullptr},
        {"writeInt32LE", {"writeInt32LE", &Callback<&PWriteFixed<4, true, 2147483647LL, -2147483648LL>>}, nullptr},
        {"writeInt32BE", {"writeInt32BE", &Callback<&PWriteFixed<4, false, 2147483647LL, -2147483648LL>>}, nullptr},
        {"writeBigInt64LE", {"writeBigInt64LE", &Callback<&PWriteBig<true, true>>}, nullptr},
        {"writeBigInt64BE", {"writeBigInt64BE", &Callback<&PWriteBig<false, true>>}, nullptr},
        {"writeFloatLE", {"writeFloatLE", &Callback<&PWriteFloat<true, 23, 4>>}, nullptr},
        {"writeFloatBE", {"writeFloatBE", &Callback<&PWriteFloat<false, 23, 4>>}, nullptr},
        {"writeDoubleLE", {"writeDoubleLE", &Callback<&PWriteFloat<true, 52, 8>>}, nullptr},
        {"writeDoubleBE", {"writeDoubleBE", &Callback<&PWriteFloat<false, 52, 8>>}, nullptr},
        {"copy", {"copy", &Callback<&PCopy>}, nullptr},
        {"fill", {"fill", &Callback<&PFill>}, nullptr},
    };
    for (const Entry& en : entries) {
      // One function object serves both names, so readUint8 === readUInt8 holds in a script.
      JSObjectRef f = Fn(ctx, en.m);
      Put(ctx, proto, en.key, f);
      if (en.alias) Put(ctx, proto, en.alias, f);
      // Compared as text, since == on two char pointers would compare addresses. The symbol key is
      // set at this point of the loop to keep the order of definition.
      if (std::string_view(en.key) == "inspect") {
        JSValueRef exc = nullptr;
        JSObjectSetPropertyForKey(ctx, proto, inspectKey, f, kJSPropertyAttributeNone, &exc);
        Check(exc);
      }
    }
  }
  return realm;
}

}  // namespace

// Builds the class early without touching the global object, so a script does not see a Buffer
// yet. The runtime takes ownership of the Realm. If the build throws, the error text is returned
// and the half-made Realm is gone with its registration.
Status PrepareBuffer(Runtime& rt) {
  JSContextRef ctx = rt.ctx();
  try {
    const Sources src = ReadSources(ctx, rt.global());
    auto realm = BuildClass(ctx, src);
    // Kept so that InstallBuffer can tell later whether a script has replaced what the class was
    // made from.
    realm->symbol = Protected(ctx, src.symbol);
    realm->symbolFor = Protected(ctx, src.symbolFor);
    realm->object = Protected(ctx, src.object);
    realm->defineProperty = Protected(ctx, src.defineProperty);
    rt.set_buffer_realm(std::move(realm));
  } catch (const Throw& t) {
    return Fail("Buffer: " + ValueToString(ctx, t.v));
  }
  return Ok();
}

void DropPreparedBuffer(Runtime& rt) {
  // A class that is already installed stays, because its functions need the Realm whenever a
  // script calls them.
  if (Realm* r = FindRealm(rt.ctx()); r && !r->installed) rt.set_buffer_realm(nullptr);
}

bool BufferPrepared(Runtime& rt) {
  const Realm* r = FindRealm(rt.ctx());
  return r && !r->installed;
}

// Makes Buffer visible to scripts. The current globals are read in either case: they decide
// whether a class made ahead is still right, and they are the material for a new one if it is not.
Status InstallBuffer(Runtime& rt) {
  JSContextRef ctx = rt.ctx();
  JSObjectRef global = rt.global();
  try {
    const Sources src = ReadSources(ctx, global);
    Realm* ahead = FindRealm(ctx);
    std::shared_ptr<Realm> made;
    if (ahead && !ahead->installed && SameSources(ctx, *ahead, src)) {
      // Made ahead from the very values it would be made from now: the same class.
      ahead->symbol.Reset();
      ahead->symbolFor.Reset();
      ahead->object.Reset();
      ahead->defineProperty.Reset();
    } else {
      // Nothing made ahead, or a script has replaced what it was made from since (the made-ahead
      // one is dropped with its registration when the new one takes its place).
      ahead = nullptr;
      // Dropped before the new build, so the old Realm removes its own entry first; `ahead` was
      // cleared above because it would dangle from here on.
      rt.set_buffer_realm(nullptr);
      made = BuildClass(ctx, src);
    }
    Realm& realm = made ? *made : *FindRealm(ctx);
    Put(ctx, global, "Buffer", realm.ctor.get());
    // Set only after the global holds the class. If the assignment throws, a class made ahead
    // still counts as prepared and a new one is destroyed with `made`.
    realm.installed = true;
    // Moving the pointer hands over ownership without moving the Realm, so the reference `realm`
    // used above was valid up to here.
    if (made) rt.set_buffer_realm(std::move(made));
  } catch (const Throw& t) {
    return Fail("Buffer: " + ValueToString(ctx, t.v));
  }
  return Ok();
}

}  // namespace tsd::script::builtin
