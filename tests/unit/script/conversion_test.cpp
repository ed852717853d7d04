// Values crossing between the driver and scripts: Buffer conversions, predicates, export.
#include <gtest/gtest.h>

#include <cmath>

#include "script/errors.h"
#include "script/value.h"
#include "script_test_util.h"

namespace tsd::script {
namespace {

using testing::B;
using testing::MustVM;

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own `vm`
// and untouched globals. Within one test all cases share that runtime, and what one expression
// defines or changes is still there for the next.
class Conversion : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptVM> vm = MustVM("function handler() {}");
  // Evaluates `expr` in the shared runtime. A script error is recorded with the expression's text,
  // but the test goes on with an empty Value, so a later check may fail as well.
  Value Js(std::string_view expr) {
    auto v = vm->RunString(expr);
    EXPECT_TRUE(v.has_value()) << expr;
    return v ? *v : Value();
  }
};

TEST_F(Conversion, BufferToBytes) {
  struct Case {
    const char* expr;
    Bytes bytes;
    int64_t code;  // 0: success
    const char* message;
  };
  // The range check takes offset and length together: offset 2 with length 3 needs 5 bytes, and
  // the ArrayBuffer has 4. Offset 1 with length 2 over 5, 6, 7, 8 fits and gives 6, 7. Undefined,
  // null and NaN count as no bytes rather than as errors, while 42 and a string are refused as
  // non-objects.
  const Case cases[] = {
      {"undefined", {}, 0, ""},
      {"null", {}, 0, ""},
      {"NaN", {}, 0, ""},
      {"Buffer.alloc(0)", {}, 0, ""},
      {"Buffer.from([1, 2, 3])", B({1, 2, 3}), 0, ""},
      // A Buffer that views part of a bigger storage gives exactly its part.
      {"Buffer.from([0, 1, 2, 3, 4, 5]).subarray(2, 5)", B({2, 3, 4}), 0, ""},
      {"Buffer.from(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2)", B({8, 7}), 0, ""},
      {"new Uint8Array([1, 2, 3])", {}, kCodeOutOfRange, "offset -1 或 length 3 超出 buffer 大小"},
      {"42", {}, kCodeNotObject, "参数格式非Object"},
      {"'text'", {}, kCodeNotObject, "参数格式非Object"},
      {"({a: 1})", {}, kCodeNoBuffer, "未找到buffer"},
      {"({buffer: 5})", {}, kCodeNotArrayBuffer, "参数格式非arrayBuffer"},
      {"({buffer: new ArrayBuffer(4), offset: 2, length: 3})", {}, kCodeOutOfRange,
       "offset 2 或 length 3 超出 buffer 大小"},
      {"({buffer: new Uint8Array([5, 6, 7, 8]).buffer, offset: 1, length: 2})", B({6, 7}), 0, ""},
  };
  for (const Case& c : cases) {
    auto r = vm->BufferToBytes(Js(c.expr));
    if (c.code == 0) {
      // ASSERT leaves the test here on failure, so the dereference below cannot touch a result
      // that holds an error.
      ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().Text();
      EXPECT_EQ(*r, c.bytes) << c.expr;
    } else {
      ASSERT_FALSE(r.has_value()) << c.expr;
      EXPECT_EQ(r.error().Code(), c.code) << c.expr;
      EXPECT_EQ(r.error().Text(), c.message) << c.expr;
      EXPECT_EQ(r.error().Status(), "400") << c.expr;
    }
  }
  // A plain Uint8Array has `byteOffset` but no `offset`. The missing offset is reported as -1, and
  // the error's data carries both numbers as JSON.
  auto out_of_range = vm->BufferToBytes(Js("new Uint8Array(3)"));
  EXPECT_EQ(Json::parse(out_of_range.error().Data()), Json::parse(R"({"offset": -1, "length": 3})"));
}

TEST_F(Conversion, BytesToBufferCopiesAndReportsAMissingBuffer) {
  // Both ends of the byte range and the two values around the signed limit, so a sign extension or
  // a text conversion on the way would show.
  Bytes data = B({0, 127, 128, 255});
  auto buf = vm->BytesToBuffer(data);
  ASSERT_TRUE(buf.has_value());
  EXPECT_TRUE(buf->IsBuffer());
  EXPECT_EQ(*vm->BufferToBytes(*buf), data);
  EXPECT_EQ(vm->BytesToBuffer({})->Get("length").ToInteger(), 0);

  // The library form looks Buffer up at every call.
  struct Case {
    const char* setup;
    int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {"Buffer = undefined", kCodeNoBufferGlobal, "未加载Buffer"},
      {"Buffer = {}", kCodeNoBufferFrom, "未加载Buffer from方法"},
      {"Buffer = {from: 1}", kCodeFromNotFunction, "Buffer from方法类型非FunctionCall"},
  };
  for (const Case& c : cases) {
    // Each setup damages the global Buffer for good, so every case needs a runtime of its own.
    auto other = MustVM("function handler() {}");
    ASSERT_TRUE(other->RunString(c.setup).has_value());
    auto r = script::BytesToBuffer(other->ctx(), data);
    ASSERT_FALSE(r.has_value()) << c.setup;
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Text(), c.message);
    // The ScriptVM keeps using the Buffer.from found when it was built.
    EXPECT_TRUE(other->BytesToBuffer(data).has_value());
  }
}

