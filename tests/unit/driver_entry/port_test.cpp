/*
 * Runs a table of environment and setting values through ResolvePort and compares the optional
 * port it returns. A positive environment number is returned even above 65535, zero or a negative
 * one gives way to the setting, and unreadable text yields nothing even when the setting is valid.
 */
#include <gtest/gtest.h>

#include "driver/logging.h"
#include "driver/port.h"

namespace tsd::driver {
namespace {

TEST(ResolvePort, EnvironmentWinsWhenPositiveElseTheSetting) {
  const auto logger = NewLogger({WithModule("启动驱动")});
  struct Case {
    const char* name;
    // nullopt means the variable is unset, which differs from an empty text: with the setting
    // 8000, unset gives 8000 and empty gives nothing.
    std::optional<std::string> env;
    Json setting;
    std::optional<int64_t> want;
  } cases[] = {
      {"env with blanks", " 9000 ", nullptr, 9000},
      {"env beats setting", "9001", 8000, 9001},
      {"env zero falls back", "0", 8000, 8000},
      {"env negative falls back", "-5", 8000, 8000},
      {"env letters fail", "abc", 8000, std::nullopt},
      {"env empty fails", "", 8000, std::nullopt},
      {"env fraction fails", "90.5", 8000, std::nullopt},
      {"env above 65535 passes through", "70000", nullptr, 70000},
      {"setting only", std::nullopt, 8000, 8000},
      {"setting as text", std::nullopt, "8001", 8001},
      {"setting out of range", std::nullopt, 70000, std::nullopt},
      {"setting negative", std::nullopt, -1, std::nullopt},
      {"setting garbage", std::nullopt, "http", std::nullopt},
      {"nothing", std::nullopt, nullptr, std::nullopt},
      {"env zero and nothing else", "0", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePort(c.env, c.setting, logger), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tsd::driver
