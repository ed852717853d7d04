/*
 * Pins the exact JSON text for SDK values and messages, so a change in key order, escaping or
 * number format shows up as a string mismatch. Value encoding comes first, because the write
 * point, warning, event and table messages embed values encoded that way. Time formatting follows,
 * since the warning and driver log encoders take a zoned time as an argument and write it in two
 * different forms. Tags are also read back from loose JSON. Failures come back as results holding
 * an error, so the tests check for a value before using it.
 */
#include "sdk/entity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tsd::sdk {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Late enough in the day that adding eight hours passes midnight, which is why the +08:00
// expectations below fall on the 15th.
const system_clock::time_point kT(seconds(1700000000));  // 2023-11-14T22:13:20Z

// Number text depends on the kind held, not just on the amount. The uint64 maximum keeps all its
// digits, while the double 2^64 is written with its shortest digits padded by zeros,
// 18446744073709552000. A float32 0.1 must not be widened first, or it would print as
// 0.10000000149011612.
TEST(ValueJson, EachKindInThePlatformForm) {
  struct Case {
    const char* name;
    Value v;
    const char* want;
  } cases[] = {
      {"absent", Value(), "null"},
      {"bool", Value(true), "true"},
      {"int8", Value(int8_t{-3}), "-3"},
      {"uint64", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"float32 at its own width", Value(0.1f), "0.1"},
      {"float64", Value(0.1), "0.1"},
      {"large float keeps shortest digits", Value(18446744073709551616.0), "18446744073709552000"},
      {"exponent form from 1e21", Value(1e21), "1e+21"},
      {"exponent form below 1e-6", Value(1e-7), "1e-7"},
      {"plain just above 1e-6", Value(0.000001), "0.000001"},
      {"text escaped", Value("a<b>&\"c\""), R"("a\u003cb\u003e\u0026\"c\"")"},
      {"bytes as base64", Value(Bytes{"\x01\x02"}), R"("AQI=")"},
      {"reference followed", Value(std::make_shared<const Value>("x")), R"("x")"},
      {"null reference", Value(ValueRef()), "null"},
      {"object keys sorted", Value(Json::parse(R"({"b":1,"a":[true,null]})")),
       R"({"a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) {
    auto s = EncodeValue(c.v);
    // Has to be an ASSERT, because the next line dereferences the result and that is only valid
    // when it holds a value.
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(*s, c.want) << c.name;
  }
  // JSON has no spelling for NaN or the infinities, so encoding must fail instead of writing null
  // or an invalid token.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto s = EncodeValue(Value(bad));
    ASSERT_FALSE(s.has_value());
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test; the rest of the text varies with the value.
    EXPECT_EQ(s.error().Text().rfind("json: unsupported value: ", 0), 0u) << s.error().Text();
  }
  EXPECT_EQ(EncodeValue(Value(-HUGE_VAL)).error().Text(), "json: unsupported value: -Inf");
}

