/*
 * Covers the JSON layer from both sides: the writer's exact text for floats, strings and records,
 * and the reader's results and error messages. Base64 and the wrapping of errors are checked here
 * as well. The expected texts are exact, down to the choice between plain and exponent form.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tsd {
namespace {

TEST(JsonWriter, FloatsUseTheShortestTextThatReadsBack) {
  struct Case {
    double v;
    // Plain digits are used from 1e-6 up to below 1e21, the exponent form outside that. 2^64
    // prints as 18446744073709552000 because the shortest digits that identify the double are
    // padded with zeros. NaN has no JSON form and becomes null.
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},           {-2.5, "-2.5"},        {0.1, "0.1"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},   {1.5e-10, "1.5e-10"},  {123456789, "123456789"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},       {0.30000000000000004, "0.30000000000000004"},
      {NAN, "null"},      {18446744073709551616.0, "18446744073709552000"},
      {-0.5, "-0.5"},     {123.456, "123.456"},  {1.5e300, "1.5e+300"}, {-1e-7, "-1e-7"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonWriter, StringsEscapeLikeThePlatformReadsThem) {
  struct Case {
    std::string in;
    // Selects whether <, > and & are escaped. Invalid UTF-8, as in the \xff case, is replaced by
    // U+FFFD instead of being copied through.
    bool html;
    const char* want;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"\\\n\r\t", true, R"("q\"\\\n\r\t")"},
      {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
      {"\xff ok", true, R"("\ufffd ok")"},
      {"温度", true, "\"温度\""},
      {"\xe2\x80\xa8", true, R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, WritesRecordsInOrderAndMapsSorted) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("code").Int(200).Key("error").String("").Key("result");
  // The writer's own keys keep the order of the calls, while the keys inside this parsed value,
  // given as b, a, c, are written sorted.
  w.Value(Json::parse(R"({"b":[1,2.5,"x"],"a":null,"c":{"z":true,"y":false}})"));
  w.EndObject();
  EXPECT_EQ(out, R"({"code":200,"error":"","result":{"a":null,"b":[1,2.5,"x"],"c":{"y":false,"z":true}}})");
}

// Found by fuzzing: a number beyond the range of a double made the parser throw an exception of
// a kind ParseJson did not catch, which ended the process.
TEST(ParseJson, NumbersOutOfRangeAreErrorsLikeSyntaxErrors) {
  // The number stands at the top level, inside an array and inside an object, so the error must
  // surface from nested positions too.
  for (const char* text : {"1e999", "[-1e400]", R"({"a": 222222222E22222222222222222222})"}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().Text().find("number overflow"), std::string::npos) << r.error().Text();
  }
  // Still within the range of a double, which ends near 1.8e308, so the overflow check must let it
  // pass.
  EXPECT_EQ(ParseJson("1e308").value(), Json(1e308));
  EXPECT_FALSE(ParseJson("{").has_value());
}

TEST(Base64, RoundTripsAndRejectsGarbage) {
  // Lengths 0 to 6 go through each padding case twice: "f" needs two signs, "fo" one, "foo" none.
  // The last input is built with an explicit length because it starts with a zero byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(Base64Decode("Zm9v!"));
  // Three characters without the padding sign are refused; the input is not completed silently.
  EXPECT_FALSE(Base64Decode("Zm9"));
}

TEST(JsonObjectReader, MatchesKeysLenientlyAndRejectsWrongTypes) {
  auto doc = Json::parse(R"({"BufferSize": 10, "bufferSize": 20, "Name": "x", "delay": "5", "frac": 1.5})");
  // The second argument is the record name that appears in the messages, as in "Settings.delay".
  JsonObjectReader r(doc, "Settings");
  int64_t n = 0;
  ASSERT_TRUE(r.ReadInt("bufferSize", n));
  EXPECT_EQ(n, 20);  // the exact match wins over a case-insensitive one
  std::string name;
  ASSERT_TRUE(r.ReadString("name", name));
  EXPECT_EQ(name, "x");
  int64_t untouched = 7;
  // A missing key is a success that leaves the variable alone, so callers can set their defaults
  // before reading.
  ASSERT_TRUE(r.ReadInt("missing", untouched));
  EXPECT_EQ(untouched, 7);

  auto text_for_number = r.ReadInt("delay", n);
  ASSERT_FALSE(text_for_number);
  EXPECT_EQ(text_for_number.error().Text(),
            "json: cannot unmarshal string into Go struct field Settings.delay of type int");
  // A number with a fraction is an error for an integer field; it is neither rounded nor cut to 1.
  auto fraction = r.ReadInt("frac", n);
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().Text(),
            "json: cannot unmarshal number 1.5 into Go struct field Settings.frac of type int");
}

TEST(Error, WrapPrintsPrefixCommaCause) {
  Error inner("connection refused");
  Error outer = Error::Wrap("初始化消息队列错误", inner);
  EXPECT_EQ(outer.Text(), "初始化消息队列错误, connection refused");
  // Cause points at the wrapped error, and Root leads to the innermost one, here the same error.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Root().Text(), "connection refused");
  EXPECT_EQ(fmt::format("{}", outer), outer.Text());
}

}  // namespace
}  // namespace tsd