TEST_F(Conversion, Predicates) {
  struct Case {
    const char* expr;
    bool valid;
    bool buffer;
  };
  // Falsy is not invalid: 0 and '' pass. IsBuffer goes by the presence of a `buffer` property, not
  // by its value, so even `{buffer: undefined}` counts. A true answer therefore does not promise
  // that BufferToBytes will succeed.
  const Case cases[] = {
      {"undefined", false, false}, {"null", false, false},           {"NaN", false, false},
      {"0", true, false},          {"''", true, false},              {"'abc'", true, false},
      {"[1, 2]", true, false},     {"({})", true, false},            {"Buffer.from([1])", true, true},
      {"new Uint8Array(2)", true, true}, {"new DataView(new ArrayBuffer(2))", true, true},
      {"({buffer: undefined})", true, true},
  };
  for (const Case& c : cases) {
    Value v = Js(c.expr);
    EXPECT_EQ(IsValid(v.ctx(), v.ref()), c.valid) << c.expr;
    EXPECT_EQ(IsBuffer(v.ctx(), v.ref()), c.buffer) << c.expr;
  }
}

TEST_F(Conversion, ExportGivesJsonShapedValues) {
  // A function, and an undefined inside an array, become null instead of being dropped, so array
  // positions and object keys are kept.
  EXPECT_EQ(Js("({a: 1, b: 1.5, c: 'x', d: [true, null, undefined], e: {f: -3}, g: function () {}})").Export(),
            Json::parse(R"({"a": 1, "b": 1.5, "c": "x", "d": [true, null, null], "e": {"f": -3}, "g": null})"));
  EXPECT_EQ(Js("Buffer.from([1, 2])").Export(), Json::parse("[1, 2]"));
  EXPECT_EQ(Js("new Date(0)").Export(), Json("1970-01-01T00:00:00.000Z"));
  // The reference back to an object still being exported becomes null, which is what ends the
  // recursion.
  EXPECT_EQ(Js("var o = {a: 1}; o.self = o; o").Export(), Json::parse(R"({"a": 1, "self": null})"));
  EXPECT_EQ(ExportText(vm->ctx(), Js("undefined").ref()), "<nil>");
  EXPECT_EQ(ExportText(vm->ctx(), Js("[1, 'a', {k: 2}]").ref()), "[1 a map[k:2]]");
  // The only key sits on the prototype, so the export is an empty object, not null.
  EXPECT_EQ(Js("Object.create({inherited: 1})").Export(), Json::object());
}

