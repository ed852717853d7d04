/*
 * Checks the text of the configuration form's schema, which is almost JSON: it is wrapped in
 * parentheses and has four trailing commas. Strict removes both so that the rest can be parsed and
 * compared by key order, default scripts and required lists. The other tests work on the raw text,
 * because comma positions, tab indentation and escapes are lost once it is parsed.
 */
#include "driver/schema.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

namespace tsd::driver {
namespace {

using Ordered = nlohmann::ordered_json;

// The document as strict JSON: the outer parentheses and the trailing commas removed.
std::string Strict(const std::string& doc, int* commas) {
  // The wrapper is checked first because the next step cuts one character from each end without
  // looking at it.
  EXPECT_TRUE(doc.starts_with("({"));
  EXPECT_TRUE(doc.ends_with("})"));
  std::string inner = doc.substr(1, doc.size() - 2);
  // A comma directly before a line break and a closing brace; inside the encoded scripts line
  // breaks are escapes, so this only finds the document's own commas.
  static const std::regex trailing(",([ \t]*\n[ \t]*[}\\]])");
  *commas = 0;
  // Counts before replacing, since the replaced text no longer shows how many commas there were.
  for (std::sregex_iterator it(inner.begin(), inner.end(), trailing), end; it != end; ++it) {
    ++*commas;
  }
  // Puts back the captured line break and brace and so drops the comma alone: a comma, newline,
  // tab and brace become newline, tab and brace.
  return std::regex_replace(inner, trailing, "$1");
}

// Relies on the ordered JSON type, which keeps keys in document order; a sorting type would hide a
// changed order.
std::vector<std::string> Keys(const Ordered& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Schema, IsStrictJsonWithoutParenthesesAndTheFourTrailingCommas) {
  const std::string& doc = SchemaDocument();
  // Equal addresses show that repeated calls return the same string object, not a new one each
  // time.
  EXPECT_EQ(&doc, &SchemaDocument());
  int commas = 0;
  const Ordered j = Ordered::parse(Strict(doc, &commas));
  EXPECT_EQ(commas, 4);

  EXPECT_EQ(Keys(j), (std::vector<std::string>{"title", "key", "driver", "model", "device"}));
  EXPECT_EQ(j["title"], "TCP-Server");
  EXPECT_EQ(j["key"], "tcp-server-driver");

  const Ordered& settings = j["driver"]["properties"]["settings"];
  EXPECT_EQ(Keys(settings), (std::vector<std::string>{"title", "type", "required", "properties"}));
  EXPECT_EQ(Keys(settings["properties"]),
            (std::vector<std::string>{"delayStart", "bufferSize", "parseHandler", "splitHandler",
                                      "commandHandler", "connectionHandler", "timers"}));
  const Ordered& props = settings["properties"];
  // Parsing undoes the escapes, so a script must come back byte for byte as its constant.
  EXPECT_EQ(props["parseHandler"]["defaultScript"], kDefaultParseScript);
  EXPECT_EQ(props["splitHandler"]["defaultScript"], kDefaultSplitScript);
  EXPECT_EQ(props["commandHandler"]["defaultScript"], kDefaultCommandScript);
  EXPECT_EQ(props["connectionHandler"]["defaultScript"], kDefaultConnectionScript);
  const Ordered& timer = props["timers"]["items"];
  EXPECT_EQ(timer["properties"]["script"]["defaultScript"], kDefaultTimerScript);
  EXPECT_EQ(Keys(timer["properties"]), (std::vector<std::string>{"enabled", "cron", "script"}));

  EXPECT_EQ(j["model"]["properties"]["settings"]["required"], settings["required"]);
  // The two tag forms differ in order: the table's starts with id, the device's with name.
  EXPECT_EQ(Keys(j["model"]["properties"]["tags"]["items"]["properties"]),
            (std::vector<std::string>{"id", "name", "unit"}));
  EXPECT_EQ(Keys(j["device"]["properties"]["tags"]["items"]["properties"]),
            (std::vector<std::string>{"name", "id", "unit"}));
  // Only the device form's command item has a (empty) required list.
  EXPECT_FALSE(j["model"]["properties"]["commands"]["items"].contains("required"));
  EXPECT_EQ(j["device"]["properties"]["commands"]["items"]["required"], Ordered::array());
}

TEST(Schema, TrailingCommasSitWhereTheFormBuilderHasThem) {
  const std::string& doc = SchemaDocument();
  // The description of "enabled", the timer's "script", "timers" and the driver's "settings".
  const std::regex at(",\n\t*\\}");
  std::vector<std::string> before;
  for (std::sregex_iterator it(doc.begin(), doc.end(), at), end; it != end; ++it) {
    // Searches backwards from just before the comma for the line break that precedes it. The text
    // between the two is the line that carries the comma, without the comma itself.
    const size_t line = doc.rfind('\n', size_t(it->position()) - 1);
    before.push_back(doc.substr(line + 1, size_t(it->position()) - line - 1));
  }
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0], "\t\t\t\t\t\t\t\t\t\"description\": \"开启定时器, 驱动会定期执行脚本\"");
  EXPECT_EQ(before[1], "\t\t\t\t\t\t\t\t}");  // script
  EXPECT_EQ(before[2], "\t\t\t\t\t}");        // timers
  EXPECT_EQ(before[3], "\t\t\t}");            // settings
}

// Only the start of a line is checked for a space, so spaces inside a line are allowed.
TEST(Schema, TabIndentedAndHtmlCharactersEscaped) {
  const std::string& doc = SchemaDocument();
  size_t start = 0;
  while (start < doc.size()) {
    const size_t end = doc.find('\n', start);
    // The last line has no line break after it, so npos is passed as the length and takes the rest
    // of the text.
    const std::string line = doc.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_FALSE(line.starts_with(" ")) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Makes sure a script really contains the character; otherwise its absence from the document
  // would prove nothing about escaping.
  ASSERT_NE(kDefaultTimerScript.find('<'), std::string_view::npos);
  EXPECT_EQ(doc.find('<'), std::string::npos);
  EXPECT_NE(doc.find("i \\u003c clients.length"), std::string::npos);
  // Chinese stays as it is.
  EXPECT_NE(doc.find("\"title\": \"实例配置\""), std::string::npos);
}

// A script begins with a line break and then its doc comment, and must define a function named
// handler.
TEST(Schema, DefaultScriptsDocumentAndDefineTheHandler) {
  const std::string_view scripts[] = {kDefaultParseScript, kDefaultSplitScript, kDefaultCommandScript,
                                      kDefaultConnectionScript, kDefaultTimerScript};
  for (auto s : scripts) {
    EXPECT_TRUE(s.starts_with("\n/**")) << s;
    EXPECT_NE(s.find("function handler("), std::string_view::npos) << s;
  }
  EXPECT_NE(kDefaultParseScript.find("smoke_sensor_001"), std::string_view::npos);
  EXPECT_NE(kDefaultCommandScript.find("Buffer.alloc(12)"), std::string_view::npos);
  EXPECT_NE(kDefaultTimerScript.find("send(Buffer.from(\"ping\"))"), std::string_view::npos);
}

}  // namespace
}  // namespace tsd::driver
