// The native Buffer class against the bundled buffer library: every expression below runs in a
// runtime whose Buffer is the library's and in one whose Buffer is the native class, and both
// must give the same value (type, class, JSON form) or the same error (name, message, code).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/builtin/buffer.h"
#include "script/globals.h"
#include "script/library_sources.h"

namespace tsd::script {
namespace {

// Describes a value or a thrown error in one line.
constexpr std::string_view kPrelude = R"JS(
var __describe = function (v) {
  var t = typeof v;
  var tag = t;
  if (v instanceof Buffer) tag += ':Buffer'; else if (v instanceof Uint8Array) tag += ':Uint8Array';
  if (Buffer.isBuffer(v)) tag += ' off=' + v.byteOffset + ' ab=' + v.buffer.byteLength;
  var s;
  if (t === 'number') s = Object.is(v, -0) ? '-0' : String(v);
  else if (t === 'bigint' || t === 'undefined' || t === 'symbol') s = String(v);
  else if (t === 'function') s = 'fn';
  else s = JSON.stringify(v, function (k, x) {
    if (typeof x === 'bigint') return x + 'n';
    if (typeof x === 'number' && !isFinite(x)) return String(x);
    return x;
  });
  return tag + ' ' + s;
};
var __error = function (e) {
  if (!(e instanceof Error)) return 'throw ' + String(e);
  return 'throw ' + e.name + ': ' + e.message + ' | code=' + e.code + ' | ' + String(e) +
      ' | ' + (e instanceof RangeError ? 'RangeError' : e instanceof TypeError ? 'TypeError' : 'Error');
};
var B = function () { return Buffer.from([0x01, 0x82, 0x03, 0xF4, 0x05, 0x06, 0x87, 0xFF]); };
)JS";

std::shared_ptr<Runtime> LibraryRuntime() {
  auto rt = GetVm();
  EXPECT_TRUE(rt.has_value());
  const std::string source = "(function () {\n" + std::string(kLibrarySources[1].text) + "\n;return Buffer.Buffer;})()";
  auto cls = (*rt)->Evaluate(source, "buffer.js");
  EXPECT_TRUE(cls.has_value()) << (cls ? "" : cls.error().Text());
  JSObjectRef global = (*rt)->global();
  JsString name("Buffer");
  JSObjectSetProperty((*rt)->ctx(), global, name.get(), *cls, kJSPropertyAttributeNone, nullptr);
  return *rt;
}

std::shared_ptr<Runtime> NativeRuntime() {
  auto rt = GetVm();
  EXPECT_TRUE(rt.has_value());
  auto st = builtin::InstallBuffer(**rt);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return *rt;
}

std::string RunCase(Runtime& rt, const std::string& expr) {
  const std::string wrapped =
      "(function () { try { return __describe((" + expr + ")); } catch (e) { return __error(e); } })()";
  auto r = rt.Evaluate(wrapped, "case.js");
  if (!r) return "engine error: " + r.error().Text();
  return ValueToString(rt.ctx(), *r);
}

std::vector<std::string> Cases() {
  std::vector<std::string> c;
  auto add = [&](std::string s) { c.push_back(std::move(s)); };

  // Shape of the class.
  for (const char* s : {
           "Object.keys(Buffer.prototype)",
           "Object.getOwnPropertyNames(Buffer.prototype)",
           "Object.getOwnPropertyNames(Buffer)",
           "Object.keys(Buffer)",
           "(function () { var r = []; for (var k in Buffer.alloc(2)) r.push(k); return r; })()",
           "Object.getPrototypeOf(Buffer.prototype) === Uint8Array.prototype",
           "Object.getPrototypeOf(Buffer) === Uint8Array",
           "Buffer.prototype.constructor === Buffer",
           "Buffer.length",
           "typeof Buffer",
           "Buffer.poolSize",
           "Buffer.TYPED_ARRAY_SUPPORT",
           "Buffer.prototype.readUintLE === Buffer.prototype.readUIntLE",
           "Buffer.prototype.toLocaleString === Buffer.prototype.toString",
           "Buffer.prototype[Symbol.for('nodejs.util.inspect.custom')] === Buffer.prototype.inspect",
           "Object.getOwnPropertyDescriptor(Buffer.prototype, 'parent').enumerable",
           "Object.getOwnPropertyDescriptor(Buffer.prototype, 'offset').configurable",
           "Object.getOwnPropertyDescriptor(Buffer.prototype, 'swap16')",
           "Object.getOwnPropertyDescriptor(Buffer, 'from').enumerable",
           "Object.getOwnPropertyDescriptor(Buffer, 'prototype')",
           "B() instanceof Buffer", "B() instanceof Uint8Array", "B()._isBuffer",
           "B().parent === B().buffer", "B().offset", "B().slice(2).offset",
           "Buffer.prototype.parent", "Buffer.isBuffer(Buffer.prototype)",
           "Object.prototype.toString.call(B())",
           "B().map(function (x) { return x + 1; })",
           "B().subarray(1, 3)", "B().filter(function (x) { return x > 5; })",
           "new Buffer(3)", "Buffer(3)", "new Buffer('ab')", "Buffer('6162', 'hex')", "Buffer(3, 'utf8')",
       })
    add(s);

  // Construction.
  for (const char* s : {
           "Buffer.from([1, 2, 300, -1, 1.7, '5', null, 'x'])",
           "Buffer.from({length: 3, 0: 7, 1: 8})",
           "Buffer.from({length: 'x'})",
           "Buffer.from({length: NaN})",
           "Buffer.from({type: 'Buffer', data: [1, 2, 3]})",
           "Buffer.from({type: 'Buffer', data: 'x'})",
           "Buffer.from(new Uint16Array([1, 256, 65535]))",
           "Buffer.from(new Float32Array([1.5, -2]))",
           "Buffer.from(new Uint8Array([9, 8]))",
           "Buffer.from(new Uint8Array([9, 8, 7]).subarray(1))",
           "Buffer.from(new DataView(new ArrayBuffer(4)))",
           "Buffer.from(new ArrayBuffer(4))",
           "Buffer.from(new ArrayBuffer(4), 1)",
           "Buffer.from(new ArrayBuffer(4), 1, 2)",
           "Buffer.from(new ArrayBuffer(4), 5)",
           "Buffer.from(new ArrayBuffer(4), -1)",
           "Buffer.from(new ArrayBuffer(4), 2, 3)",
           "Buffer.from(new ArrayBuffer(4), '1', 2)",
           "Buffer.from(new ArrayBuffer(4), 1.5)",
           "Buffer.from(new ArrayBuffer(4), 0, -1)",
           "(function () { var ab = new ArrayBuffer(4); var b = Buffer.from(ab, 1, 2); b[0] = 9; return new Uint8Array(ab); })()",
           "(function () { var a = B(); var b = Buffer.from(a); b[0] = 99; return [a[0], b[0]]; })()",
           "Buffer.from(B())", "Buffer.from(B().slice(2, 5))",
           "Buffer.from(null)", "Buffer.from(undefined)", "Buffer.from(5)", "Buffer.from(true)",
           "Buffer.from({})", "Buffer.from(function () {})",
           "Buffer.from(new String('abc'))", "Buffer.from({valueOf: function () { return 'xy'; }})",
           "Buffer.from({valueOf: function () { return [1, 2]; }})",
           "Buffer.from({[Symbol.toPrimitive]: function (h) { return 'p' + h; }})",
           "Buffer.from('abc', 'foo')", "Buffer.from('abc', '')", "Buffer.from('abc', 5)",
           "Buffer.alloc(3)", "Buffer.alloc(0)", "Buffer.alloc(-1)", "Buffer.alloc('3')", "Buffer.alloc(2.5)",
           "Buffer.alloc(NaN)", "Buffer.alloc(4, 1)", "Buffer.alloc(4, 'ab')", "Buffer.alloc(4, '6162', 'hex')",
           "Buffer.alloc(4, 'ab', 'foo')", "Buffer.alloc(4, '')", "Buffer.alloc(4, B())", "Buffer.alloc(3, true)",
           "Buffer.alloc(3, 'zz', 'hex')", "Buffer.alloc(0x80000000)",
           "Buffer.allocUnsafe(3).length", "Buffer.allocUnsafe(-3)", "Buffer.allocUnsafe(1.9).length",
           "Buffer.allocUnsafe('x')", "Buffer.allocUnsafeSlow(2).length", "Buffer.allocUnsafe(0x7fffffff)",
           "Buffer.isBuffer(B())", "Buffer.isBuffer(new Uint8Array(2))", "Buffer.isBuffer(null)",
           "Buffer.isBuffer({_isBuffer: true})", "Buffer.isBuffer('x')",
           "Buffer.concat([])", "Buffer.concat([B(), Buffer.from([9])])", "Buffer.concat([B(), new Uint8Array([7])])",
           "Buffer.concat([B(), B()], 10)", "Buffer.concat([B()], 20).length", "Buffer.concat('x')",
           "Buffer.concat([1])", "Buffer.concat([B()], 'x')", "Buffer.concat([B(), Buffer.alloc(0)], 3)",
           "Buffer.compare(B(), B())", "Buffer.compare(Buffer.from([1]), Buffer.from([2]))",
           "Buffer.compare(Buffer.from([1, 2]), Buffer.from([1]))", "Buffer.compare(new Uint8Array([5]), B())",
           "Buffer.compare(B(), 'x')", "Buffer.compare([1], B())",
       })
    add(s);

  // Strings and encodings.
  const std::vector<std::string> strings = {"''",          "'hello'",   "'h\\u00e9llo \\u20ac'", "'\\ud83d\\ude00x'",
                                            "'\\ud800x'",  "'x\\udc00'", "'abxxcd'",  "'abc'", "'0X1g'",
                                            "'aGVsbG8='",  "'aGVsbG8'",  "'a-_b+/'", "' 61 62'", "'Zm9v\\nYmFy'",
                                            "'\\u00ff\\u0100'", "'A'", "'\\ud83d'"};
  const std::vector<std::string> encodings = {"undefined", "'utf8'",    "'UTF-8'", "'hex'",   "'ascii'",
                                              "'latin1'",  "'binary'",  "'base64'", "'ucs2'", "'utf16le'",
                                              "'UCS-2'",   "'foo'",     "''",      "null"};
  for (const auto& s : strings) {
    for (const auto& e : encodings) {
      add("Buffer.from(" + s + ", " + e + ")");
      add("Buffer.byteLength(" + s + ", " + e + ")");
    }
    add("Buffer.byteLength(" + s + ", 'foo', true)");
  }
  add("Buffer.byteLength(B())");
  add("Buffer.byteLength(new ArrayBuffer(7))");
  add("Buffer.byteLength(5)");
  for (const auto& e : encodings) add("Buffer.isEncoding(" + e + ")");
  add("Buffer.isEncoding()");

  const std::vector<std::string> byteSets = {"B()", "Buffer.from([0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80, 0xc0, 0x80, 0xed, 0xa0, 0x80, 0x41])",
                                             "Buffer.from([0xf8, 0x88, 0x80, 0x80, 0xff, 0xfe, 0x61])", "Buffer.alloc(0)",
                                             "B().slice(3)"};
  for (const auto& b : byteSets) {
    add(b + ".toString()");
    add("String(" + b + ")");
    add(b + ".toJSON()");
    add(b + ".inspect()");
    for (const auto& e : encodings) {
      add(b + ".toString(" + e + ")");
      add(b + ".toString(" + e + ", 1)");
      add(b + ".toString(" + e + ", 1, 4)");
    }
    for (const char* range : {"-1, 100", "'2', '5'", "5, 2", "undefined, 0", "NaN, NaN", "null, 3", "3, 3", "0.5, 3.5",
                              "9, 10", "0, -1"})
      add(b + ".toString('hex', " + std::string(range) + ")");
  }
  add("Buffer.alloc(60, 1).inspect()");
  add("Buffer.alloc(50, 1).inspect()");

  // write
  for (const auto& s : strings) {
    for (const char* args : {"", ", 2", ", 2, 3", ", 'hex'", ", 1, 'base64'", ", 1, 2, 'ucs2'", ", 7, 'utf16le'",
                             ", 8", ", 9", ", -1", ", 'foo'", ", 0, 8, 'FOO'", ", 1, 'latin1'", ", Infinity",
                             ", 0, NaN", ", '1', 2, 'ascii'"}) {
      add("(function (b) { return [b.write(" + s + args + "), b]; })(B())");
    }
  }
  add("B().write(5)");

  // equals, compare, indexOf
  for (const char* s : {
           "B().equals(B())", "B().equals(B().slice(1))", "B().equals(new Uint8Array(8))", "B().equals('x')",
           "B().compare(B())", "B().compare(B(), 1)", "B().compare(B(), 0, 8, 1)", "B().compare(B(), 0, 9)",
           "B().compare(B(), -1)", "B().compare(B(), 2, 2, 3, 3)", "B().compare(B(), 2, 2)", "B().compare(B(), 0, 8, 3, 3)",
           "B().compare(new Uint8Array([1, 0x82]))", "B().compare('x')", "B().compare(B(), '1', '3', '1', '3')",
           "B().compare(Buffer.from([1, 0x82, 4]))",
       })
    add(s);
  for (const char* needle : {"3", "0x82", "0x182", "-1", "'\\u0003'", "Buffer.from([5, 6])", "Buffer.from([6, 5])",
                             "Buffer.alloc(0)", "''", "'ff'", "{}", "new Uint8Array([5])", "null", "2.9"}) {
    for (const char* off : {"", ", 0", ", 3", ", -2", ", 100", ", -100", ", 'hex'", ", NaN", ", 1.5", ", null",
                            ", 0, 'hex'", ", 0, 'ucs2'", ", 1, 'foo'"}) {
      add("B().indexOf(" + std::string(needle) + off + ")");
      add("B().lastIndexOf(" + std::string(needle) + off + ")");
      add("B().includes(" + std::string(needle) + off + ")");
    }
  }
  add("Buffer.from('abcabc', 'ucs2').indexOf('ca', 0, 'ucs2')");
  add("Buffer.from('abcabc', 'ucs2').lastIndexOf('ca', -1, 'utf16le')");
  add("Buffer.from([0, 97, 0]).lastIndexOf(Buffer.from([0, 97]), 2, 'ucs2')");
  add("Buffer.alloc(0).indexOf(1)");

  // fill, copy, slice, swap
  for (const char* s : {
           "B().fill(0)", "B().fill(300)", "B().fill(1.5)", "B().fill(true)", "B().fill('a')", "B().fill('ab', 2)",
           "B().fill('ab', 1, 5)", "B().fill('6162', 'hex')", "B().fill('6162', 1, 'hex')", "B().fill('zz', 'hex')",
           "B().fill('', 1)", "B().fill('a', 'foo')", "B().fill('a', 0, 8, 5)", "B().fill(0, -1)", "B().fill(0, 9)",
           "B().fill(0, 0, 9)", "B().fill(9, 5, 2)", "B().fill(9, '2', '10')", "B().fill(9, 1.5, 3.5)",
           "B().fill(Buffer.from([7, 8, 9]), 1)", "B().fill(new Uint8Array([4, 5]))", "B().fill([1, 2])",
           "B().fill(null)", "B().fill(undefined, 2)", "B().fill('\\u00e9', 'latin1')", "B().fill('\\u00e9', 'utf8')",
           "B().fill('x', 'utf8')", "B().fill(Buffer.alloc(0))", "B().fill(-1)",
           "B().slice()", "B().slice(2)", "B().slice(-2)", "B().slice(2, -1)", "B().slice(5, 2)", "B().slice('1', '3')",
           "B().slice(1.9, 4.2)", "B().slice(NaN)", "B().slice(100)", "B().slice(-100, 2)",
           "(function (b) { var s = b.slice(1, 3); s[0] = 42; return b; })(B())",
           "(function (b) { var s = b.subarray(1, 3); s[0] = 42; return [s, b]; })(B())",
           "B().swap16()", "B().swap32()", "B().swap64()", "B().slice(1).swap16()", "B().slice(2).swap32()",
           "B().slice(4).swap64()",
       })
    add(s);
  for (const char* args : {"", ", 0", ", 2", ", 2, 1", ", 2, 1, 4", ", 0, 7", ", 0, 8", ", 0, 9", ", -1",
                           ", 0, -1", ", 0, 0, -1", ", 0, 3, 1", ", 5, 0", ", 9", ", '1', '2', '5'", ", 1.5",
                           ", 0, 1.5, 4", ", null, null, null", ", 0, 0, 0"}) {
    add("(function (s, t) { return [s.copy(t" + std::string(args) + "), t]; })(B(), Buffer.alloc(6))");
    add("(function (s) { return [s.copy(s" + std::string(args) + "), s]; })(B())");
  }
  add("B().copy(new Uint8Array(4))");
  add("B().copy([])");
  add("B().copy(Buffer.alloc(0))");

  // Reads: every method at offsets in and out of range, with and without noAssert.
  const std::vector<std::string> offsets = {"0", "1", "4", "5", "6", "7", "8", "-1", "1.5", "'2'", "undefined",
                                            "NaN", "null", "4294967296", "'x'"};
  for (const char* m : {"readUInt8", "readUint8", "readUInt16LE", "readUInt16BE", "readUint16LE", "readUint16BE",
                        "readUInt32LE", "readUInt32BE", "readUint32LE", "readUint32BE", "readInt8", "readInt16LE",
                        "readInt16BE", "readInt32LE", "readInt32BE", "readFloatLE", "readFloatBE", "readDoubleLE",
                        "readDoubleBE"}) {
    for (const auto& o : offsets) {
      add("B()." + std::string(m) + "(" + o + ")");
      add("B()." + std::string(m) + "(" + o + ", true)");
    }
  }
  for (const char* m : {"readUIntLE", "readUintLE", "readUIntBE", "readUintBE", "readIntLE", "readIntBE"}) {
    // 200 and 2000 run past the end (2000 overflows the multiplier), as noAssert lets them.
    for (const char* bl : {"0", "1", "2", "3", "6", "7", "'2'", "undefined", "200", "2000"}) {
      for (const char* o : {"0", "1", "2", "3", "7", "8", "-1"}) {
        add("B()." + std::string(m) + "(" + o + ", " + bl + ")");
        add("B()." + std::string(m) + "(" + o + ", " + bl + ", true)");
      }
    }
  }
  for (const char* m : {"readBigUInt64LE", "readBigUInt64BE", "readBigInt64LE", "readBigInt64BE"}) {
    for (const char* o : {"", "0", "1", "-1", "0.5", "'0'", "null", "8"}) {
      add("B()." + std::string(m) + "(" + o + ")");
      add("Buffer.alloc(9, 0x80)." + std::string(m) + "(" + o + ")");
    }
  }
  for (const char* bytes : {"[0, 0, 0xc0, 0x7f]", "[0, 0, 0xc0, 0xff]", "[1, 0, 0x80, 0x7f]", "[0, 0, 0x80, 0x7f]",
                            "[1, 0, 0, 0]", "[0, 0, 0, 0x80]", "[0xff, 0xff, 0x7f, 0x7f]"}) {
    add("Buffer.from(" + std::string(bytes) + ").readFloatLE(0)");
    add("Buffer.from(" + std::string(bytes) + ").readFloatBE(0)");
  }
  add("Buffer.from([0, 0, 0, 0, 0, 0, 0xf8, 0x7f]).readDoubleLE(0)");
  add("Buffer.from([1, 0, 0, 0, 0, 0, 0, 0]).readDoubleLE(0)");

  // Writes: every method with values and offsets in and out of range, with and without noAssert.
  const std::vector<std::string> values = {"0", "1", "-1", "127", "128", "-128", "-129", "255", "256", "65535",
                                           "-32768", "2147483647", "-2147483648", "4294967295", "4294967296",
                                           "1.5", "-1.5", "NaN", "'7'", "null", "undefined", "1e20"};
  for (const char* m : {"writeUInt8", "writeUint8", "writeUInt16LE", "writeUInt16BE", "writeUint16LE",
                        "writeUInt32LE", "writeUInt32BE", "writeUint32BE", "writeInt8", "writeInt16LE",
                        "writeInt16BE", "writeInt32LE", "writeInt32BE"}) {
    for (const auto& v : values) {
      for (const char* o : {"0", "5", "7", "8", "-1", "'1'", "1.5"}) {
        add("(function (b) { return [b." + std::string(m) + "(" + v + ", " + o + "), b]; })(B())");
        add("(function (b) { return [b." + std::string(m) + "(" + v + ", " + o + ", true), b]; })(B())");
      }
    }
    add("(function (b) { return [b." + std::string(m) + "(1), b]; })(B())");
    add("Buffer.prototype." + std::string(m) + ".call(new Uint8Array(4), 1, 0)");
  }
  for (const char* m : {"writeUIntLE", "writeUintLE", "writeUIntBE", "writeUintBE", "writeIntLE", "writeIntBE"}) {
    for (const char* v : {"0", "1", "-1", "255", "-128", "65535", "-32769", "16777215", "0x123456789a",
                          "-0x800000000000", "1.5", "-1.5", "NaN"}) {
      for (const char* ob : {"0, 1", "0, 2", "0, 3", "0, 6", "2, 6", "3, 6", "0, 0", "1, 0", "7, 2", "-1, 2",
                             "0, undefined", "5, 200", "0, 2000", "2, 9.5", "9, 300"}) {
        add("(function (b) { return [b." + std::string(m) + "(" + v + ", " + ob + "), b]; })(B())");
        add("(function (b) { return [b." + std::string(m) + "(" + v + ", " + ob + ", true), b]; })(B())");
      }
    }
  }
  for (const char* m : {"writeFloatLE", "writeFloatBE", "writeDoubleLE", "writeDoubleBE"}) {
    for (const char* v : {"0", "-0", "1.5", "0.1", "-2.75", "3.4028234663852886e38", "3.5e38", "1e-45", "1.4e-45",
                          "1e-40", "5e-324", "NaN", "Infinity", "-Infinity", "123456789.123", "16777217",
                          "1.00000017881393421", "'2.5'", "undefined"}) {
      for (const char* o : {"0", "4", "5", "8", "-1"}) {
        add("(function (b) { return [b." + std::string(m) + "(" + v + ", " + o + "), b]; })(B())");
        add("(function (b) { return [b." + std::string(m) + "(" + v + ", " + o + ", true), b]; })(B())");
      }
    }
  }
  for (const char* m : {"writeBigUInt64LE", "writeBigUInt64BE", "writeBigInt64LE", "writeBigInt64BE"}) {
    for (const char* v : {"0n", "1n", "-1n", "2n ** 63n - 1n", "-(2n ** 63n)", "2n ** 64n - 1n", "2n ** 64n",
                          "-(2n ** 63n) - 1n", "5", "-5", "'1'", "0x1234567890abcdefn", "2n ** 32n + 1n"}) {
      for (const char* o : {"", ", 0", ", 1", ", 2", ", -1", ", 0.5", ", '0'", ", null"}) {
        add("(function (b) { return [b." + std::string(m) + "(" + v + o + "), b]; })(Buffer.alloc(9))");
      }
    }
  }
  return c;
}

TEST(NativeBuffer, BehavesLikeTheLibrary) {
  auto lib = LibraryRuntime();
  auto native = NativeRuntime();
  ASSERT_TRUE(lib && native);
  ASSERT_TRUE(lib->Evaluate(kPrelude, "prelude.js").has_value());
  ASSERT_TRUE(native->Evaluate(kPrelude, "prelude.js").has_value());
  // The library's own class is what the first runtime uses.
  ASSERT_EQ(RunCase(*lib, "Buffer.prototype.readUInt8.toString().indexOf('native code') === -1"), "boolean true");
  const auto cases = Cases();
  size_t failed = 0;
  for (const auto& expr : cases) {
    const std::string want = RunCase(*lib, expr);
    const std::string got = RunCase(*native, expr);
    if (want != got) {
      ++failed;
      ADD_FAILURE() << expr << "\n  library: " << want << "\n  native:  " << got;
    }
  }
  EXPECT_EQ(failed, 0u) << "of " << cases.size() << " expressions";
}

// Ranges up to 2^32 that the library walks step by step (a script the time limit can stop) but
// that touch only the Buffer's few bytes: native code cannot be stopped, so it must not walk them.
TEST(NativeBuffer, HugeRangesPastTheEndReturnAtOnce) {
  auto native = NativeRuntime();
  ASSERT_TRUE(native);
  ASSERT_TRUE(native->Evaluate(kPrelude, "prelude.js").has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"B().readUIntBE(0, 4294967295, true)", "number NaN"},
      {"B().readIntLE(2, 4294967295, true)", "number NaN"},
      {"(function (b) { b.writeUIntBE(255, 1, 4294967295, true); return b; })(B())",
       "object:Buffer off=0 ab=8 {\"type\":\"Buffer\",\"data\":[1,0,0,0,0,0,0,0]}"},
      {"(function (b) { b.writeIntLE(-1, 6, Infinity, true); return b; })(B())",
       "object:Buffer off=0 ab=8 {\"type\":\"Buffer\",\"data\":[1,130,3,244,5,6,255,255]}"},
      {"(function (b) { b.writeIntBE(-1, 0, Infinity, true); return b; })(B())",
       "object:Buffer off=0 ab=8 {\"type\":\"Buffer\",\"data\":[1,130,3,244,5,6,135,255]}"},
      {"B().fill(9, NaN, -1)", "object:Buffer off=0 ab=8 {\"type\":\"Buffer\",\"data\":[9,9,9,9,9,9,9,9]}"},
      {"B().fill('ab', NaN, -1)", "object:Buffer off=0 ab=8 {\"type\":\"Buffer\",\"data\":[97,98,97,98,97,98,97,98]}"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(RunCase(*native, expr), want) << expr;
}

}  // namespace
}  // namespace tsd::script
