// tcp-server-driver: the TCP-server driver of the IoT platform.
//
// Prints its version, loads the process settings, finds its listening port, connects to etcd and
// builds the platform API client, builds the SDK application and the driver object and hands the
// driver to the application, which hosts it until the process is told to stop.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/gofmt.h"
#include "driver/capture.h"
#include "driver/logging.h"
#include "driver/port.h"
#include "driver/replay.h"
#include "driver/tcp_server_driver.h"
#include "log/log.h"
#include "platform/client.h"
#include "platform/etcd_client.h"
#include "script/globals.h"
#include "script/program.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/weak_decode.h"
#include "tsd_version.h"

namespace {

[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

using tsd::Json;
using tsd::Status;

// "-version" or "--version" anywhere among the driver's own arguments (a subcommand parses its
// own). Answered before anything else so that it works without a settings file.
bool AsksForVersion(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != '-') return false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-version" || arg == "--version") return true;
  }
  return false;
}

tsd::Result<tsd::platform::EtcdConfig> DecodeEtcdConfig(const Json& tree) {
  tsd::platform::EtcdConfig cfg;
  tsd::sdk::WeakDecoder d;
  using D = tsd::sdk::WeakDecoder;
  const Json* t = tree.is_object() ? &tree : nullptr;
  d.StringList(D::Child(t, "Endpoints"), "Endpoints", cfg.Endpoints);
  d.Dur(D::Child(t, "AutoSyncInterval"), "AutoSyncInterval", cfg.AutoSyncInterval);
  d.Dur(D::Child(t, "DialTimeout"), "DialTimeout", cfg.DialTimeout);
  d.Dur(D::Child(t, "DialKeepAliveTime"), "DialKeepAliveTime", cfg.DialKeepAliveTime);
  d.Dur(D::Child(t, "DialKeepAliveTimeout"), "DialKeepAliveTimeout", cfg.DialKeepAliveTimeout);
  d.Int(D::Child(t, "MaxCallSendMsgSize"), "MaxCallSendMsgSize", cfg.MaxCallSendMsgSize);
  d.Int(D::Child(t, "MaxCallRecvMsgSize"), "MaxCallRecvMsgSize", cfg.MaxCallRecvMsgSize);
  d.String(D::Child(t, "Username"), "Username", cfg.Username);
  d.String(D::Child(t, "Password"), "Password", cfg.Password);
  d.Bool(D::Child(t, "RejectOldCluster"), "RejectOldCluster", cfg.RejectOldCluster);
  d.Bool(D::Child(t, "PermitWithoutStream"), "PermitWithoutStream", cfg.PermitWithoutStream);
  d.Tls(D::Child(t, "tls"), "tls", cfg.Tls);
  if (auto st = d.Result(); !st) return tsd::Fail(st.error());
  return cfg;
}

// A string map; entries given as numbers or booleans are taken as their text. Returns false when
// the value is not a map at all.
bool DecodeStringMap(tsd::sdk::WeakDecoder& d, const Json* v, const std::string& path,
                     tsd::platform::StringMap& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& [k, item] : v->items()) {
    std::string text;
    d.String(&item, path + "[" + k + "]", text);
    out[k] = text;
  }
  return true;
}

tsd::Error NotAMap(const std::string& path, const Json& v) {
  return tsd::Error(fmt::format("1 error(s) decoding:\n\n* '{}' expected a map, got '{}'", path,
                                tsd::JsonKindName(v)));
}

tsd::Result<tsd::platform::Config> DecodeClientConfig(const Json& tree) {
  tsd::platform::Config cfg;
  tsd::sdk::WeakDecoder d;
  using D = tsd::sdk::WeakDecoder;
  const Json* t = tree.is_object() ? &tree : nullptr;
  d.String(D::Child(t, "etcdConfig"), "etcdConfig", cfg.EtcdConfig);
  if (!DecodeStringMap(d, D::Child(t, "metadata"), "metadata", cfg.Metadata))
    return tsd::Fail(NotAMap("metadata", *D::Child(t, "metadata")));
  if (const Json* services = D::Child(t, "services"); services && !services->is_null()) {
    if (!services->is_object()) return tsd::Fail(NotAMap("services", *services));
    for (const auto& [name, svc] : services->items()) {
      tsd::platform::Service s;
      const std::string path = "services[" + name + "].metadata";
      const Json* md = svc.is_object() ? D::Child(&svc, "metadata") : nullptr;
      if (!DecodeStringMap(d, md, path, s.Metadata)) return tsd::Fail(NotAMap(path, *md));
      cfg.Services[name] = std::move(s);
    }
  }
  d.String(D::Child(t, "type"), "type", cfg.Type);
  d.String(D::Child(t, "projectId"), "projectId", cfg.ProjectId);
  d.String(D::Child(t, "ak"), "ak", cfg.AK);
  d.String(D::Child(t, "sk"), "sk", cfg.SK);
  d.Uint(D::Child(t, "timeout"), "timeout", cfg.Timeout);
  d.Int(D::Child(t, "limit"), "limit", cfg.Limit);
  d.Bool(D::Child(t, "debug"), "debug", cfg.Debug);
  d.Tls(D::Child(t, "tls"), "tls", cfg.Tls);
  if (auto st = d.Result(); !st) return tsd::Fail(st.error());
  return cfg;
}

