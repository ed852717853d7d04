// The device side of a connection without any socket: the records-to-points step, the packet
// cutting loop and a device session driven by recorded bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/device_mgr.h"
#include "driver/device_session.h"
#include "driver/parse_result.h"
#include "driver/receive_buffer.h"
#include "driver/tcp_client.h"
#include "recording_app.h"
#include "script/context/managed_context.h"

namespace tsd::driver {
namespace {

using ::testing::HasSubstr;

Device Dev(std::string table, std::string id, std::string customId, std::vector<std::string> tags) {
  Device d;
  d.Id = std::move(id);
  d.TableId = std::move(table);
  d.Config.Settings.CustomId = std::move(customId);
  for (auto& t : tags) {
    sdk::Tag tag;
    tag.ID = t;
    tag.Name = t;
    d.Config.Tags.push_back(tag);
  }
  return d;
}

std::shared_ptr<DeviceMgr> Registry() {
  auto mgr = NewDeviceMgr();
  mgr->AddTable(Context::Background(), "meter",
                {Dev("meter", "m-1", "M1", {"b", "a"}), Dev("meter", "m-2", "DUP", {"a"})});
  mgr->AddTable(Context::Background(), "sensor", {Dev("sensor", "s-1", "DUP", {"a"})});
  return mgr;
}

std::vector<ParseResult> Records(const char* json) {
  auto r = DecodeParseResults(Json::parse(json));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::vector<ParseResult>{};
}

TEST(RecordsToPoints, ResolvesDevicesAndSkipsOnlyTheRecordsThatFail) {
  auto mgr = Registry();
  const log::Logger logger;
  // Unknown device, unknown table, a custom identifier two tables share, empty values, values
  // without a tag of the device: all skipped. Fields follow the device's tag order, the custom
  // identifier is trimmed, the sub-device identifier is not.
  const auto records = Records(R"([
    {"id": "nobody", "values": {"a": 1}},
    {"table": "nosuch", "id": "M1", "values": {"a": 1}},
    {"id": "DUP", "values": {"a": 1}},
    {"id": "M1", "values": {}},
    {"id": "M1", "values": {"zz": 1}},
    {"id": " M1 ", "cid": " sub ", "time": 42, "values": {"a": 1, "b": "x", "zz": 2}},
    {"table": " sensor ", "id": "DUP", "values": {"a": true}}
  ])");
  auto points = RecordsToPoints(records, mgr.get(), "1.2.3.4:5", logger, nullptr);
  ASSERT_TRUE(points.has_value()) << points.error().Text();
  ASSERT_EQ(points->size(), 2u);
  const sdk::Point& p = (*points)[0];
  EXPECT_EQ(p.Table, "meter");
  EXPECT_EQ(p.ID, "m-1");
  EXPECT_EQ(p.CID, " sub ");
  EXPECT_EQ(p.UnixTime, 42);
  ASSERT_EQ(p.Fields.size(), 2u);
  EXPECT_EQ(p.Fields[0].Tag.ID, "b");
  EXPECT_EQ(std::get<std::string>(p.Fields[0].Value.v), "x");
  EXPECT_EQ(p.Fields[1].Tag.ID, "a");
  EXPECT_EQ(std::get<double>(p.Fields[1].Value.v), 1);
  EXPECT_EQ((*points)[1].Table, "sensor");
  EXPECT_EQ((*points)[1].ID, "s-1");
  EXPECT_TRUE(std::get<bool>((*points)[1].Fields[0].Value.v));
}

TEST(RecordsToPoints, AllFailingAndTheReporterBecomesTheLatestConnection) {
  auto mgr = Registry();
  const log::Logger logger;
  auto none = RecordsToPoints(Records(R"([{"id": "nobody", "values": {"a": 1}}])"), mgr.get(), "x",
                              logger, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "数据脚本返回结果全部解析失败");

  // Any object serves as the reporting connection: the registry only compares and hands it out.
  auto owner = std::make_shared<int>(0);
  const ClientPtr reporter(owner, reinterpret_cast<TcpClient*>(owner.get()));
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("meter", "m-1"), nullptr);
  ASSERT_TRUE(RecordsToPoints(Records(R"([{"id": "M1", "values": {"a": 1}}])"), mgr.get(), "x",
                              logger, reporter)
                  .has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("meter", "m-1"), reporter);
}

