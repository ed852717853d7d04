// What the driver writes to its log about a start request and a command: the instance arrives
// whole, with whatever passwords and tokens its devices and tables carry in their settings.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture.h"
#include "driver/tcp_server_driver.h"
#include "recording_app.h"

namespace tsd::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StartLog, SecretsOfTheInstanceAndOfCommandsAreMasked) {
  RecordingApp app;
  auto drv = NewTcpServer(nullptr, 0);
  // No split script: the start is refused after the request was logged, and no server starts.
  const Json instance = {
      {"id", "inst"},
      {"device", {{"settings", {{"splitHandler", ""}, {"token", "instance-token-1"}}}}},
      {"tables",
       {{{"id", "tbl"},
         {"device", {{"settings", {{"Password", "table-password-2"}}}}},
         {"devices",
          {{{"id", "dev1"},
            {"device", {{"settings", {{"customID", "M1"}, {"sk", "device-sk-3"}}}}}}}}}}}};
  log::test::CaptureFd capture(STDERR_FILENO);
  EXPECT_FALSE(drv->Start(Context::Background(), app, instance.dump()).has_value());
  // A request that does not decode is logged with its text.
  EXPECT_FALSE(drv->Start(Context::Background(), app,
                          R"({"id": 5, "device": {"settings": {"pwd": "broken-pwd-4"}}})")
                   .has_value());
  const Json cmd = {{"id", "login"}, {"params", {{"user", "admin"}, {"password", "command-pw-5"}}}};
  EXPECT_FALSE(
      drv->Run(Context::Background(), app, sdk::Command{"tbl", "dev1", "s-1", cmd.dump()}));
  const std::string out = capture.Finish();

  EXPECT_THAT(out, HasSubstr("启动驱动: "));
  EXPECT_THAT(out, HasSubstr("启动驱动: 解析配置失败, config = "));
  EXPECT_THAT(out, HasSubstr("执行指令: "));
  EXPECT_THAT(out, HasSubstr("M1"));     // the rest of the instance is still there to read
  EXPECT_THAT(out, HasSubstr("admin"));  // and so are the command's other parameters
  for (const char* secret :
       {"instance-token-1", "table-password-2", "device-sk-3", "broken-pwd-4", "command-pw-5"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tsd::driver
