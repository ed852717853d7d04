/*
 * Checks the registry that maps devices to the connections serving them. The fixture loads two
 * tables, and the tests then register, report, unregister and end connections and ask which one a
 * device is routed to. A registration belongs to a custom identifier and takes effect in all
 * tables that know it, while a report belongs to one table. Routing prefers the registration and
 * falls back to the latest report, and ending a connection with ClearClient must remove both kinds
 * of entry.
 */
#include "driver/device_mgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "capture.h"

namespace tsd::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The registry only compares connections and hands them back, so any distinct address will do.
struct FakeClients {
  // Keeps the integers alive as long as the fixture, so an address is not reused and two
  // connections cannot compare equal by accident.
  std::vector<std::shared_ptr<int>> owners;
  ClientPtr New() {
    owners.push_back(std::make_shared<int>(0));
    // The pointer shares ownership of the integer but carries its address under the client type.
    // It is good for comparing only and must never be dereferenced.
    return ClientPtr(owners.back(), reinterpret_cast<TcpClient*>(owners.back().get()));
  }
};

// The first argument is the device ID and the second the custom identifier; lookups treat the two
// differently.
Device Dev(std::string id, std::string customId) {
  Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(customId);
  return d;
}

class DeviceMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = NewDeviceMgr();
    // The identifier "shared" is put in both tables to test what crosses tables, and e2 has the
    // same text as ID and custom identifier.
    mgr->AddTable(ctx, "t1", {Dev("d1", "c1"), Dev("d2", "c2"), Dev("d3", "shared")});
    mgr->AddTable(ctx, "t2", {Dev("e1", "shared"), Dev("e2", "e2")});
  }
  Context ctx;
  std::shared_ptr<DeviceMgr> mgr;
  FakeClients clients;
};

TEST_F(DeviceMgrTest, LookupsByTableDeviceAndCustomId) {
  // Blanks and tabs around both arguments are ignored. A device that exists only in another table
  // is not found.
  EXPECT_EQ(mgr->GetCustomIdByTableAndDeviceId(" t1 ", " d1\t"), "c1");
  EXPECT_EQ(mgr->GetCustomIdByTableAndDeviceId("t1", "e1"), std::nullopt);
  EXPECT_EQ(mgr->GetCustomIdByTableAndDeviceId("nope", "d1"), std::nullopt);
  EXPECT_EQ(mgr->GetCustomIdByTableAndDeviceId("", "d1"), std::nullopt);

  const auto shared = mgr->GetDeviceByCustomId("shared");
  std::vector<std::string> ids;
  // IDs are collected and compared without regard to order, as the tables may be visited in any
  // sequence.
  for (const auto& d : shared) ids.push_back(d->Id);
  EXPECT_THAT(ids, UnorderedElementsAre("d3", "e1"));
  EXPECT_TRUE(mgr->GetDeviceByCustomId("unknown").empty());

  ASSERT_NE(mgr->GetDeviceOfTable("t2", "e2"), nullptr);
  EXPECT_EQ(mgr->GetDeviceOfTable("t2", "e2")->Id, "e2");
  // The table limits the search: c1 exists, but only in t1.
  EXPECT_EQ(mgr->GetDeviceOfTable("t2", "c1"), nullptr);
  EXPECT_EQ(mgr->GetDevicesOfTable("t1").size(), 3u);
  EXPECT_THAT(mgr->GetCustomIdsByDeviceId("d2"), UnorderedElementsAre("c2"));
}

// The shared pointer taken before the replacement keeps the old device readable, while new lookups
// see only the new table.
TEST_F(DeviceMgrTest, DeviceOutlivesReplacedTable) {
  const DevicePtr d = mgr->GetDeviceOfTable("t1", "c1");
  mgr->AddTable(ctx, "t1", {Dev("x", "y")});
  EXPECT_EQ(d->Id, "d1");
  EXPECT_EQ(mgr->GetDeviceOfTable("t1", "c1"), nullptr);
}