// The process settings store as the API client sees it.
class ProcessSettingsStore final : public tsd::platform::SettingsStore {
 public:
  Status MergeConfigMap(const Json& tree) override {
    return tsd::sdk::ProcessSettings().MergeConfigMap(tree);
  }
  Json Get(std::string_view key) const override { return tsd::sdk::ProcessSettings().Get(key); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tsd;
  if (AsksForVersion(argc, argv)) {
    std::printf("tcp-server-driver %s (commit %s)\n", std::string(kVersionText).c_str(),
                kBuildCommit);
    Exit(0);
  }
  // The script engine's own allocator keeps a cache per thread that allocates. Every device
  // connection runs its scripts on its own receive thread, so with a thousand connections those
  // caches cost about 0.4 MB per connection and slow down building each connection's runtimes.
  // The engine's allocator switch hands its allocations to the C library's allocator instead,
  // which shares a few arenas between all threads. Read once, before the engine first allocates;
  // an operator's own setting of the variable wins.
  ::setenv("Malloc", "1", /*overwrite=*/0);

  // Script authors' replay of recorded device bytes: no settings, broker or driver manager.
  if (argc > 1 && std::string_view(argv[1]) == "replay") {
    // The JSON lines own standard output; whatever else writes there (the scripts' console) goes
    // to standard error with the log.
    const int jsonFd = ::dup(STDOUT_FILENO);
    std::FILE* out = jsonFd >= 0 ? ::fdopen(jsonFd, "w") : nullptr;
    if (!out) {
      std::perror("replay");
      Exit(2);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const int code = driver::replay::Run(std::vector<std::string>(argv + 2, argv + argc), out, stderr);
    std::fflush(out);
    Exit(code);
  }
  // Before any thread exists, so that every thread inherits the mask and only the main thread
  // takes the stop signals.
  sdk::BlockStopSignals();
  // Every device connection holds descriptors; the default soft limit (often 1024) would cap a
  // server at a few hundred devices although the hard limit allows far more.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  log::ConsolePrintln(fmt::format("版本:  {}", sdk::kVersion));

  const std::string program = argc > 0 ? argv[0] : "tcp-server-driver";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto init = sdk::InitProcessSettings(args, program); !init) {
    if (init.error().dated) {
      log::ConsolePrintln(init.error().message);
    } else if (init.error().exit_code == 0) {  // -h: asked for, so not an error
      std::fputs(init.error().message.c_str(), stdout);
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

  auto etcd_cfg = DecodeEtcdConfig(sdk::ProcessSettings().Get("etcd"));
  if (!etcd_cfg) {
    logger.Errorf("读取 etcd 配置失败, {}", etcd_cfg.error());
    Exit(1);
  }
  logger.Infof("etcd config: {}", PlusV(etcd_cfg->ToGoValue()));
  for (const auto& w : etcd_cfg->Tls.StartWarnings("etcd")) logger.Warnf("{}", w);
  auto etcd = platform::EtcdClient::New(*etcd_cfg);
  if (!etcd) {
    logger.Errorf("创建 etcd 客户端失败, config = {}, {}", PlusV(etcd_cfg->ToGoValue()), etcd.error());
    Exit(1);
  }

  auto api_cfg = DecodeClientConfig(sdk::ProcessSettings().Get("grpcClient"));
  if (!api_cfg) {
    logger.Errorf("读取 grpc 客户端配置失败, {}", api_cfg.error());
    Exit(1);
  }
  for (const auto& w : api_cfg->Tls.StartWarnings("grpcClient")) logger.Warnf("{}", w);
  ProcessSettingsStore store;
  auto api = platform::NewClient(*etcd, *api_cfg, store);
  if (!api) {
    logger.Errorf("创建 grpc 客户端失败, config = {}, {}", PlusV(api_cfg->ToGoValue()), api.error());
    Exit(1);
  }
  auto [api_client, clean_api_client] = std::move(*api);
  // Start ends the process itself, so the clean-up rides on its shutdown sequence.
  sdk::AddShutdownCleanup(clean_api_client);

  auto app = sdk::NewApp(sdk::ProcessConfig());
  if (!app) {
    std::fputs((app.error().message + "\n").c_str(), stderr);
    Exit(app.error().exit_code);
  }

  // Recording what devices send, when the operator asks for it (device data: off by default).
  if (auto capture = driver::CaptureOptions::FromSettings(); !capture.dir.empty()) {
    std::string why;
    auto c = driver::Capture::New(capture, &why);
    if (!c) {
      logger.Errorf("读取配置 capture.dir 失败, {}", why);
      Exit(1);
    }
    logger.Warnf("接收数据记录已开启: 目录 {}, 每个连接至多 {} byte, 共 {} byte. 记录文件包含设备数据",
                 capture.dir, capture.maxBytes, capture.maxTotalBytes);
    driver::SetProcessCapture(std::move(c));
  }

  // Scripts may require file modules only from the directory the operator names; none by default.
  const Json module_setting = sdk::ProcessSettings().Get("script.moduleDir");
  std::string module_dir;
  sdk::WeakDecoder modules;
  modules.String(&module_setting, "script.moduleDir", module_dir);
  script::SetModuleDirectory(module_dir);
  // The library scripts are compiled once, now: one that does not compile stops the process here
  // rather than at the first connection.
  script::LibraryPrograms();

  auto drv = driver::NewTcpServer(api_client, *port);
  (*app)->Start(*drv);
}
