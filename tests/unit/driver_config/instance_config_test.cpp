/*
 * Checks how a driver instance's JSON becomes typed records and how a table's configuration is
 * merged into its devices. The merge half builds Model values by hand with T and D, passes them to
 * mergeConfig and compares tag lists through Ids, so order and duplicates count as well as
 * content. The decoding half feeds text to DecodeDriverInstance and DecodeCommand and tests the
 * result for success before reading from it. Key spelling is lenient while value types are strict,
 * and one wrong type rejects the whole document.
 */
#include "driver/instance_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsd::driver {
namespace {

// The name matters only where two tags share an ID and the test must tell which one survived;
// elsewhere it stays empty.
sdk::Tag T(std::string id, std::string name = "") {
  sdk::Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// Reduces tags to their IDs in list order, so one comparison covers order, duplicates and missing
// entries.
std::vector<std::string> Ids(const std::vector<sdk::Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID);
  return out;
}

// Gives the device a non-empty name on purpose: a merged record that copied it would differ from
// the empty name expected later.
Device D(std::string id, std::vector<sdk::Tag> tags = {}, std::string customId = "") {
  Device d;
  d.Id = std::move(id);
  d.Name = "name of " + d.Id;
  d.Config.Tags = std::move(tags);
  d.Config.Settings.CustomId = std::move(customId);
  return d;
}

// The want field lists tag IDs in the exact order the merged device must have them.
struct MergeCase {
  const char* name;
  std::vector<sdk::Tag> table;
  std::vector<sdk::Tag> device;
  std::vector<std::string> want;
};

// In the first case the device's a and b come first, the table's b is skipped because that ID is
// already taken, and c is appended, giving a, b, c. Duplicates within the device's own list all
// stay, while a table tag is added only if its ID is not in the result yet. With no device tags,
// the table list is taken over with its duplicates.
TEST(MergeConfig, DeviceTagsComeFirstAndOverrideTableTags) {
  const MergeCase cases[] = {
      {"device tag overrides", {T("b", "table"), T("c")}, {T("a"), T("b", "device")}, {"a", "b", "c"}},
      {"no device tags: table list as is", {T("x"), T("x")}, {}, {"x", "x"}},
      {"table duplicates: first only", {T("x"), T("x")}, {T("y")}, {"y", "x"}},
      {"device duplicates all kept", {T("d"), T("e")}, {T("d"), T("d")}, {"d", "d", "e"}},
      {"no table tags", {}, {T("a")}, {"a"}},
  };
  for (const auto& c : cases) {
    Model m;
    m.Id = "t1";
    m.Config.Tags = c.table;
    m.Devices = {D("dev", c.device)};
    const Model got = mergeConfig(m);
    // Stops the test before the index below could reach into an empty list.
    ASSERT_EQ(got.Devices.size(), 1u) << c.name;
    EXPECT_EQ(Ids(got.Devices[0].Config.Tags), c.want) << c.name;
    // The IDs alone cannot show which b was kept, so its name must be the device's.
    for (const auto& t : got.Devices[0].Config.Tags) {
      if (t.ID == "b") {
        EXPECT_EQ(t.Name, "device") << c.name;
      }
    }
  }
}

// Whitespace around a custom identifier is cut first, so one of blanks and a tab counts as empty
// and the device ID takes its place.
TEST(MergeConfig, CustomIdentifierIsTrimmedCustomIdElseDeviceId) {
  struct Case {
    std::string id, customId, want;
  };
  const Case cases[] = {
      {"d1", "", "d1"},
      {"d1", "   \t", "d1"},
      {"d1", "  meter-7 ", "meter-7"},
      {" d2 ", "", " d2 "},  // the device id itself is used as given
  };
  for (const auto& c : cases) {
    Model m;
    m.Id = "t1";
    m.Devices = {D(c.id, {}, c.customId)};
    EXPECT_EQ(mergeConfig(m).Devices[0].Config.Settings.CustomId, c.want) << "[" << c.customId << "]";
  }
}

TEST(MergeConfig, BuildsFreshDeviceRecordsAndKeepsTheTable) {
  Model m;
  m.Id = "t1";
  m.Config.Tags = {T("x")};
  m.Config.Commands = {Command{"tc", "table command", {}, Json::object()}};
  Device d = D("d1", {T("y")}, "c1");
  d.Config.Commands = {Command{"dc", "device command", {}, Json::object()}};
  // Stale values are planted so that a copied field can be told from a set one: TableId must
  // become the table's ID and DriverId must end up empty.
  d.TableId = "stale";
  d.DriverId = "stale";
  m.Devices = {d, D("d2")};

  const Model got = mergeConfig(m);
  EXPECT_EQ(got.Id, "t1");
  // The table's own tags and commands must survive the merge, since only the device records are
  // rebuilt.
  EXPECT_EQ(Ids(got.Config.Tags), std::vector<std::string>{"x"});
  ASSERT_EQ(got.Config.Commands.size(), 1u);
  ASSERT_EQ(got.Devices.size(), 2u);
  const Device& g = got.Devices[0];
  EXPECT_EQ(g.Id, "d1");
  EXPECT_EQ(g.TableId, "t1");
  EXPECT_EQ(g.Name, "");
  EXPECT_EQ(g.DriverId, "");
  // Table commands are not handed down.
  ASSERT_EQ(g.Config.Commands.size(), 1u);
  EXPECT_EQ(g.Config.Commands[0].Id, "dc");
  // The second device has no commands of its own, so an inherited table command would show up as a
  // size of 1.
  EXPECT_EQ(got.Devices[1].Config.Commands.size(), 0u);
  EXPECT_EQ(Ids(got.Devices[1].Config.Tags), std::vector<std::string>{"x"});
}

// Without devices there is nothing to merge into, so even the duplicate tag x stays in the table's
// list.
TEST(MergeConfig, TableWithoutDevicesIsReturnedUnchanged) {
  Model m;
  m.Id = "t1";
  m.Config.Tags = {T("x"), T("x")};
  m.Config.Commands = {Command{"c", "n", {Op{"v"}}, Json::object()}};
  const Model got = mergeConfig(m);
  EXPECT_EQ(got.Id, "t1");
  EXPECT_EQ(Ids(got.Config.Tags), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(got.Config.Commands.size(), 1u);
  EXPECT_TRUE(got.Devices.empty());
}

// ---- decoding ---------------------------------------------------------------------------------

TEST(DecodeDriverInstance, ReadsEveryField) {
  // Uses a value that differs from the default for most fields, so a field that was skipped would
  // show. The null in the timer list is deliberate.
  const auto inst = DecodeDriverInstance(R"({
    "id": "i1", "name": "n", "driverType": "tcp", "debug": true, "groupId": "g",
    "device": {"settings": {
      "delayStart": 1500, "bufferSize": 8192,
      "parseHandler": "p", "splitHandler": "s", "commandHandler": "c", "connectionHandler": "k",
      "timers": [{"enabled": true, "cron": "*/5 * * * * *", "script": "t"}, null]}},
    "tables": [{"id": "t1",
      "device": {"tags": [{"id": "temp", "name": "温度", "fixed": 2}],
                 "commands": [{"id": "c1", "name": "开", "ops": [{"value": "01"}], "params": {"a": 1}}],
                 "settings": {"network": {"timeout": 30}}},
      "devices": [{"id": "d1", "name": "dev", "device": {"settings": {"customID": "m1"},
                                                         "tags": [{"id": "hum"}]}}]}]
  })");
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(inst->ID, "i1");
  EXPECT_EQ(inst->DriverType, "tcp");
  const auto& s = inst->Config.Settings;
  EXPECT_EQ(s.DelayStart, 1500);
  EXPECT_EQ(s.BufferSize, 8192);
  EXPECT_EQ(s.ParseScript, "p");
  EXPECT_EQ(s.SplitScript, "s");
  EXPECT_EQ(s.CommandScript, "c");
  EXPECT_EQ(s.ConnectionScript, "k");
  // A null entry keeps its place in the list as a default timer, which is why two timers are
  // expected and the second is disabled.
  ASSERT_EQ(s.Timers.size(), 2u);
  EXPECT_TRUE(s.Timers[0].Enabled);
  EXPECT_EQ(s.Timers[0].Cron, "*/5 * * * * *");
  EXPECT_FALSE(s.Timers[1].Enabled);
  ASSERT_EQ(inst->Models.size(), 1u);
  const Model& m = inst->Models[0];
  EXPECT_EQ(m.Id, "t1");
  ASSERT_EQ(m.Config.Tags.size(), 1u);
  EXPECT_EQ(m.Config.Tags[0].Name, "温度");
  ASSERT_EQ(m.Config.Commands.size(), 1u);
  EXPECT_EQ(m.Config.Commands[0].Ops[0].Value, "01");
  EXPECT_EQ(m.Config.Commands[0].Params["a"], 1);
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "m1");
  EXPECT_EQ(m.Devices[0].Config.Tags[0].ID, "hum");
}

