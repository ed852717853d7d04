// Work-table access for scripts: saveWorkTableRow, updateWorkTableRowById and queryWorkTable on
// a client object, calling the platform's table-data service through the API client.
//
// The functions never throw. Every outcome comes back as a result object the script inspects:
// {success, message[, data][, code]}; when the API client itself failed, message is an Error whose
// message is the client's error text.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "script/engine/jsc.h"
#include "script/engine/runtime.h"

namespace tsd::platform {
class Client;
}

namespace tsd::script::api {

inline constexpr std::string_view kModulePlatformApi = "平台接口调用";

class ScriptApiClient : public std::enable_shared_from_this<ScriptApiClient> {
 public:
  ScriptApiClient(Context loggerCtx, std::string projectId,
                  std::shared_ptr<platform::Client> apiClient, Runtime& vm)
      : loggerCtx_(std::move(loggerCtx)),
        projectId_(std::move(projectId)),
        apiClient_(std::move(apiClient)),
        vm_(vm) {}

  // Adds the three functions to `target`, in the order save, update, query.
  Status Attach(JSObjectRef target);

  JSValueRef queryWorkTable(const CallArgs& args);
  JSValueRef saveWorkTableRow(const CallArgs& args);
  JSValueRef updateWorkTableRowById(const CallArgs& args);

 private:
  Context loggerCtx_;
  std::string projectId_;
  std::shared_ptr<platform::Client> apiClient_;
  Runtime& vm_;  // results are created here; the runtime outlives the client object's functions
};

// `loggerCtx` gets the module "平台接口调用" when it has none.
std::shared_ptr<ScriptApiClient> NewScriptApiClient(const Context& loggerCtx, std::string projectId,
                                                    std::shared_ptr<platform::Client> apiClient,
                                                    Runtime& vm);

}  // namespace tsd::script::api
