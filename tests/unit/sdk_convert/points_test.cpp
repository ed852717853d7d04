/*
 * Follows field values from a point to the MQTT message that carries them. Most tests call the
 * publisher's build methods, which resolve the table, convert and filter the fields, and return
 * topic parts plus payload without a broker. The table cache supplies a table when the caller
 * gives none, and the value cache carries previous values from one message to the next, so the
 * order of calls matters in the range tests. The last test sends through a real broker and reads
 * the messages back by subscription.
 */
#include "sdk/points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>

#include "mosquitto_fixture.h"
#include "sdk/convert.h"
#include "sdk/link.h"

namespace tsd::sdk {
namespace {

using testing::ElementsAre;

// The tag carries nothing but its id, so there is no scaling, factor or range rule unless a test
// adds one.
Field F(std::string id, Value v) {
  Field f;
  f.Tag.ID = std::move(id);
  f.Value = std::move(v);
  return f;
}

class PointsTest : public ::testing::Test {
 protected:
  PointsTest() {
    // d1 sits in one table and can be resolved by device alone; d2 sits in two, which makes a
    // lookup without a table ambiguous.
    tables_->Replace({{"T1", {{"d1"}, {"d2"}}}, {"T2", {{"d2"}}}});
    Publisher::Options o;
    o.project = "P";
    o.tables = tables_;
    // A plain pointer into the fixture, so the publisher must not outlive values_; the member
    // order below takes care of that.
    o.values = &values_;
    o.group = [] { return std::string("g1"); };
    pub_ = std::make_unique<Publisher>(std::move(o));
  }

  Point P(std::string table, std::string device, std::vector<Field> fields) {
    Point p;
    p.Table = std::move(table);
    p.ID = std::move(device);
    p.Fields = std::move(fields);
    p.UnixTime = 1700000000000;
    // An empty map is written as {} and an unset one as null. Setting it here keeps the expected
    // payloads at {} unless a test resets it.
    p.FieldTypes = std::map<std::string, std::string>{};
    return p;
  }

  std::string Payload(const Point& p) {
    auto m = pub_->BuildPoints(Context::Background(), p);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? m->payload : std::string();
  }

  std::string Err(const Point& p) {
    auto m = pub_->BuildPoints(Context::Background(), p);
    EXPECT_FALSE(m.has_value());
    return m ? std::string() : m.error().Text();
  }