TEST(DecodeParseResults, WrongShapesFailTheWholeResult) {
  const char* bad[] = {R"({"id": "a"})", R"([{"id": 5}])", R"([{"id": "a", "values": [1]}])",
                       R"([{"id": "a", "time": 1.5}])", R"([7])"};
  for (const char* j : bad) EXPECT_FALSE(DecodeParseResults(Json::parse(j)).has_value()) << j;
  auto keys = DecodeParseResults(Json::parse(R"([{"ID": "a", "TABLE": "t", "extra": 1}, null])"));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].ID, "a");
  EXPECT_EQ((*keys)[0].Table, "t");
}

// A split step scripted in C++: each call answers with the next entry.
struct Scripted {
  struct Answer {
    int64_t advance;
    int start = -1, length = 0;  // a packet when start >= 0
    bool last = false;
    bool fail = false;
  };
  std::vector<Answer> answers;
  std::vector<std::pair<size_t, bool>> calls;  // pending size and end-of-stream flag of each call
  size_t next = 0;
  SplitFn fn() {
    return [this](std::span<const uint8_t> pending, bool eof) -> Result<SplitStep> {
      calls.emplace_back(pending.size(), eof);
      const Answer a = next < answers.size() ? answers[next++] : Answer{0};
      if (a.fail) return Fail("bad");
      SplitStep s;
      s.advance = a.advance;
      s.last = a.last;
      if (a.start >= 0) s.packet = pending.subspan(size_t(a.start), size_t(a.length));
      return s;
    };
  }
};

TEST(CutPackets, FollowsEachStepAndCallsOnceMoreAtTheEnd) {
  ReceiveBuffer buf(8);
  auto space = buf.ReadSpace();
  ASSERT_EQ(space.size(), 8u);
  for (int i = 0; i < 6; ++i) space[size_t(i)] = uint8_t(i);
  buf.Commit(6);
  Scripted s;
  // drop 1, packet [1,2] consuming 3, need more.
  s.answers = {{1}, {3, 0, 2}, {0}};
  std::vector<std::vector<uint8_t>> packets;
  const PacketFn collect = [&](std::span<const uint8_t> p) { packets.emplace_back(p.begin(), p.end()); };
  auto out = CutPackets(buf, false, s.fn(), collect);
  EXPECT_FALSE(out.finished);
  EXPECT_FALSE(out.error);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(buf.Pending().size(), 2u);
  EXPECT_EQ(s.calls, (std::vector<std::pair<size_t, bool>>{{6, false}, {5, false}, {2, false}}));

  // Half the buffer before the pending run: it stays where it is; once the buffer is full it moves
  // to the front.
  auto more = buf.ReadSpace();
  ASSERT_EQ(more.size(), 2u);
  more[0] = 6;
  more[1] = 7;
  buf.Commit(2);
  EXPECT_EQ(buf.ReadSpace().size(), 4u);
  EXPECT_EQ(buf.Pending()[0], 4);
  EXPECT_EQ(buf.Pending().size(), 4u);

  // End of stream: the loop goes on until the step says it was the last call.
  Scripted end;
  end.answers = {{4, 0, 2}, {0, -1, 0, true}};
  out = CutPackets(buf, true, end.fn(), collect);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(end.calls, (std::vector<std::pair<size_t, bool>>{{4, true}, {0, true}}));
  EXPECT_EQ(packets.back(), (std::vector<uint8_t>{4, 5}));
}

TEST(CutPackets, BadStepsStopTheLoop) {
  for (const Scripted::Answer bad : {Scripted::Answer{-1}, Scripted::Answer{5}, Scripted::Answer{0, -1, 0, false, true}}) {
    ReceiveBuffer buf(4);
    buf.ReadSpace();
    buf.Commit(3);
    Scripted s;
    s.answers = {bad};
    const auto out = CutPackets(buf, false, s.fn(), [](std::span<const uint8_t>) {});
    EXPECT_TRUE(out.error.has_value());
  }
  // A full buffer leaves no room to read.
  ReceiveBuffer full(4);
  full.ReadSpace();
  full.Commit(4);
  EXPECT_TRUE(full.ReadSpace().empty());
}

// What a socketless session made of one recorded read: the first field of every point, in order.
struct RecordedRun {
  std::unique_ptr<DeviceSession> session;
  ReceiveBuffer buf{16};
  bool finished = false;
  std::vector<double> values;
};