// Keys match in any letter case, but an exact spelling beats a variant: with bufferSize 1 and
// BufferSize 2 the result is 1. Numbers must be written as integers, so even 2.0 is refused for
// delayStart.
TEST(DecodeDriverInstance, LenientKeysAndStrictTypes) {
  struct Case {
    const char* name;
    const char* settings;  // the instance settings object
    bool ok;
    // Failing rows set errorPart to the name of the key that must appear in the message. An empty
    // errorPart would match any message.
    int64_t delay = 0, buffer = 0;
    const char* errorPart = "";
  };
  const Case cases[] = {
      {"keys in any letter case", R"({"DelayStart": 5, "BUFFERSIZE": 7})", true, 5, 7},
      {"exact key wins", R"({"bufferSize": 1, "BufferSize": 2})", true, 0, 1},
      {"unknown keys ignored", R"({"bufferSize": 3, "unknown": [1, {"x": 2}]})", true, 0, 3},
      {"missing keys stay empty", R"({})", true, 0, 0},
      {"null leaves the default", R"({"bufferSize": null})", true, 0, 0},
      {"negative numbers are numbers", R"({"delayStart": -1, "bufferSize": -5})", true, -1, -5},
      {"fraction for bufferSize", R"({"bufferSize": 1.5})", false, 0, 0, "bufferSize"},
      {"fraction for delayStart", R"({"delayStart": 2.0})", false, 0, 0, "delayStart"},
      {"text for delayStart", R"({"delayStart": "100"})", false, 0, 0, "delayStart"},
      {"text for bufferSize", R"({"bufferSize": "4096"})", false, 0, 0, "bufferSize"},
      {"number for a script", R"({"parseHandler": 1})", false, 0, 0, "parseHandler"},
      {"object for the timer list", R"({"timers": {}})", false, 0, 0, "timers"},
      {"text as a timer", R"({"timers": ["x"]})", false, 0, 0, "timers"},
      {"text for enabled", R"({"timers": [{"enabled": "yes"}]})", false, 0, 0, "enabled"},
  };
  for (const auto& c : cases) {
    // The row's text is the settings value itself, and the two closing braces end the device
    // object and the document.
    const std::string doc = std::string(R"({"device": {"settings": )") + c.settings + "}}";
    const auto inst = DecodeDriverInstance(doc);
    EXPECT_EQ(bool(inst), c.ok) << c.name;
    // Branches on the actual result, not on the expected one, so a wrong outcome is reported
    // without reading a value or error that is not there.
    if (inst) {
      EXPECT_EQ(inst->Config.Settings.DelayStart, c.delay) << c.name;
      EXPECT_EQ(inst->Config.Settings.BufferSize, c.buffer) << c.name;
    } else {
      EXPECT_NE(inst.error().Text().find(c.errorPart), std::string::npos)
          << c.name << ": " << inst.error().Text();
    }
  }
}

