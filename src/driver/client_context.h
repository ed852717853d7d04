// What every connection and script runtime of one server is handed: the server's run context and
// the driver's shared services. Built once per server (and per timer runtime), never changed.
#pragma once

#include <memory>

#include "common/context.h"

namespace tsd::sdk {
class App;
}
namespace tsd::script {
class ManagedContext;
}
namespace tsd::platform {
class Client;
}

namespace tsd::driver {

class DeviceMgr;

struct ClientContext {
  Context ctx;  // deadline, cancellation and values all come from here
  std::shared_ptr<script::ManagedContext> modelCtx;
  std::shared_ptr<DeviceMgr> deviceMgr;
  sdk::App* app = nullptr;  // the application outlives every server
  std::shared_ptr<platform::Client> apiClient;
};

inline std::shared_ptr<const ClientContext> NewClientContext(
    Context ctx, std::shared_ptr<script::ManagedContext> modelCtx,
    std::shared_ptr<DeviceMgr> deviceMgr, sdk::App* app,
    std::shared_ptr<platform::Client> apiClient) {
  return std::make_shared<const ClientContext>(ClientContext{
      std::move(ctx), std::move(modelCtx), std::move(deviceMgr), app, std::move(apiClient)});
}

}  // namespace tsd::driver