// Runs `parse` and `split` (data-processing and split script texts) on `read` as one read of a
// connection with no socket: the split loop cuts the bytes, the data-processing script turns the
// packets into points.
void RunRecorded(const char* parse, const char* split, std::vector<uint8_t> read, bool atEOF, RecordedRun& run) {
  auto scripts = script::CompileScripts({parse, split, "function handler() {}", "function handler() {}"});
  ASSERT_TRUE(scripts.has_value());
  static RecordingApp app;
  auto ctx = NewClientContext(Context::Background(), std::make_shared<script::ManagedContext>(),
                              Registry(), &app, nullptr);
  auto session = DeviceSession::New(ctx, *scripts, nullptr, "replay", {.command = false});
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  run.session = std::move(*session);
  auto space = run.buf.ReadSpace();
  std::copy(read.begin(), read.end(), space.begin());
  run.buf.Commit(read.size());
  DeviceSession& s = *run.session;
  const SplitFn cut = [&](std::span<const uint8_t> p, bool eof) { return s.splitFunc(p, eof); };
  run.finished = CutPackets(run.buf, atEOF, cut, [&](std::span<const uint8_t> packet) {
                   auto points = s.parse(packet);
                   ASSERT_TRUE(points.has_value()) << points.error().Text();
                   for (const auto& p : *points) run.values.push_back(std::get<double>(p.Fields[0].Value.v));
                 }).finished;
}

TEST(DeviceSession, TurnsRecordedBytesIntoPointsWithoutASocket) {
  RecordedRun run;
  RunRecorded(R"(function handler(c, b) { return [{ id: 'M' + b[0], values: { a: b[1] } }]; })",
              R"(function handler(c, b) { return b.length >= 2 ? { package: { start: 0, length: 2, next: 2 } } : undefined; })",
              {1, 7, 1, 8, 9}, true, run);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.values, (std::vector<double>{7, 8}));
}

// Within one read the split and parse calls share one copy of the pending bytes, yet every Buffer
// looks like a fresh copy of its own (offset 0, storage of exactly its length), and a script that
// writes into its Buffer changes nothing the next call sees.
TEST(DeviceSession, EveryCallSeesItsBytesAsAFreshCopy) {
  RecordedRun run;
  RunRecorded(R"(var seen = []; function handler(c, b) {
            seen.push([b.byteOffset, b.buffer.byteLength, b.length, b[0]].join(':'));
            b[0] = 0xEE;
            return [{ id: 'M1', values: { a: b[1] } }];
          })",
       R"(var seen = []; function handler(c, b) {
            seen.push([b.byteOffset, b.buffer.byteLength, b.length, b[0], Buffer.isBuffer(b)].join(':'));
            var out = b.length >= 2 ? { package: { start: 0, length: 2, next: 2 } } : undefined;
            b.fill(0xFF);
            return out;
          })",
       {1, 7, 2, 8, 3}, false, run);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run.values, (std::vector<double>{7, 8}));
  // The caller's bytes are untouched.
  EXPECT_EQ(run.buf.Pending()[0], 3);
  auto& s = *run.session;
  EXPECT_EQ(s.splitRuntime().RunString("seen.join(',')")->ToString(),
            "0:5:5:1:true,0:3:3:2:true,0:1:1:3:true");
  EXPECT_EQ(s.parseRuntime().RunString("seen.join(',')")->ToString(), "0:2:2:1,0:2:2:2");
}

// The copy of a read's bytes is reused for a later read once no Buffer uses it any more; a Buffer a
// script keeps holds on to its bytes whatever later reads bring. The scripts make enough garbage
// for the collector to release the Buffers nobody keeps, so that reuse does happen.
TEST(DeviceSession, KeptBuffersKeepTheirBytesAcrossReads) {
  auto scripts = script::CompileScripts(
      {R"(var kept = []; function handler(c, b) {
            if (b[0] % 2) kept.push(b);
            var junk; for (var i = 0; i < 300; i++) junk = new Array(10000).fill(i);
            return [{ id: 'M1', values: { a: b[1] } }];
          })",
       R"(function handler(c, b) { return b.length >= 2 ? { package: { start: 0, length: 2, next: 2 } } : undefined; })",
       "function handler() {}", "function handler() {}"});
  ASSERT_TRUE(scripts.has_value());
  static RecordingApp app;
  auto ctx = NewClientContext(Context::Background(), std::make_shared<script::ManagedContext>(), Registry(),
                              &app, nullptr);
  auto session = DeviceSession::New(ctx, *scripts, nullptr, "replay", {.command = false});
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  DeviceSession& s = **session;
  ReceiveBuffer buf{16};
  const SplitFn cut = [&](std::span<const uint8_t> p, bool eof) { return s.splitFunc(p, eof); };
  for (uint8_t r = 1; r <= 12; ++r) {
    const uint8_t read[] = {r, uint8_t(100 + r)};
    auto space = buf.ReadSpace();
    std::copy(std::begin(read), std::end(read), space.begin());
    buf.Commit(sizeof read);
    CutPackets(buf, false, cut, [&](std::span<const uint8_t> packet) {
      auto points = s.parse(packet);
      ASSERT_TRUE(points.has_value()) << points.error().Text();
    });
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(s.parseRuntime().RunString("kept.map(function (b) { return b[0] + ':' + b[1]; }).join(',')")->ToString(),
            "1:101,3:103,5:105,7:107,9:109,11:111");
}

}  // namespace
}  // namespace tsd::driver

