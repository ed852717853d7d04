/*
 * Builds the object through which a script works with one TCP connection and the devices behind
 * it. newJsClient takes the engine lock, attaches the work tables and the shared context to a
 * fresh object, gathers named lambdas in a list and defines them on the object at the end;
 * SetClient makes the result the runtime's global. The lambdas outlive the call that made them, so
 * they capture by value: the connection weakly, the device manager shared, the application as a
 * plain pointer. send, register and unregister log through the VM's context, while reportCommand
 * builds a logging context of its own.
 */
#include "driver/client_object.h"

#include <chrono>

#include "common/clock.h"
#include "common/gofmt.h"
#include "common/strings.h"
#include "driver/device_mgr.h"
#include "driver/logging.h"
#include "driver/tcp_client.h"
#include "log/log.h"
#include "script/api/work_table.h"
#include "script/context/managed_context.h"
#include "script/engine/blocking.h"
#include "script/engine/engine_lock.h"
#include "script/engine/jsc.h"
#include "sdk/app.h"

namespace tsd::driver {

namespace {

using script::CallArgs;

std::string ValueV(const Json& j) { return V(GoValue::FromJson(j)); }

// One call can fill both lists, so a caller has to look at each of them.
struct CustomIds {
  std::vector<std::string> accepted;
  std::vector<std::string> failures;
};

// Sorts a script's argument into identifiers to act on and messages about the rest. A lone string
// is taken as it is; array entries are looked up one by one, and an entry that is not a string, or
// that no table knows, becomes a message without stopping the loop. With ["A1", 7] and a known
// device A1, accepted holds "A1" and failures holds one message about 7. An empty array leaves
// both lists empty, which register and unregister answer as an invalid list.
CustomIds extractCustomIds(const DeviceMgr& mgr, const Json& arg) {
  CustomIds out;
  if (arg.is_string()) {
    out.accepted.push_back(arg.get<std::string>());
  } else if (arg.is_array()) {
    for (const Json& e : arg) {
      if (!e.is_string()) {
        out.failures.push_back(fmt::format("无效的设备标识类型, 必须为字符串: {}", ValueV(e)));
        continue;
      }
      const auto id = e.get<std::string>();
      if (!mgr.GetDeviceByCustomId(id).empty()) {
        out.accepted.push_back(id);
      } else {
        out.failures.push_back(fmt::format(
            "根据设备标识 {} 未找到设备, 请检查该设备是否已添加或自定义标识是否正确", id));
      }
    }
  } else {
    out.failures.push_back(fmt::format("无效的设备标识列表, {}", ValueV(arg)));
  }
  return out;
}

std::string ListV(const std::vector<std::string>& l) {
  GoValue::List items(l.begin(), l.end());
  return V(GoValue(std::move(items)));
}

}  // namespace

// The first step that fails returns its error and the half-built object is not handed out. The
// client's context must carry a device manager, because the functions dereference it untested; the
// application and the model context may be null and are tested where they are used.
Result<script::Value> newJsClient(script::ScriptVM& vm, const std::shared_ptr<TcpClient>& client) {
  script::Runtime& rt = vm.runtime();
  JSContextRef jctx = rt.ctx();
  // Held until the function returns, so creating the object, attaching the contexts and defining
  // the functions all happen under one hold of the lock.
  const script::EngineLock lock(rt);
  JSObjectRef obj = JSObjectMake(jctx, nullptr, nullptr);
  script::Value holder(vm.runtime_ptr(), obj);
  const auto cctx = client->clientContext();

  // Work tables first, then the shared contexts: scripts enumerating the object see them in
  // that order.
  {
    const std::string projectId = cctx->app ? cctx->app->GetProjectId() : std::string();
    auto tables = script::api::NewScriptApiClient(Context::Background(), projectId,
                                                  cctx->apiClient, rt);
    if (auto st = tables->Attach(obj); !st) return std::unexpected(st.error());
  }
  if (cctx->modelCtx) {
    if (auto st = cctx->modelCtx->Attach(rt, obj); !st) return std::unexpected(st.error());
  }

  const std::weak_ptr<TcpClient> weak = client;
  const Context vmCtx = vm.loggerCtx();
  const std::shared_ptr<DeviceMgr> mgr = cctx->deviceMgr;
  sdk::App* app = cctx->app;

  const auto errorObj = [](const CallArgs& a, std::string_view text) -> JSValueRef {
    return script::MakeError(a.ctx, text);
  };

  struct Fn {
    const char* name;
    script::NativeFn fn;
  };
  std::vector<Fn> fns;
  // The argument is tested in three steps, each with its own text: a missing value, a value that
  // is not a buffer, an empty buffer. Nothing reaches the connection until all three have passed.
  fns.push_back({"send", [weak, vmCtx, errorObj](const CallArgs& a) -> JSValueRef {
                   const auto logger = log::WithContext(vmCtx);
                   if (!script::IsValid(a.ctx, a[0])) {
                     logger.Warnf("脚本发送数据, 无效的内容");
                     return errorObj(a, "无效的内容");
                   }
                   auto bytes = script::BufferToBytes(a.ctx, a[0]);
                   if (!bytes) {
                     logger.Warnf("脚本发送数据, 发送数据不是有效的 buffer 对象");
                     return errorObj(a, "发送数据不是有效的 buffer 对象");
                   }
                   if (bytes->empty()) {
                     logger.Warnf("脚本发送数据, 发送内容为空");
                     return errorObj(a, "发送内容为空");
                   }
                   // From here on the send and the failure log work from this copy and not from
                   // what the engine returned.
                   const std::vector<uint8_t> data(bytes->begin(), bytes->end());
                   // The locked pointer keeps the connection object alive for the length of the
                   // send; if it is already gone, the same failure path runs with a "disconnected"
                   // error.
                   const auto c = weak.lock();
                   const Status st = c ? c->send(data) : Status(Fail("连接已断开"));
                   if (!st) {
                     logger.Warnf("脚本发送数据失败, data = {}, {}", FormatBytes(data), st.error());
                     return errorObj(a, st.error().Text());
                   }
                   return a.Undefined();
                 }});
  // Registers what can be registered and reports the rest, so a text as the answer does not mean
  // that nothing happened. With ["A1", 7] and a known A1, A1 is registered to this connection and
  // the script gets the message about 7.
  fns.push_back({"register", [weak, vmCtx, mgr](const CallArgs& a) -> JSValueRef {
                   const auto logger = log::WithContext(vmCtx);
                   if (!script::IsValid(a.ctx, a[0])) {
                     logger.Warnf("脚本通过客户端注册设备, 无效的设备列表");
                     return script::MakeString(a.ctx, "无效的设备列表");
                   }
                   const Json arg = script::Export(a.ctx, a[0]);
                   const CustomIds ids = extractCustomIds(*mgr, arg);
                   if (!ids.failures.empty()) {
                     logger.Warnf("脚本通过客户端注册设备, {}", ListV(ids.failures));
                   }
                   if (!ids.accepted.empty()) {
                     logger.Infof("脚本通过客户端注册设备, deviceClients = {}", ListV(ids.accepted));
                     // An ended connection gives null here, which needs no test of its own:
                     // DeviceMgr::Register refuses a null client, and its error text goes back to
                     // the script.
                     const auto c = weak.lock();
                     const Status st = mgr->Register(c, ids.accepted);
                     if (!st) {
                       logger.Errorf("脚本通过客户端注册设备失败, deviceClients = {}, {}",
                                     ListV(ids.accepted), st.error());
                       return script::MakeString(a.ctx, st.error().Text());
                     }
                     if (!ids.failures.empty()) {
                       return script::MakeString(a.ctx, Join(ids.failures, ";"));
                     }
                     return a.Undefined();
                   }
                   // Reached when no identifier was accepted: either every entry failed, and the
                   // messages are added to the answer, or the array was empty.
                   logger.Warnf("脚本通过客户端注册设备, 无效的设备列表: {}", ValueV(arg));
                   if (!ids.failures.empty()) {
                     return script::MakeString(a.ctx, "无效的设备列表, " + Join(ids.failures, ";"));
                   }
                   return script::MakeString(a.ctx, "无效的设备列表");
                 }});
  // Takes no connection, since DeviceMgr::UnRegister works by identifier alone: the registration
  // is removed whichever connection holds it.
  fns.push_back({"unregister", [vmCtx, mgr](const CallArgs& a) -> JSValueRef {
                   const auto logger = log::WithContext(vmCtx);
                   if (!script::IsValid(a.ctx, a[0])) {
                     logger.Warnf("脚本通过客户端注销设备, 设备列表为空");
                     return script::MakeString(a.ctx, "设备列表为空");
                   }
                   const Json arg = script::Export(a.ctx, a[0]);
                   const CustomIds ids = extractCustomIds(*mgr, arg);
                   if (!ids.failures.empty()) {
                     logger.Warnf("脚本通过客户端注销设备, {}", ListV(ids.failures));
                   }
                   if (!ids.accepted.empty()) {
                     logger.Infof("脚本通过客户端注销设备, deviceClients = {}", ListV(ids.accepted));
                     const Status st = mgr->UnRegister(ids.accepted);
                     if (!st) {
                       logger.Errorf("脚本通过客户端注销设备失败, deviceClients = {}, {}",
                                     ListV(ids.accepted), st.error());
                       return script::MakeString(a.ctx, st.error().Text());
                     }
                     // Unlike register, entries that failed beside accepted ones show up only in
                     // the log; the script sees success.
                     return a.Undefined();
                   }
                   logger.Warnf("脚本通过客户端注销设备, 无效的设备列表: {}", ValueV(arg));
                   if (!ids.failures.empty()) {
                     return script::MakeString(a.ctx, "无效的设备列表, " + Join(ids.failures, ";"));
                   }
                   return script::MakeString(a.ctx, "无效的设备列表");
                 }});
  // The address is kept with the client, so both answers outlive the connection.
  const std::string addr = client->remoteAddr();
  const std::string ip = client->remoteIp();
  fns.push_back({"getRemoteAddr", [addr](const CallArgs& a) -> JSValueRef {
                   return script::MakeString(a.ctx, addr);
                 }});
  fns.push_back({"getRemoteIp", [ip](const CallArgs& a) -> JSValueRef {
                   return script::MakeString(a.ctx, ip);
                 }});
  // The answer depends on how many tables know the identifier, as a table offers at most one
  // device for it: none gives undefined, one gives the device's id, and several give an error
  // object listing each device with its table, because picking one would be a guess.
  fns.push_back({"getDeviceId", [mgr](const CallArgs& a) -> JSValueRef {
                   const std::string id = script::ValueToString(a.ctx, a[0]);
                   const auto devices = mgr->GetDeviceByCustomId(id);
                   if (devices.empty()) return a.Undefined();
                   if (devices.size() == 1) return script::MakeString(a.ctx, devices[0]->Id);
                   GoValue::List matches;
                   for (const auto& d : devices) {
                     matches.emplace_back(GoValue::Map{{"deviceId", d->Id}, {"tableId", d->TableId}});
                   }
                   return script::MakeError(
                       a.ctx, fmt::format("根据设备标识 {} 找到多个设备, {}", id,
                                          PlusV(GoValue(std::move(matches)))));
                 }});
  // Arguments by position: serial number, table, device's custom identifier, state and an optional
  // result. The table and device are resolved first, because both the driver manager's log and the
  // device's own log entry depend on a known device.
  fns.push_back({"reportCommand", [mgr, app](const CallArgs& a) -> JSValueRef {
                   // Starts from the background context, so these lines carry the module name and,
                   // once it is known to be non-empty, the table, instead of the VM's logging
                   // values.
                   Context lctx = log::NewModuleContext(Context::Background(), "执行指令");
                   const auto text = [&](size_t i) { return script::ValueToString(a.ctx, a[i]); };
                   // Only the two lookup keys are trimmed; the serial number, state and result are
                   // passed on exactly as the script gave them.
                   const std::string tableId(TrimSpace(text(1)));
                   const std::string cId(TrimSpace(text(2)));
                   if (tableId.empty() || cId.empty()) {
                     const std::string msg = fmt::format(
                         "上报指令执行结果, 工作表标识[{}]或设备标识[{}]为空", tableId, cId);
                     log::WithContext(lctx).Errorf("{}", msg);
                     return script::MakeError(a.ctx, msg);
                   }
                   lctx = log::NewTableContext(lctx, tableId);
                   const auto logger = log::WithContext(lctx);
                   const DevicePtr device = mgr->GetDeviceOfTable(tableId, cId);
                   if (!device) {
                     const std::string msg = fmt::format(
                         "上报指令执行结果, 未在工作表 '{}' 中找到 '{}' 对应的设备信息", tableId, cId);
                     logger.Errorf("{}", msg);
                     return script::MakeError(a.ctx, msg);
                   }
                   const std::string serialNo = text(0);
                   const std::string state = text(3);
                   // A missing result becomes an empty text, so that the word for a missing value
                   // is not reported as the result.
                   const std::string result =
                       script::IsValid(a.ctx, a[4]) ? script::ValueToString(a.ctx, a[4]) : "";
                   logger.Debugf(
                       "上报指令执行结果, serialNo = {}, tableId = {}, customId = {}, deviceId = {}, "
                       "state = {}, result = {}",
                       serialNo, tableId, cId, device->Id, state, result);
                   if (!app) return script::MakeError(a.ctx, "上报指令执行结果失败, 驱动未启动");
                   // The lambda limits the blocking scope to the RunLog call. All script values
                   // were turned into C++ strings before it, and the error object for the script
                   // is made after it has ended.
                   const Status st = [&] {
                     const script::BlockingScope waiting;  // a call to the driver manager
                     return app->RunLog(Context::Background(),
                                        sdk::Log{serialNo, state, UnixMillis(), result});
                   }();
                   if (!st) {
                     // The failure is also written to the device's log under its table, next to
                     // where a success would appear, besides the driver's own log.
                     app->LogError(tableId, device->Id, sdk::Value(st.error().Text()));
                     logger.Errorf(
                         "上报指令执行结果失败, serialNo = {}, tableId = {}, customId = {}, "
                         "deviceId = {}, state = {}, result = {}, {}",
                         serialNo, tableId, cId, device->Id, state, result, st.error());
                     return script::MakeError(a.ctx, "上报指令执行结果失败, " + st.error().Text());
                   }
                   app->LogInfo(tableId, device->Id,
                                sdk::Value(fmt::format("status = {}, {}", state, result)));
                   logger.Infof(
                       "上报指令执行结果成功, serialNo = {}, tableId = {}, customId = {}, "
                       "deviceId = {}, state = {}, result = {}",
                       serialNo, tableId, cId, device->Id, state, result);
                   return a.Undefined();
                 }});

  // Defined in list order, so a new function's place in the list decides where scripts see it when
  // they enumerate the object. The callable is moved out, which leaves the list of no further use.
  for (auto& f : fns) {
    std::string err;
    if (!rt.DefineFunction(obj, f.name, std::move(f.fn), &err)) {
      return Fail(fmt::format("初始化脚本内置客户端对象失败[{}], {}", f.name, err));
    }
  }
  return holder;
}

// The global is set only after the object is complete: when building fails, SetClientObject is not
// called and the runtime's current client object stays in place.
Status SetClient(script::ScriptVM& vm, const std::shared_ptr<TcpClient>& client) {
  auto obj = newJsClient(vm, client);
  if (!obj) return std::unexpected(obj.error());
  return vm.SetClientObject(*obj);
}

}  // namespace tsd::driver
