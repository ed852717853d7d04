// tcp-server-driver: the TCP-server driver of the IoT platform.
//
// Prints its version, loads the process settings, finds its listening port, builds the SDK
// application and the driver object and hands the driver to the application, which hosts it until
// the process is told to stop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/gofmt.h"
#include "driver/logging.h"
#include "driver/port.h"
#include "driver/tcp_server_driver.h"
#include "log/log.h"
#include "sdk/app.h"
#include "sdk/config.h"

namespace {

[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tsd;
  // Before any thread exists, so that every thread inherits the mask and only the main thread
  // takes the stop signals.
  sdk::BlockStopSignals();

  log::ConsolePrintln(fmt::format("版本:  {}", sdk::kVersion));

  const std::string program = argc > 0 ? argv[0] : "tcp-server-driver";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto init = sdk::InitProcessSettings(args, program); !init) {
    if (init.error().dated) {
      log::ConsolePrintln(init.error().message);
    } else {
      std::fputs(init.error().message.c_str(), stderr);
    }
    Exit(init.error().exit_code);
  }

  const auto logger = driver::NewLoggerWithGroup({driver::WithModule(std::string(driver::kModuleStart))});
  logger.Infof("驱动启动配置, {}",
               PlusV(GoValue::FromJson(MaskSecrets(sdk::ProcessSettings().AllSettings()))));

  std::optional<std::string> env_port;
  if (const char* v = std::getenv("CONFIG_PORT")) env_port = v;
  const auto port = driver::ResolvePort(env_port, sdk::ProcessSettings().Get("server.port"), logger);
  if (!port) Exit(1);

  auto app = sdk::NewApp(sdk::ProcessConfig());
  if (!app) {
    std::fputs((app.error().message + "\n").c_str(), stderr);
    Exit(app.error().exit_code);
  }

  auto drv = driver::NewTcpServer(nullptr, *port);
  (*app)->Start(*drv);
}