TEST(DeviceMgrBuild, DuplicateCustomIdKeepsFirstAndLogsOncePerIdentifier) {
  const auto mgr = NewDeviceMgr();
  // Captures standard error around AddTable alone, so the line count below covers nothing else.
  log::test::CaptureFd capture(STDERR_FILENO);
  mgr->AddTable(Context(), "tbl",
                {Dev("a", "same"), Dev("b", "same"), Dev("c", "same"), Dev("d", "other")});
  const std::string out = capture.Finish();
  // Device a came first and keeps the identifier. Devices b and c lose it and appear together in
  // one line, so b has no custom identifier to look up, and d is unaffected.
  EXPECT_EQ(mgr->GetDeviceOfTable("tbl", "same")->Id, "a");
  EXPECT_EQ(mgr->GetCustomIdByTableAndDeviceId("tbl", "b"), std::nullopt);
  EXPECT_EQ(mgr->GetCustomIdByTableAndDeviceId("tbl", "d"), "other");
  const auto lines = log::test::Lines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_THAT(lines[0], HasSubstr("工作表 'tbl' 中存在多个设备的自定义标识相同, same=[b c]"));
}

TEST_F(DeviceMgrTest, ArgumentErrors) {
  const ClientPtr a = clients.New();
  struct Case {
    const char* name;
    Status got;
    std::string want;
  };
  // The calls run while this list is being built, in order, and the loop only compares their
  // stored results. The blank table row shows that the message quotes trimmed values: a single
  // blank appears as nothing between the brackets.
  const Case cases[] = {
      {"register nil", mgr->Register(nullptr, {"c1"}), "客户端连接为 nil"},
      {"register empty", mgr->Register(a, {}), "设备列表为空"},
      {"unregister empty", mgr->UnRegister({}), "设备编号或自定义标识列表为空"},
      {"unregister blank", mgr->UnRegister({" "}), "设备编号和自定义标识不能为空"},
      {"clear nil", mgr->ClearClient(nullptr), "客户端连接为 nil"},
      {"report nil", mgr->ReportWithTable(nullptr, "t1", "c1"), "客户端连接为 nil"},
      {"report blank table", mgr->ReportWithTable(a, " ", " c1 "), "工作表标识[]或自定义标识[c1]为空"},
      {"report unknown table", mgr->ReportWithTable(a, "tx", "c1"), "未找到工作表[tx]的信息"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
  // Unknown identifiers are no errors and change nothing.
  EXPECT_TRUE(mgr->Register(a, {"nobody"}).has_value());
  // An unknown table is an error, but an unknown identifier in a known table is not.
  EXPECT_TRUE(mgr->ReportWithTable(a, "t1", "nobody").has_value());
  EXPECT_TRUE(mgr->GetClientsByCustomId("nobody").empty());
}

// Entries are handled in order and not rolled back: c1 is registered, the blank entry ends the
// call with an error, and c2 is never reached.
TEST_F(DeviceMgrTest, RegisterTrimsAndStopsAtBlankEntry) {
  const ClientPtr a = clients.New();
  const Status st = mgr->Register(a, {" c1 ", "", "c2"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "设备编号和自定义标识不能为空");
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), a);
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d2"), nullptr);
}

// One call sets or removes the route in both tables, though the devices have different IDs there.
TEST_F(DeviceMgrTest, RegisterReachesEveryTableThatKnowsTheIdentifier) {
  const ClientPtr a = clients.New();
  ASSERT_TRUE(mgr->Register(a, {"shared"}).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d3"), a);
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t2", "e1"), a);
  ASSERT_TRUE(mgr->UnRegister({"shared"}).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d3"), nullptr);
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t2", "e1"), nullptr);
}

TEST_F(DeviceMgrTest, RoutingRegistrationBeatsLatestReport) {
  const ClientPtr a = clients.New(), b = clients.New(), c = clients.New();
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), nullptr);

  // The latest reporting connection is the route until another one reports.
  ASSERT_TRUE(mgr->ReportWithTable(a, "t1", "c1").has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), a);
  ASSERT_TRUE(mgr->ReportWithTable(b, "t1", "c1").has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), b);

  // A registration wins over later reports.
  ASSERT_TRUE(mgr->Register(c, {"c1"}).has_value());
  // This report does not change the route yet, but it is recorded and replaces b as the latest,
  // which decides the result once c has ended.
  ASSERT_TRUE(mgr->ReportWithTable(a, "t1", "c1").has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), c);

  // When the registered connection ends, the latest report routes again.
  ASSERT_TRUE(mgr->ClearClient(c).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), a);
  ASSERT_TRUE(mgr->ClearClient(a).has_value());
  // There is no way back to b: only the latest reporter is remembered, not the ones before it.
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), nullptr);
}

