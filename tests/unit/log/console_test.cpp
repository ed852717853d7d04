// The logger before InitLogger, in a process of its own. The tests run in this order: the first
// one needs the logger uninitialised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture.h"
#include "log/log.h"

namespace tsd::log {
namespace {

using test::CaptureFd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both descriptors are captured because the test also has to show that the plain logger leaves
// standard output empty.
TEST(BeforeInit, PlainLinesOnStandardErrorFromInfoOn) {
  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  Debugf("hidden");
  SetLevel(5);  // no effect on the plain logger
  Default().Debugln("hidden");
  EXPECT_FALSE(IsLevelEnabled(5));
  EXPECT_TRUE(IsLevelEnabled(4));
  Infof("hello {}", 1);
  Warnf("two words");
  // The group goes into the context first and the module second, yet the line prints module before
  // group. The group is quoted because its value holds a blank.
  WithContext(NewModuleContext(NewGroupContext(Context(), "a b"), "TCP服务器")).Errorf("failed");
  ConsolePrintln("版本: v4.0.42");
  StdLogPrintln("console warning");
  EXPECT_THAT(out.Finish(), IsEmpty());
  EXPECT_THAT(test::Stamped(err.Finish(), test::kConsoleStamp),
              ElementsAre("T INFO hello 1", "T WARN two words",
                          R"(T ERROR failed module=TCP服务器 group="a b")", "T 版本: v4.0.42",
                          "T console warning"));
}

TEST(BeforeInit, LoggersDerivedBeforeInitKeepThePlainOutput) {
  // Has to be derived before InitLogger runs, because the test is about the output such a logger
  // keeps.
  const Logger before = Default().WithField({{"k", "v"}});
  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  Config cfg;
  cfg.Level = 4;
  InitLogger(cfg);
  before.Infof("old");
  Infof("new");
  // Opens level 5 for the initialised logger alone: its debug record appears, while the one from
  // `before` is missing from standard error.
  SetLevel(5);
  before.Debugf("hidden");
  Debugf("debug");
  EXPECT_THAT(test::Stamped(out.Finish(), test::kJsonStamp),
              ElementsAre(R"({"time":"T","level":"INFO","msg":"new"})",
                          R"({"time":"T","level":"DEBUG","msg":"debug"})"));
  EXPECT_THAT(test::Stamped(err.Finish(), test::kConsoleStamp), ElementsAre("T INFO old k=v"));
}

}  // namespace
}  // namespace tsd::log