  // The link's caches, as a start request listing d1 under T1 and d2 under T1 and T2 fills them.
  std::shared_ptr<LinkTableCache> tables_ = std::make_shared<LinkTableCache>();
  ValueCache values_;
  // Declared last so that it is destroyed first, while the value cache it points to still exists.
  std::unique_ptr<Publisher> pub_;
};

TEST_F(PointsTest, EveryKindOfValueInOneMessage) {
  Field scaled = F("scaled", Value(int16_t{50}));
  // The raw value 50 is halfway through 0..100, so it maps to halfway through 0..10 and is
  // published as 5.
  scaled.Tag.TagValue = TagValue{0, 10, 0, 100};  // minValue, maxValue, minRaw, maxRaw
  Field rounded = F("rounded", Value(0.1f));
  // Multiplying 0.1f by 3 must give 0.3. With the float widened to a double first, the product
  // would show stray digits.
  rounded.Tag.Mod = 3;
  Point p = P("T1", "d1",
              {F("bytes", Value(Bytes{std::string("\x01\xab", 2)})), F("text", Value("on<off>")),
               F("flag", Value(true)), F("f64", Value(-12.5)), scaled, rounded,
               // Unsigned values of 2^63 and above are read as signed 64-bit.
               F("u64", Value(uint64_t{1} << 63)),
               F("ref", Value(std::make_shared<const Value>(uint8_t{7})))});
  p.CID = "sub-1";
  // Beyond scaling, the expected payload shows the conversions by kind: bytes become hex text
  // behind "hex__", true becomes 1, and a reference is published as the value it points to. The
  // fields come out sorted by name, not in the order given.
  auto m = pub_->BuildPoints(Context::Background(), p);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_THAT(m->topic, ElementsAre("data", "P", "T1", "d1"));
  EXPECT_EQ(m->payload,
            R"({"id":"d1","cid":"sub-1","source":"device","fields":{"bytes":"hex__01ab",)"
            R"("f64":-12.5,"flag":1,"ref":7,"rounded":0.3,"scaled":5,"text":"on\u003coff\u003e",)"
            R"("u64":-9223372036854776000},"time":1700000000000,"fieldTypes":{}})");
}

TEST_F(PointsTest, TableResolutionAndRequiredParts) {
  // With no table given, the only table listing d1 is used, and the topic must name it.
  auto m = pub_->BuildPoints(Context::Background(), P("", "d1", {F("a", Value(1))}));
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(m->topic, ElementsAre("data", "P", "T1", "d1"));

  EXPECT_EQ(Err(P("", "d2", {F("a", Value(1))})), "传入表id为空且在配置中找到多个表id");
  EXPECT_EQ(Err(P("", "d9", {F("a", Value(1))})), "传入表id为空且未在配置中找到");
  // The table is looked up first, so an empty device without table reads as "not found".
  EXPECT_EQ(Err(P("", "", {F("a", Value(1))})), "传入表id为空且未在配置中找到");
  EXPECT_EQ(Err(P("T1", "", {F("a", Value(1))})), "设备id为空");
  // A point with no fields at all has its own error, different from the one for a point whose
  // fields were all dropped during conversion.
  EXPECT_EQ(Err(P("T1", "d1", {})), "采集数据有空值");
  // A listed table wins over the caches: d2 is ambiguous only without one.
  EXPECT_TRUE(pub_->BuildPoints(Context::Background(), P("T2", "d2", {F("a", Value(1))})));
}

TEST_F(PointsTest, UnpublishableFieldsAreLeftOut) {
  // One field for each reason to be skipped: no value, a blank id, a number that isn't finite, and
  // a list or JSON null. Only "ok" may survive, and the others must not fail the message.
  const Point mixed =
      P("T1", "d1",
        {F("absent", Value()), F("  ", Value(1)), F("nan", Value(std::nan(""))),
         F("inf", Value(-HUGE_VAL)), F("f32inf", Value(std::numeric_limits<float>::infinity())),
         F("list", Value(Json::array({1}))), F("null", Value(Json())), F("ok", Value(2))});
  EXPECT_EQ(Payload(mixed),
            R"({"id":"d1","cid":"","source":"device","fields":{"ok":2},"time":1700000000000,)"
            R"("fieldTypes":{}})");
  // Once filtering leaves nothing, building fails, so no message with an empty fields object goes
  // out.
  EXPECT_EQ(Err(P("T1", "d1", {F("nan", Value(std::nan("")))})), "数据点为空值");
  // A range rule that gives nothing and keeps nothing leaves the message empty too.
  Field dropped = F("t", Value(500));
  sdk::Range band;
  band.MinValue = 0;
  band.MaxValue = 100;
  // 500 lies outside 0..100 and "discard" supplies no replacement. InvalidAction is unset, so the
  // rejected value isn't saved under another name either, and no field remains.
  band.Active = "discard";
  dropped.Tag.Range = band;
  EXPECT_EQ(Err(P("T1", "d1", {dropped})), "数据点为空值");
}

TEST_F(PointsTest, TimeFieldTypesAndDuplicates) {
  // The same id twice yields one field, and the later value wins: the payload has "a":2.
  Point p = P("T1", "d1", {F("a", Value(1)), F("a", Value(2))});
  // Zero means no time was given, so the current time in milliseconds is used. It can't be known
  // beforehand, so the test takes the clock on both sides of the call and checks that the result
  // lies between.
  p.UnixTime = 0;
  p.FieldTypes.reset();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string payload = Payload(p);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::smatch sm;
  // The match results point into payload, so that string has to stay alive until sm[1] is read.
  // The ASSERT also guards that read, because a failed match leaves no captured digits.
  ASSERT_TRUE(std::regex_match(
      payload, sm,
      std::regex(R"(\{"id":"d1","cid":"","source":"device","fields":\{"a":2\},"time":(\d+),)"
                 R"("fieldTypes":null\})")))
      << payload;
  const long long t = std::stoll(sm[1]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(PointsTest, RangeRulesRememberPerTableDeviceAndPoint) {
  Field f = F("t", Value(150));
  sdk::Range r;
  // With this method the conditions describe bad values: anything above 100 is invalid and of type
  // "over". "latest" publishes the previous value in its place, and "save" adds the rejected one
  // as t__invalid.
  r.Method = "invalid";
  r.Active = "latest";
  r.InvalidAction = "save";
  RangeCondition over;
  over.Mode = "number";
  over.Condition = "greater";
  over.Value = 100;
  over.InvalidType = "over";
  r.Conditions = {over};
  f.Tag.Range = r;

  const std::string head = R"({"id":"d1","cid":"","source":"device","fields":)";
  const std::string tail = R"(,"time":1700000000000,"fieldTypes":{}})";
  // Nothing has been remembered yet, so the invalid 150 is published as t itself and becomes the
  // previous value.
  EXPECT_EQ(Payload(P("T1", "d1", {f})),
            head + R"({"t":150,"t__invalid":150,"t__invalid__type":"over"})" + tail);
  f.Value = Value(200);
  // Now there is a previous value, so t stays at 150 while the rejected 200 appears only as
  // t__invalid. This result depends on the message before it.
  EXPECT_EQ(Payload(P("T1", "d1", {f})),
            head + R"({"t":150,"t__invalid":200,"t__invalid__type":"over"})" + tail);
  // Still 150: a rejected value doesn't replace the remembered one. The key joins table, device
  // and point id, which keeps equal point names on other devices apart.
  EXPECT_EQ(values_.Get("T1__d1__t"), 150.0);
  // Another device starts without a previous value.
  EXPECT_EQ(Payload(P("T1", "d2", {f})), R"({"id":"d2","cid":"","source":"device","fields":)"
                                         R"({"t":200,"t__invalid":200,"t__invalid__type":"over"})" +
                                             tail);
  // A valid value becomes the previous value.
  f.Value = Value(50);
  EXPECT_EQ(Payload(P("T1", "d1", {f})), head + R"({"t":50})" + tail);
  EXPECT_EQ(values_.Get("T1__d1__t"), 50.0);
}

TEST_F(PointsTest, WarningsAndRecoveries) {
  Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  // TableId is empty, so the table is looked up by TableDataId, just as for points.
  auto m = pub_->BuildWarning(w);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_THAT(m->topic, ElementsAre("warningStorage", "P", "T1", "d1"));
  // Without a time the local time is written with its offset.
  EXPECT_TRUE(std::regex_search(
      m->payload, std::regex(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re")))
      << m->payload;
  // The table that was looked up goes into the topic, but tableData.table in the payload keeps the
  // empty string the caller left.
  EXPECT_NE(m->payload.find(R"("tableData":{"table":"","id":"d1","data":null})"),
            std::string::npos);

  w.TableDataId = "d2";
  EXPECT_EQ(pub_->BuildWarning(w).error().Text(), "传入表id为空且在配置中找到多个表id");
  // Naming a table skips the lookup, even for T9, which isn't in the cache, so the error is now
  // about the empty device.
  w.TableId = "T9";
  w.TableDataId = "";
  EXPECT_EQ(pub_->BuildWarning(w).error().Text(), "设备id为空");

  WarnRecovery r;
  // These three calls fix the order of the checks: table, then device, then warning ids.
  // Recoveries don't look up a missing table.
  EXPECT_EQ(pub_->BuildWarningRecovery("", "", r).error().Text(), "表id为空");
  EXPECT_EQ(pub_->BuildWarningRecovery("T1", "", r).error().Text(), "设备id为空");
  EXPECT_EQ(pub_->BuildWarningRecovery("T1", "d1", r).error().Text(), "报警id为空");
  r.ID = {"w1"};
  // The epoch is written as given, unlike a UnixTime of 0 in a point, which stands for "now".
  r.Data.Time = ZonedTime::UTC(std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  auto rm = pub_->BuildWarningRecovery("T1", "d1", r);
  ASSERT_TRUE(rm.has_value());
  EXPECT_THAT(rm->topic, ElementsAre("warningUpdate", "P", "T1", "d1"));
  EXPECT_EQ(
      rm->payload,
      R"({"id":["w1"],"data":{"recoveryTime":"1970-01-01T00:00:00Z","recoveryFields":null}})");
}

TEST_F(PointsTest, DriverLogMessage) {
  // "t1" isn't in the table cache and the log is still built, so no lookup limits what can be
  // logged. The level becomes part of the topic.
  auto m = pub_->BuildDriverLog("error", "t1", "d1", Value("boom"));
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(m->topic, ElementsAre("logs", "P", "error", "t1", "d1"));
  EXPECT_TRUE(std::regex_match(
      m->payload, std::regex(R"(\{"message":"boom","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})")))
      << m->payload;
}

// ---- through a real broker ----

class Inbox {
 public:
  // Called from the subscription callback while the test may be waiting, so the list is changed
  // only under the lock.
  void Add(std::string topic, std::string payload) {
    std::lock_guard lock(mu_);
    got_.emplace_back(std::move(topic), std::move(payload));
    cv_.notify_all();
  }
  // Returns the nth message since the start, counting from 1, or nothing if it hasn't arrived
  // within ten seconds. Messages aren't removed, so the second one is Wait(2), not another
  // Wait(1). n must be at least 1, since the index is n - 1.
  std::optional<std::pair<std::string, std::string>> Wait(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so a message that arrived before the call isn't
    // missed, and a spurious wake-up just waits again.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    if (got_.size() < n) return std::nullopt;
    return got_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST(PointsThroughMqtt, PublishedOnTheirTopics) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  mq::MQTTConfig cfg;
  cfg.Host = broker->host();
  cfg.Port = broker->port();
  auto conn = mq::NewMQTTClient(cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  Inbox inbox;
  // Subscribes before anything is published, since a broker doesn't hand earlier messages to a new
  // subscriber unless they were retained. "#" matches both the data and the log topics. The
  // payload is a view, so it is copied into a string for the inbox.
  ASSERT_TRUE(
      conn->mq->Consume(Context::Background(), {"#"}, -1,
                        [&](const std::string& topic, const std::vector<std::string>&,
                            std::string_view payload) { inbox.Add(topic, std::string(payload)); }));
  auto tables = std::make_shared<LinkTableCache>();
  tables->Replace({{"T1", {{"d1"}}}});
  ValueCache values;
  Publisher::Options o;
  o.project = "P";
  o.mq = conn->mq;
  o.tables = tables;
  o.values = &values;
  Publisher pub(std::move(o));

  // No table and no field types are set, so the real path also covers the lookup of T1 and a
  // fieldTypes of null.
  Point p;
  p.ID = "d1";
  p.Fields = {F("a", Value(1.25))};
  p.UnixTime = 42;
  ASSERT_TRUE(pub.WritePoints(Context::Background(), p));
  auto got = inbox.Wait(1);
  ASSERT_TRUE(got);
  // The topic parts that the build methods return separately arrive joined with slashes.
  EXPECT_EQ(got->first, "data/P/T1/d1");
  EXPECT_EQ(got->second, R"({"id":"d1","cid":"","source":"device","fields":{"a":1.25},"time":42,)"
                         R"("fieldTypes":null})");

  pub.LogError("t1", "d1", Value("boom"));
  got = inbox.Wait(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "logs/P/error/t1/d1");

  // Once the transport is closed the error reaches the caller; driver log lines stay silent.
  conn->clean();
  // The same point was accepted before, so a failure here comes from the closed connection and not
  // from the data.
  auto st = pub.WritePoints(Context::Background(), p);
  EXPECT_FALSE(st.has_value());
  // Nothing is returned to check; the test passes if the call comes back without throwing or
  // crashing.
  pub.LogInfo("t1", "d1", Value("after close"));
}

}  // namespace
}  // namespace tsd::sdk
