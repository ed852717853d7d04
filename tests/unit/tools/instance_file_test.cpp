// Instance manifests: script files spliced into the configuration the driver receives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/instance_file.h"
#include "process.h"

namespace tsd::testing {
namespace {

// Reads in binary, so the comparisons below are byte for byte. A file that cannot be opened yields
// an empty string rather than an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The demo's manifest: every handler and the timer script arrive as the exact text of their
// files, and everything else as the manifest has it.
TEST(InstanceFile, DemoManifestCarriesTheScriptFiles) {
  const std::string dir = std::string(TSD_SOURCE_DIR) + "/etc/demo/";
  auto built = LoadInstanceFile(dir + "instance.json");
  // ASSERT rather than EXPECT: it leaves the test here, before the next line dereferences a result
  // that holds an error.
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  const auto doc = nlohmann::json::parse(*built);
  // `doc` is const, so operator[] cannot add a missing key; the keys named below have to exist in
  // the document.
  const auto& settings = doc["device"]["settings"];
  EXPECT_EQ(settings["splitHandler"], Slurp(dir + "split.js"));
  EXPECT_EQ(settings["parseHandler"], Slurp(dir + "parse.js"));
  EXPECT_EQ(settings["commandHandler"], Slurp(dir + "command.js"));
  EXPECT_EQ(settings["connectionHandler"], Slurp(dir + "connection.js"));
  // Settles that there is exactly one timer before element 0 is read.
  ASSERT_EQ(settings["timers"].size(), 1u);
  EXPECT_EQ(settings["timers"][0]["script"], Slurp(dir + "timer-poll.js"));
  EXPECT_EQ(settings["timers"][0]["cron"], "*/10 * * * * *");
  EXPECT_EQ(doc["tables"][0]["devices"][0]["name"], "一号表");
  // Slurp gives an empty string for an unreadable file, so equality alone could hold between two
  // empty texts; this asks for real script text.
  EXPECT_NE(settings["splitHandler"].get<std::string>().find("function handler"), std::string::npos);
}

// Compares raw text, not parsed JSON, so the line break, the double blanks and "zeta" before
// "alpha" must survive. Parsing and dumping again would fail here, because nlohmann::json sorts
// object keys by default.
TEST(InstanceFile, PlainDocumentIsSentAsItIs) {
  TempDir dir;
  const std::string text =
      "{\"device\": {\"settings\": {\"splitHandler\": \"function handler() {}\",\n"
      "  \"timers\": [{\"script\": \"x\"}]}}, \"zeta\": 1, \"alpha\": 2}";
  dir.Write("plain.json", text);
  auto built = LoadInstanceFile(dir.path() + "/plain.json");
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_EQ(*built, text);
}

TEST(InstanceFile, ClearErrors) {
  TempDir dir;
  dir.Write("scripts/split.js", "function handler() {}");
  // Each row breaks one thing and names a fragment of the expected message. In the timer row the
  // empty first timer is passed over, and the index counts from 0, so the second timer is reported
  // as timers[1].
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;  // a part of the error text
  } cases[] = {
      {"missing script file",
       R"({"device": {"settings": {"parseHandler": {"file": "parse.js"}}}})",
       "device.settings.parseHandler, cannot read " + dir.path() + "/parse.js: No such file"},
      {"reference without a name", R"({"device": {"settings": {"splitHandler": {"path": "x.js"}}}})",
       "device.settings.splitHandler must be a script text or {\"file\": \"NAME\"}"},
      {"timer reference", R"({"device": {"settings": {"timers": [{}, {"script": {"file": ""}}]}}})",
       "device.settings.timers[1].script must be"},
      {"not JSON", "{\"device\": ", "m.json: not a JSON document"},
  };
  for (const auto& c : cases) {
    dir.Write("m.json", c.manifest);
    auto built = LoadInstanceFile(dir.path() + "/m.json");
    // A manifest that loads by mistake ends the whole test, including the checks after the loop; a
    // wrong message is recorded and the loop goes on.
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_NE(built.error().Text().find(c.error), std::string::npos) << c.name << ": " << built.error().Text();
  }
  // Names are taken relative to the manifest's folder.
  dir.Write("m.json", R"({"device": {"settings": {"splitHandler": {"file": "scripts/split.js"}}}})");
  auto built = LoadInstanceFile(dir.path() + "/m.json");
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*built)["device"]["settings"]["splitHandler"], "function handler() {}");

  // Here the manifest itself is absent, so the message has to name its path instead of a setting.
  auto missing = LoadInstanceFile(dir.path() + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("cannot read " + dir.path() + "/none.json"), std::string::npos);
}

}  // namespace
}  // namespace tsd::testing