// Apart from the first two, each text is valid JSON with one value of the wrong type, placed at
// different depths from the instance down to a device's settings. A single bad tag ID must fail
// everything; the decoder does not return the parts that were readable.
TEST(DecodeDriverInstance, WrongShapesFailTheWholeDocument) {
  const char* bad[] = {
      "not json at all",
      "[1, 2]",
      R"({"device": "x"})",
      R"({"tables": {}})",
      R"({"tables": [1]})",
      R"({"tables": [{"devices": {}}]})",
      R"({"tables": [{"device": {"tags": [{"id": 5}]}}]})",
      R"({"tables": [{"device": {"settings": "x"}}]})",
      R"({"tables": [{"device": {"commands": [{"params": [1]}]}}]})",
      R"({"tables": [{"devices": [{"device": {"settings": {"customID": 1}}}]}]})",
  };
  for (const char* doc : bad) EXPECT_FALSE(DecodeDriverInstance(doc)) << doc;

  // Whatever a table's settings object holds, it is not read.
  EXPECT_TRUE(DecodeDriverInstance(
      R"({"tables": [{"id": "t", "device": {"settings": {"network": {"timeout": "x"}, "a": [1]}}}]})"));
}

// The upper-case ID key is accepted here too. The printed form lists the parameters by sorted key,
// a before b, although the input has b first.
TEST(DecodeCommand, ObjectOnly) {
  const auto c = DecodeCommand(R"({"ID": "c1", "name": "开阀", "ops": [{"value": "AA"}],
                                   "params": {"b": [1, 2], "a": "x"}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(PlusV(ToGoValue(*c)), "{Id:c1 Name:开阀 Ops:[{Value:AA}] Params:map[a:x b:[1 2]]}");

  for (const char* bad : {"[1]", "\"text\"", "12", "{", ""}) EXPECT_FALSE(DecodeCommand(bad)) << bad;
  // An empty array is refused like a filled one, and the exact message is fixed because it names
  // the JSON kind that was found.
  const auto list = DecodeCommand("[]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "json: cannot unmarshal array into Go value of type Command");
}

}  // namespace
}  // namespace tsd::driver
