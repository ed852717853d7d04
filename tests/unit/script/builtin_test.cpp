// Splitters, checksums, byte order and BCD as scripts see them.
#include <gtest/gtest.h>

#include "script/builtin/crc.h"
#include "script/builtin/encoding.h"
#include "script/builtin/splitters.h"
#include "script_test_util.h"

namespace tsd::script {
namespace {

using builtin::Package;
using testing::B;
using testing::Eval;
using testing::MustVM;

// Runs a split handler built from `setup` on `data` and returns its result as JSON ("undefined"
// when it returned nothing) or the call's error text.
std::string Split(const std::string& setup, const Bytes& data) {
  // JSON.stringify(undefined) gives undefined rather than text, so the wrapper names that case
  // itself and a splitter that found nothing stays distinguishable from one that returned an
  // object. The setup must declare a global called split, because the handler looks it up by that
  // name.
  auto vm = MustVM(setup + "\nfunction handler(c, d) { var r = split(c, d); return r === undefined ? 'undefined' : JSON.stringify(r); }",
                   kModuleSplit, SplitOptions());
  // A VM that could not be built yields a text that matches no expected value, so the row fails in
  // its comparison instead of dereferencing null.
  if (!vm) return "no vm";
  auto r = vm->Call({Arg(), Arg(data)});
  return r ? r->ToString() : "ERR: " + r.error().Text();
}

// The header holds the body length, so start equals the header size and next equals start plus
// length. For {0, 3, 0x41, 0x42, 0x43, 0x44} with a 2-byte big-endian header that is start 2,
// length 3, next 5, and 0x44 is left for the following package. With the header or the body still
// incomplete the splitter returns undefined, meaning that more data is needed.
TEST(Splitters, FixedLengthHeader) {
  struct Case {
    const char* setup;
    Bytes data;
    const char* expected;
  };
  // In the 8-byte row the length comes from the first four bytes alone: 0, 0, 0, 2 gives 2, and
  // the four 0xFF bytes are skipped as part of the header. A zero length is a valid empty package.
  // The size '2.9' is converted from text and cut to 2.
  const Case cases[] = {
      {"var split = createFixedLengthSplitFn(2, 'big');", B({0, 3, 0x41, 0x42, 0x43, 0x44}),
       R"({"package":{"start":2,"length":3,"next":5},"drop":0})"},
      {"var split = createFixedLengthSplitFn(2, 'big');", B({0, 3, 0x41, 0x42}), "undefined"},
      {"var split = createFixedLengthSplitFn(2, 'big');", B({0}), "undefined"},
      {"var split = createFixedLengthSplitFn(2, 'little');", B({3, 0, 0x41, 0x42, 0x43}),
       R"({"package":{"start":2,"length":3,"next":5},"drop":0})"},
      {"var split = createFixedLengthSplitFn(1, 'big');", B({0}), R"({"package":{"start":1,"length":0,"next":1},"drop":0})"},
      {"var split = createFixedLengthSplitFn(8, 'big');", B({0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x42}),
       R"({"package":{"start":8,"length":2,"next":10},"drop":0})"},
      {"var split = createFixedLengthSplitFn(3, 'little');", B({2, 0, 0, 9, 9}),
       R"({"package":{"start":3,"length":2,"next":5},"drop":0})"},
      {"var split = createFixedLengthSplitFn('2.9', 'big');", B({0, 1, 7}),
       R"({"package":{"start":2,"length":1,"next":3},"drop":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.setup, c.data), c.expected) << c.setup;
}

// With a single delimiter the package starts at 0 and next lies just past the delimiter. With
// start and end marks the package excludes both. While no full frame is there, drop counts the
// bytes ahead of the start mark, or all bytes if there is no start mark. Once a frame is found
// drop is 0, since next already moves past the leading noise.
TEST(Splitters, Delimiters) {
  struct Case {
    const char* setup;
    Bytes data;
    const char* expected;
  };
  const char* crlf = "var split = createDelimiterSplitFn(Buffer.from([0x0d, 0x0a]));";
  const char* dollar_hash = "var split = createStartEndDelimiterSplitFn('$', '#');";
  // An end mark ahead of the start mark does not close anything: 41 42 23 24 43 gives drop 3,
  // which keeps the data from the 0x24 on. With equal marks the search for the end begins after
  // the start mark, so 7E 01 02 7E 7E 03 gives length 2 and next 4, leaving the second 7E pair
  // member to open the next frame. The '\\r\\n' row doubles its backslashes so that the script
  // source contains the escapes and not raw line breaks.
  const Case cases[] = {
      {crlf, B({0x41, 0x42, 0x0D, 0x0A, 0x43, 0x44}), R"({"package":{"start":0,"length":2,"next":4},"drop":0})"},
      {crlf, B({0x41, 0x42, 0x0D}), "undefined"},
      {crlf, B({0x0D, 0x0A, 0x41, 0x42}), R"({"package":{"start":0,"length":0,"next":2},"drop":0})"},
      {crlf, B({}), "undefined"},
      {"var split = createDelimiterSplitFn('\\r\\n');", B({0x41, 0x0D, 0x0A}),
       R"({"package":{"start":0,"length":1,"next":3},"drop":0})"},
      // A number is taken as its text: 10 is the two bytes "1" "0".
      {"var split = createDelimiterSplitFn(10);", B({0x41, 0x31, 0x30}), R"({"package":{"start":0,"length":1,"next":3},"drop":0})"},
      {dollar_hash, B({0x78, 0x78, 0x24, 0x41, 0x42, 0x23, 0x79, 0x79}),
       R"({"package":{"start":3,"length":2,"next":6},"drop":0})"},
      {dollar_hash, B({0x78, 0x78, 0x24, 0x41, 0x42}), R"({"drop":2})"},
      {dollar_hash, B({0x24, 0x41, 0x42}), R"({"drop":0})"},
      {dollar_hash, B({0x41, 0x42, 0x23, 0x24, 0x43}), R"({"drop":3})"},
      {dollar_hash, B({0x78, 0x79, 0x7A}), R"({"drop":3})"},
      {dollar_hash, B({0x23}), R"({"drop":1})"},
      {dollar_hash, B({}), "undefined"},
      // Equal start and end marks (HDLC-style framing) still cut the frame between them.
      {"var split = createStartEndDelimiterSplitFn(Buffer.from([0x7e]), Buffer.from([0x7e]));",
       B({0x7E, 0x01, 0x02, 0x7E, 0x7E, 0x03}), R"({"package":{"start":1,"length":2,"next":4},"drop":0})"},
      {"var split = createStartEndDelimiterSplitFn(Buffer.from([0x7e]), Buffer.from([0x7e]));", B({0x7E, 0x01}),
       R"({"drop":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.setup, c.data), c.expected) << c.setup;
}

// The handler wraps eval in try/catch and would return 'caught' for an ordinary exception.
// Expecting the call itself to fail shows that these errors end the script and cannot be swallowed
// by it.
TEST(Splitters, RejectedConstructorArgumentsInterrupt) {
  struct Case {
    const char* call;
    const char* message;
  };
  // The byte order is compared exactly, with neither case folding nor trimming, which is why '
  // big' shows two spaces in its message. A missing or undefined argument is printed as <nil>. An
  // empty string and an empty Buffer are both refused as delimiters.
  const Case cases[] = {
      {"createFixedLengthSplitFn(2, 'BIG')", "无效的字节序, 只能为 big 或 little, BIG"},
      {"createFixedLengthSplitFn(2, ' big')", "无效的字节序, 只能为 big 或 little,  big"},
      {"createFixedLengthSplitFn(2)", "无效的字节序, 只能为 big 或 little, <nil>"},
      {"createFixedLengthSplitFn(0, 'big')", "长度头占用字节数必须大于 0"},
      {"createFixedLengthSplitFn(undefined, 'big')", "无效的长度头, <nil>"},
      {"createDelimiterSplitFn('')", "无效的分隔符"},
      {"createDelimiterSplitFn(null)", "无效的分隔符"},
      {"createStartEndDelimiterSplitFn(undefined, '#')", "无效的起始分隔符"},
      {"createStartEndDelimiterSplitFn('$')", "无效的结束分隔符"},
      {"createStartEndDelimiterSplitFn('', '#')", "无效的起始分隔符"},
      {"createStartEndDelimiterSplitFn('$', Buffer.alloc(0))", "无效的结束分隔符"},
  };
  // One VM serves all rows, so the table also relies on the VM staying usable after a call was
  // interrupted.
  auto vm = MustVM("function handler(c, expr) { try { return eval(expr); } catch (e) { return 'caught'; } }", kModuleSplit,
                   SplitOptions());
  for (const Case& c : cases) {
    // The client object is put in front of the listed arguments, so the call text arrives as expr,
    // the handler's second parameter.
    auto r = vm->CallWithClient({Arg(c.call)});
    // This has to be an ASSERT, because the next line reads error(), which is meaningful only
    // after a failed call.
    ASSERT_FALSE(r.has_value()) << c.call;
    EXPECT_EQ(r.error().Text(), c.message) << c.call;
  }
}

TEST(Splitters, PackageCheck) {
  struct Case {
    // The braces in the table fill start, length and next in that order.
    Package p;
    int64_t n;
    const char* error;  // empty: sound
  };
  // Each failing row breaks one rule. {2, 2, 4} ends at 4 in 3 bytes of data, and {1, 2, 2} ends
  // at 3 while its next is 2. Touching the limits is allowed: {0, 3, 3} ends exactly at the data
  // length and its next equals its own end.
  const Case cases[] = {
      {{0, 3, 3}, 3, ""},
      {{-1, 1, 1}, 3, "报文的起始位置不能小于 0"},
      {{0, -1, 1}, 3, "报文的长度不能小于 0"},
      {{2, 2, 4}, 3, "截取的报文长度 Start(2) + Length(2) = 4 超出数据长度 3"},
      {{1, 2, 2}, 3, "下一个报文的起始位置 2 不能小于上一个报文的结束位置 3"},
  };
  for (const Case& c : cases) {
    auto s = c.p.Check(c.n);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  // Without a package the key is absent rather than null, which is the shape the delimiter rows
  // expect when there is only something to drop.
  EXPECT_EQ(builtin::Result{}.ToMap(), Json::parse(R"({"drop": 0})"));
}

// The 32-bit polynomials are given in reflected form: 0xEDB88320 is the usual CRC-32 and
// 0x82F63B78 is CRC-32C, and both results are the published check values for "123456789".
TEST(Checksums, KnownValues) {
  auto vm = MustVM("function handler() {}");
  struct Case {
    const char* expr;
    const char* expected;
  };
  // On the same text checksum16 with 0xA001 gives 609f while checksumModbus gives 4b37, so one
  // cannot replace the other. The subarray row makes sure a view's offset is honoured and not the
  // start of its backing memory. As a script number 0x7FFFFFFFFFFFFFFF rounds up to 2^63, so both
  // polynomials in that comparison lie at or above 2^63. The text '3988292384' is 0xEDB88320 in
  // decimal.
  const Case cases[] = {
      {"crc.checksumModbus(Buffer.from([1, 3, 0, 0, 0, 0x0a])).toString(16)", "cdc5"},
      {"crc.checksumModbus(Buffer.from('123456789')).toString(16)", "4b37"},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320).toString(16)", "cbf43926"},
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78).toString(16)", "e3069283"},
      // The field's own CRC-16 table construction.
      {"crc.checksum16(Buffer.from('123456789'), 0xA001).toString(16)", "609f"},
      // Only the low 16 bits of the polynomial count.
      {"crc.checksum16(Buffer.from('123456789'), 0x18005) === crc.checksum16(Buffer.from('123456789'), 0x8005)", "true"},
      {"crc.checksum16(Buffer.from([1, 2, 3]).subarray(1), 0x8005) === crc.checksum16(Buffer.from([2, 3]), 0x8005)", "true"},
      // -1 is the polynomial with all 64 bits set; results above 2^53 arrive rounded.
      {"crc.checksum64(Buffer.from('123456789'), -1) > Math.pow(2, 53)", "true"},
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42) === crc.checksum64(Buffer.from('123456789'), 0x7FFFFFFFFFFFFFFF)",
       "true"},
      {"crc.checksum32(Buffer.from('123456789'), '3988292384').toString(16)", "cbf43926"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(*vm, c.expr), c.expected) << c.expr;

  // The class is called directly here because a 64-bit result would lose its low bits as a script
  // number.
  builtin::Crc64 c64;
  const std::string text = "123456789";
  // The span borrows the string's nine bytes without its terminating zero, so text has to outlive
  // data.
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(c64.Checksum(data, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);  // CRC-64/XZ
  // What a script's polynomial at or above 2^63 is taken as; value from a bit-by-bit reference.
  EXPECT_EQ(c64.Checksum(data, 0x7FFFFFFFFFFFFFFFull), 0xF7C7C8C9CACBCCCDull);
  // Tables are kept per polynomial, and two different polynomials were used above.
  EXPECT_EQ(c64.tabs.size(), 2u);
  builtin::Crc16 c16;
  EXPECT_EQ(c16.Checksum(data, 0xA001), 0x609F);
  c16.Checksum(data, 0xA001);
  EXPECT_EQ(c16.tabs.size(), 1u);  // built once, reused
}

// As with the splitter constructors, the script's catch must not see these errors.
TEST(Checksums, RejectedArgumentsInterrupt) {
  auto vm = MustVM("function handler(c, expr) { try { return eval(expr); } catch (e) { return 'caught'; } }");
  struct Case {
    const char* call;
    const char* message;
  };
  // A missing polynomial and NaN are refused alike. Values that are not buffers are printed in the
  // message, arrays as [1 2] and objects as map[a:1]. A plain Uint8Array gets past that check and
  // fails on its offset instead.
  const Case cases[] = {
      {"crc.checksum16(Buffer.from([1]))", "无效的二项式"},
      {"crc.checksum32(Buffer.from([1]), NaN)", "无效的二项式"},
      {"crc.checksum16([1, 2], 0x8005)", "data 参数不是有效的 Buffer 对象, [1 2]"},
      {"crc.checksumModbus('01')", "data 参数不是有效的 Buffer 对象, 01"},
      {"crc.checksum64(undefined, 1)", "data 参数不是有效的 Buffer 对象, <nil>"},
      {"crc.checksum32(new Uint8Array(3), 1)", "offset -1 或 length 3 超出 buffer 大小"},
      {"bigEndian.decodeUint16({a: 1})", "data 参数不是有效的 Buffer 对象, map[a:1]"},
      {"littleEndian.decodeUint64(Buffer.from([1, 2, 3]))", "data 参数长度不足, 需要 8 字节, 实际 3 字节"},
  };
  for (const Case& c : cases) {
    auto r = vm->CallWithClient({Arg(c.call)});
    ASSERT_FALSE(r.has_value()) << c.call;
    EXPECT_EQ(r.error().Text(), c.message) << c.call;
  }
}

// Decoders read from the front and ignore surplus bytes, so 12 34 56 decodes as 1234. Encoders
// keep the low bits: 0x12345 becomes 2345, -1 becomes all ones, 7.9 is cut to 7 and a missing
// argument counts as 0. Eight 0xFF bytes stand for 2^64 - 1, which a script number rounds to 2^64.
TEST(ByteOrder, DecodersAndEncoders) {
  auto vm = MustVM("function handler() {}");
  struct Case {
    const char* expr;
    const char* expected;
  };
  // The rows share one VM, so the row that overwrites the global Buffer has to stay last; later
  // rows could no longer build their input.
  const Case cases[] = {
      {"bigEndian.decodeUint16(Buffer.from([0x12, 0x34, 0x56])).toString(16)", "1234"},
      {"littleEndian.decodeUint16(Buffer.from([0x12, 0x34, 0x56])).toString(16)", "3412"},
      {"bigEndian.decodeUint32(Buffer.from([0xde, 0xad, 0xbe, 0xef])).toString(16)", "deadbeef"},
      {"littleEndian.decodeUint32(Buffer.from([0xde, 0xad, 0xbe, 0xef])).toString(16)", "efbeadde"},
      {"bigEndian.decodeUint64(Buffer.from([0, 0, 0, 1, 0, 0, 0, 2]))", "4294967298"},
      {"bigEndian.decodeUint64(Buffer.alloc(8, 0xff)) === Math.pow(2, 64)", "true"},
      {"bigEndian.encodeUint16(0x12345).toString('hex')", "2345"},
      {"littleEndian.encodeUint32(1).toString('hex')", "01000000"},
      {"bigEndian.encodeUint16().toString('hex')", "0000"},
      {"bigEndian.encodeUint64(-1).toString('hex')", "ffffffffffffffff"},
      {"littleEndian.encodeUint64(258).toString('hex')", "0201000000000000"},
      {"Buffer.isBuffer(bigEndian.encodeUint32(7.9)) + ':' + bigEndian.encodeUint32(7.9).toString('hex')", "true:00000007"},
      {"Buffer = undefined; bigEndian.encodeUint16(1)", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(*vm, c.expr), c.expected) << c.expr;
  EXPECT_EQ(builtin::LeEncodeUint16(0xABCD), B({0xCD, 0xAB}));
  EXPECT_EQ(builtin::BeDecodeUint32(B({1, 2, 3, 4})), 0x01020304u);
}

// Two decimal digits go into a byte, so 1234 becomes 12 34. A size pads with zeros on the left or
// drops the leading digits: 123456 in 2 bytes is 3456.
TEST(Bcd, EncodeAndDecode) {
  auto vm = MustVM("function handler() {}");
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Without a size, 0 takes no bytes at all. The value is reduced to 32 bits, so 2^32 + 12 encodes
  // as 12. A Buffer as second argument is filled in place and returned itself. Unlike the checksum
  // errors, a digit above 9 raises an exception that the script can catch.
  const Case cases[] = {
      {"bcd.encode(1234).toString('hex')", "1234"},
      {"bcd.encode(1234, 3).toString('hex')", "001234"},
      {"bcd.encode(123456, 2).toString('hex')", "3456"},
      {"bcd.encode(0).length", "0"},
      {"bcd.encode(7).toString('hex')", "07"},
      {"bcd.encode(4294967296 + 12).toString('hex')", "12"},
      {"var b = Buffer.from([0xff, 0xff, 0xff]); bcd.encode(99, b) === b && b.toString('hex')", "000099"},
      {"bcd.decode(Buffer.from([0x12, 0x34]))", "1234"},
      {"bcd.decode([0x00, 0x99])", "99"},
      {"bcd.decode(Buffer.alloc(0))", "0"},
      {"try { bcd.decode(Buffer.from([0x1a])) } catch (e) { e.message }", "wrong buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(*vm, c.expr), c.expected) << c.expr;
}

}  // namespace
}  // namespace tsd::script