TEST_F(DeviceMgrTest, EndOfFormerHolderKeepsTheNewRegistration) {
  const ClientPtr a = clients.New(), b = clients.New(), r = clients.New();
  ASSERT_TRUE(mgr->Register(a, {"c1", "c2"}).has_value());
  // Takes c1 over from a while a keeps c2, so the registry must compare the current holder before
  // it removes an entry for an ending connection.
  ASSERT_TRUE(mgr->Register(b, {"c1"}).has_value());
  ASSERT_TRUE(mgr->ReportWithTable(r, "t1", "c1").has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), b);

  // A still holds c2 only; its end must not take c1 away from B.
  ASSERT_TRUE(mgr->ClearClient(a).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), b);
  // Nobody reported for c2, so no route is left after its holder has ended.
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d2"), nullptr);

  ASSERT_TRUE(mgr->ClearClient(b).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), r);
}

// A connection that only reported has no registration to be found by, yet its end must clear the
// report and leave the other connection's registration alone.
TEST_F(DeviceMgrTest, ReportOnlyConnectionIsForgottenBesideOtherRegistrations) {
  const ClientPtr a = clients.New(), b = clients.New();
  ASSERT_TRUE(mgr->Register(b, {"c2"}).has_value());
  ASSERT_TRUE(mgr->ReportWithTable(a, "t1", " c1 ").has_value());
  ASSERT_TRUE(mgr->ClearClient(a).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), nullptr);
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d2"), b);
}

TEST_F(DeviceMgrTest, UnRegisterFallsBackToLatestAndIgnoresUnknown) {
  const ClientPtr a = clients.New(), b = clients.New();
  ASSERT_TRUE(mgr->Register(a, {"c1"}).has_value());
  ASSERT_TRUE(mgr->ReportWithTable(b, "t1", "c1").has_value());
  // The unknown name next to a known one neither fails the call nor stops the removal of c1.
  ASSERT_TRUE(mgr->UnRegister({" c1 ", "nobody"}).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), b);
  // A registers again after unregistering: its end removes it again.
  ASSERT_TRUE(mgr->Register(a, {"c1"}).has_value());
  ASSERT_TRUE(mgr->ClearClient(a).has_value());
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", "d1"), b);
}

// Registration, reports, routing and clean-up from many threads at once: no deadlock (the lock
// order holds) and nothing of an ended connection stays behind.
TEST_F(DeviceMgrTest, ConcurrentUseLeavesNoEndedConnection) {
  std::vector<ClientPtr> cs;
  for (int i = 0; i < 8; ++i) cs.push_back(clients.New());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports and finally ends its own connection, but they all compete for the same
      // identifiers, so registrations keep moving between them.
      const ClientPtr me = cs[size_t(i)];
      for (int n = 0; n < 2000; ++n) {
        (void)mgr->ReportWithTable(me, "t1", "c1");
        // Registering on every third round and unregistering on every seventh makes the calls
        // overlap in changing combinations.
        if (n % 3 == 0) (void)mgr->Register(me, {"c2", "shared"});
        (void)mgr->GetClientByTableAndDeviceId("t1", "d1");
        (void)mgr->GetClientsByCustomId("shared");
        if (n % 7 == 0) (void)mgr->UnRegister({"c2"});
      }
      (void)mgr->ClearClient(me);
    });
  }
  // All threads must have ended their connection before the checks, otherwise a route could still
  // be valid.
  for (auto& t : threads) t.join();
  // The three devices cover different paths: d1 is reached by reports only, d2 and d3 by
  // registrations only.
  for (const char* dev : {"d1", "d2", "d3"}) {
    EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t1", dev), nullptr) << dev;
  }
  // The identifier "shared" also reaches t2, so the clean-up must have covered that table as well.
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("t2", "e1"), nullptr);
}

}  // namespace
}  // namespace tsd::driver