// An object's exported keys are its own enumerable string keys (Object.keys), whatever kind of
// object it is and whatever its prototypes enumerate.
TEST_F(Conversion, ExportTakesOwnEnumerableKeysOnly) {
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"({2: 'b', 1: 'a', z: 0, [Symbol('s')]: 1})", R"({"1": "a", "2": "b", "z": 0})"},
      {"Object.defineProperty({a: 1}, 'hidden', {value: 2, enumerable: false})", R"({"a": 1})"},
      {"({get g() { return 7; }})", R"({"g": 7})"},
      {"var n = Object.create(null); n.k = 1; n", R"({"k": 1})"},
      {"class P { constructor() { this.own = 1; } }; P.prototype.shared = 2; new P()", R"({"own": 1})"},
      {"new Proxy({a: 1}, {getPrototypeOf() { return {leaked: 1}; }})", R"({"a": 1})"},
      // Last: an enumerable name on Object.prototype itself shows in no literal's export.
      {"Object.prototype.polluted = 1; ({values: {t: 1}})", R"({"values": {"t": 1}})"},
  };
  // A getter is run and its result exported, hence 7 for `g`. The cases must run in table order,
  // because the last one changes Object.prototype for the whole runtime.
  for (const auto& c : cases) EXPECT_EQ(Js(c.expr).Export(), Json::parse(c.want)) << c.expr;
}

// Keys and texts come out as UTF-8 whatever they hold: the short ASCII ones take a shortcut, and
// it must give what the general conversion gives (NUL kept, lone surrogates replaced).
TEST_F(Conversion, ExportTextsAndKeysAsUtf8) {
  // Two neighbouring lengths around 64, also used with a two-byte character after 64 ASCII ones,
  // so that a text that stops being ASCII only at its end is checked too.
  const std::string a64(64, 'k'), a65(65, 'k');
  const struct {
    std::string expr;
    // A std::string with an explicit length, since a C string would end at the NUL in "a\0b". The
    // surrogate pair becomes one four-byte character, while each lone surrogate becomes the three
    // bytes EF BF BD.
    std::string text;
  } cases[] = {
      {"'plain'", "plain"},
      {"''", ""},
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'caf\\u00e9'", "caf\xc3\xa9"},
      {"'\\u6e29\\u5ea6'", "\xe6\xb8\xa9\xe5\xba\xa6"},
      {"'x\\ud83d\\ude00'", "x\xf0\x9f\x98\x80"},
      {"'a\\ud800b'", "a\xef\xbf\xbd" "b"},
      {"'\\udc00'", "\xef\xbf\xbd"},
      {"'" + a64 + "'", a64},
      {"'" + a65 + "'", a65},
      {"'" + a64 + "\\u00e9'", a64 + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Each text is checked twice, first as an array element and then as a property key.
    EXPECT_EQ(Js("[" + c.expr + "]").Export(), Json::array({c.text})) << c.expr;
    Json want = Json::object();
    want[c.text] = 1;
    EXPECT_EQ(Js("var o = {}; o[" + c.expr + "] = 1; o").Export(), want) << c.expr;
  }
}

TEST_F(Conversion, ToObjectAndToValue) {
  // A primitive string is wrapped in a String object, whose length is 2. Undefined has no object
  // form, so that conversion must fail.
  auto obj = vm->ToObject(Js("'ab'"));
  ASSERT_TRUE(obj.has_value());
  EXPECT_TRUE(obj->IsObject());
  EXPECT_EQ(obj->Get("length").ToInteger(), 2);
  EXPECT_FALSE(vm->ToObject(Js("undefined")).has_value());

  Value same = Js("({k: 1})");
  // Compares references, not contents: a script value handed back must be the same object, not a
  // copy.
  EXPECT_EQ(vm->ToValue(Arg(same)).ref(), same.ref());
  Value native = vm->ToValue(Arg(NativeFn([](const CallArgs& a) -> JSValueRef {
    return JSValueMakeNumber(a.ctx, JSValueToNumber(a.ctx, a[0], nullptr) * 2);
  })));
  ASSERT_TRUE(vm->Set("twice", Arg(native)).has_value());
  // 21 doubled by the native code gives 42. The `call` lookup shows that the native function
  // inherits from Function.prototype as a script function does.
  EXPECT_EQ(testing::Eval(*vm, "twice(21) + ':' + typeof twice.call"), "42:function");
}

}  // namespace
}  // namespace tsd::script