TEST(ZonedTime, RFC3339AndDateTime) {
  EXPECT_EQ(ZonedTime::UTC(kT).RFC3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ((ZonedTime{kT, 8 * 3600}).RFC3339(), "2023-11-15T06:13:20+08:00");
  // The offset is in seconds east of UTC, negative to the west: -(18000 + 1800) = -19800, so
  // 22:13:20 becomes 16:43:20 on the same day.
  EXPECT_EQ((ZonedTime{kT, -(5 * 3600 + 30 * 60)}).RFC3339(), "2023-11-14T16:43:20-05:30");
  // Fractions are dropped, not rounded.
  EXPECT_EQ(ZonedTime::UTC(kT + std::chrono::milliseconds(999)).RFC3339(), "2023-11-14T22:13:20Z");
  // Same shift as RFC3339, but the result carries no offset, so a reader can't recover the instant
  // from this form alone.
  EXPECT_EQ((ZonedTime{kT, 8 * 3600}).DateTime(), "2023-11-15 06:13:20");
}

TEST(MessageJson, WritePointLayout) {
  WritePoint p;
  p.ID = "d1";
  p.CID = "c1";
  // Given out of order on purpose: the output is sorted by key, with "a" ahead of the longer
  // "a__invalid". The double 150.0 is written as 150, without a fraction.
  p.Fields = {{"b", std::string("hex__01ab")},
              {"a", 1.5},
              {"c", std::string("x<y")},
              {"a__invalid", 150.0}};
  p.Time = 1700000000000;
  p.FieldTypes = std::map<std::string, std::string>{{"a", "float"}};
  EXPECT_EQ(EncodeWritePoint(p).value(),
            R"({"id":"d1","cid":"c1","source":"device","fields":{"a":1.5,"a__invalid":150,)"
            R"("b":"hex__01ab","c":"x\u003cy"},"time":1700000000000,"fieldTypes":{"a":"float"}})");
  p.FieldTypes.reset();
  // One value that can't be encoded fails the whole message; the encoder doesn't skip it. Dropping
  // such fields is done earlier, when the publisher builds a message from points.
  p.Fields = {{"n", std::nan("")}};
  EXPECT_FALSE(EncodeWritePoint(p).has_value());
}

TEST(MessageJson, WarningRecoveryEventLogTableData) {
  Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Ruleid = "r1";
  Tag t;
  t.ID = "temp";
  t.Name = "温度";
  t.Fixed = 1;
  w.Fields = {{t, Value(36.5)}};
  w.WarningType = {"over"};
  w.Processed = "unprocessed";
  w.Alert = true;
  w.Status = "open";
  w.Desc = "a<b";
  // The table id and the time come from the arguments, not from the warning: "T1" lands in
  // table.id, while tableData.id is taken from TableDataId. Optional tag parts left unset are
  // written as null, so the keys stay present.
  EXPECT_EQ(
      EncodeWarnSend(w, "T1", ZonedTime{kT, 8 * 3600}).value(),
      R"({"id":"w1","table":{"id":"T1"},"tableData":{"table":"","id":"d1","data":null},)"
      R"("level":"high","ruleid":"r1","fields":[{"Tag":{"id":"temp","name":"温度","tagValue":null,)"
      R"("fixed":1,"mod":null,"range":null},"value":36.5}],"type":["over"],)"
      R"("processed":"unprocessed","time":"2023-11-15T06:13:20+08:00","alert":true,)"
      R"("status":"open","handle":false,"desc":"a\u003cb"})");

  WarnRecovery r;
  r.ID = {"w1", "w2"};
  EXPECT_EQ(EncodeWarnRecoverySend(r, ZonedTime::UTC(kT)).value(),
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2023-11-14T22:13:20Z",)"
            R"("recoveryFields":null}})");

  Event e{"T1", "d1", "e1", 1700000000000, Value(Json::parse(R"({"k":2})"))};
  EXPECT_EQ(EncodeEvent(e).value(),
            R"({"table":"T1","id":"d1","eventId":"e1","time":1700000000000,"data":{"k":2}})");
  EXPECT_EQ(EncodeLog(Log{"s1", "Failure", 5, "x&y"}),
            R"({"serialNo":"s1","status":"Failure","time":5,"desc":"x\u0026y"})");
  TableData td{"T1", "r1", {{"b", Value(2)}, {"a", Value("x")}}};
  EXPECT_EQ(EncodeTableData(td).value(), R"({"table":"T1","id":"r1","data":{"a":"x","b":2}})");
  // Driver logs use the date-time form without an offset, unlike the warning above, which writes
  // the same instant as 2023-11-15T06:13:20+08:00.
  EXPECT_EQ(EncodeDriverLog(Value("boom"), ZonedTime{kT, 8 * 3600}).value(),
            R"({"message":"boom","time":"2023-11-15 06:13:20"})");
  EXPECT_FALSE(EncodeDriverLog(Value(std::nan("")), ZonedTime::UTC(kT)).has_value());
}

// The input differs from the output on purpose: the key "ID" is matched despite its case,
// "unknown" is ignored, and the members come in another order. Writing uses a fixed order and
// lower-case "id".
TEST(TagJson, DecodedLenientlyAndWrittenInFull) {
  const auto tag = DecodeTag(Json::parse(R"({
    "ID": "t1", "name": "流量", "unknown": 1,
    "tagValue": {"minRaw": 0, "maxRaw": 100, "minValue": 0, "maxValue": 10},
    "fixed": 2, "mod": 0.5,
    "range": {"method": "valid", "active": "boundary", "invalidAction": "save",
              "conditions": [{"mode": "rate", "condition": "less", "value": 10,
                              "defaultCondition": true, "invalidType": "jump"}]}
  })"));
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  EXPECT_EQ(tag->ID, "t1");
  ASSERT_TRUE(tag->Range.has_value());
  // A missing limit must stay unset and not turn into 0, which would be a real bound; it is
  // written back as null.
  EXPECT_FALSE(tag->Range->MinValue.has_value());
  ASSERT_EQ(tag->Range->Conditions.size(), 1u);
  std::string out;
  JsonWriter w(out);
  WriteTagJson(w, *tag);
  EXPECT_EQ(out,
            R"({"id":"t1","name":"流量","tagValue":{"minValue":0,"maxValue":10,"minRaw":0,)"
            R"("maxRaw":100},"fixed":2,"mod":0.5,"range":{"method":"valid","minValue":null,)"
            R"("maxValue":null,"conditions":[{"mode":"rate","condition":"less","minValue":null,)"
            R"("maxValue":null,"value":10,"defaultCondition":true,"invalidType":"jump"}],)"
            R"("active":"boundary","fixedValue":null,"invalidAction":"save"}})");

  // Leniency covers keys, not types: a fraction or a string isn't converted to fit. 3000000000 is
  // a whole number but exceeds 2147483647, the largest signed 32-bit value, and must be refused,
  // not wrapped.
  for (const char* bad : {R"({"fixed": 1.5})", R"({"tagValue": "x"})", R"({"mod": "2"})",
                          R"({"range": {"conditions": [1]}})", R"({"fixed": 3000000000})"}) {
    EXPECT_FALSE(DecodeTag(Json::parse(bad)).has_value()) << bad;
  }
  // An explicit null counts as leaving the key out, so it isn't a type error.
  EXPECT_TRUE(
      DecodeTag(Json::parse(R"({"tagValue": null, "range": null, "fixed": null})")).has_value());
}

}  // namespace
}  // namespace tsd::sdk