// Not in the engine's public headers, exported all the same.
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace tsd::driver {
namespace {

double HeapFigure(JSContextRef ctx, const char* name) {
  return JSValueToNumber(ctx, script::GetProperty(ctx, JSGetMemoryUsageStatistics(ctx), name), nullptr);
}

// Sixteen sessions of one shared group under a steady stream of frames, with the collections the
// group's lane makes between reads: every frame's objects die young, so the group's heap must stay
// a small multiple of what is live. Left to the engine alone, young collections of such a group
// kept every frame's garbage until the next full collection, each group grew to about eight times
// its live size, and the driver's memory climbed for minutes under steady load.
TEST(DeviceSession, SharedGroupHeapStaysNearItsLiveSize) {
  const char* parse = R"(function handler(client, buf) {
    var t = buf.readUInt32BE(7) * 4294967296 + buf.readUInt32BE(11);
    return [{ table: 'meter', id: 'M' + (buf.readUInt16BE(1) + 1), time: t,
              values: { a: buf.readUInt16BE(3), b: buf.readUInt16BE(5) / 10 } }];
  })";
  const char* split = R"(function handler(client, buf) {
    return buf.length < 64 ? undefined : { package: { start: 0, length: 64, next: 64 } };
  })";
  auto scripts = script::CompileScripts({parse, split, "function handler() {}", "function handler() {}"});
  ASSERT_TRUE(scripts.has_value());
  static RecordingApp app;
  auto ctx = NewClientContext(Context::Background(), std::make_shared<script::ManagedContext>(),
                              Registry(), &app, nullptr);
  auto group = std::make_shared<script::Group>();
  constexpr int kSessions = 16;
  std::vector<std::unique_ptr<DeviceSession>> sessions;
  std::vector<std::unique_ptr<ReceiveBuffer>> bufs;
  for (int i = 0; i < kSessions; ++i) {
    auto s = DeviceSession::New(ctx, *scripts, group, "replay", {.command = false});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    sessions.push_back(std::move(*s));
    bufs.push_back(std::make_unique<ReceiveBuffer>(4096));
  }
  const JSContextRef jctx = sessions[0]->parseRuntime().ctx();
  double peak = 0;
  size_t points = 0;
  for (int i = 0; i < 200000; ++i) {
    DeviceSession& s = *sessions[i % kSessions];
    ReceiveBuffer& buf = *bufs[i % kSessions];
    auto space = buf.ReadSpace();
    std::fill(space.begin(), space.begin() + 64, uint8_t(0));
    buf.Commit(64);
    const SplitFn cut = [&](std::span<const uint8_t> p, bool eof) { return s.splitFunc(p, eof); };
    const auto hold = s.HoldEngine();
    s.RunEntered([&] {
      CutPackets(buf, false, cut, [&](std::span<const uint8_t> packet) {
        auto r = s.parse(packet);
        if (r) points += r->size();
      });
    });
    // What the group's lane does when it runs out of work between reads.
    group->CollectIfDue();
    if (i % 1000 == 999) peak = std::max(peak, HeapFigure(jctx, "heapCapacity"));
  }
  EXPECT_EQ(points, 200000u);
  JSSynchronousGarbageCollectForDebugging(jctx);
  const double live = HeapFigure(jctx, "heapSize");
  RecordProperty("peak_kB", int(peak / 1024));
  RecordProperty("live_kB", int(live / 1024));
  EXPECT_LT(peak, 4 * live) << "peak " << peak << " live " << live;
}

}  // namespace
}  // namespace tsd::driver
