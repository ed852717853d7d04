/*
 * Gives scripts native functions for reading and writing platform table rows and reports each
 * outcome as a plain object with a success flag. Attach binds them to a target object through
 * closures that share ownership of the client. A call converts its arguments to text or Json,
 * refuses bad ones with a failure object before any request goes out, opens a BlockingScope, calls
 * the API client and maps the answer to a result object. Argument faults carry a string message,
 * while a failed client call carries an error value built from the client's text.
 */
#include "script/api/work_table.h"

#include "common/gofmt.h"
#include "common/strings.h"
#include "log/log.h"
#include "platform/client.h"
#include "script/engine/blocking.h"
#include "script/value.h"

namespace tsd::script::api {

namespace {

JSObjectRef NewObject(JSContextRef ctx) { return JSObjectMake(ctx, nullptr, nullptr); }

JSValueRef newFailureCallResult(JSContextRef ctx, std::string_view message) {
  JSObjectRef o = NewObject(ctx);
  SetProperty(ctx, o, "success", JSValueMakeBoolean(ctx, false));
  SetProperty(ctx, o, "message", MakeString(ctx, message));
  return o;
}

// Here message is an error value instead of a string, so a script can tell a failed platform call
// from a refused argument by the type of message.
JSValueRef newErrorCallResult(JSContextRef ctx, const platform::ResponseError& err) {
  JSObjectRef o = NewObject(ctx);
  SetProperty(ctx, o, "success", JSValueMakeBoolean(ctx, false));
  SetProperty(ctx, o, "message", MakeError(ctx, err.Text()));
  return o;
}

JSValueRef newSuccessfulCallResult(JSContextRef ctx, JSValueRef data) {
  JSObjectRef o = NewObject(ctx);
  SetProperty(ctx, o, "success", JSValueMakeBoolean(ctx, true));
  SetProperty(ctx, o, "message", MakeString(ctx, "OK"));
  SetProperty(ctx, o, "data", data);
  return o;
}

// Leaves the data property out altogether, so reading data from such a result gives undefined.
JSValueRef newSuccessfullyCallWithoutData(JSContextRef ctx) {
  JSObjectRef o = NewObject(ctx);
  SetProperty(ctx, o, "success", JSValueMakeBoolean(ctx, true));
  SetProperty(ctx, o, "message", MakeString(ctx, "OK"));
  return o;
}

// The text form of an identifier argument, trimmed; a missing argument reads as "undefined".
std::string IdText(JSContextRef ctx, JSValueRef v) { return std::string(TrimSpace(ValueToString(ctx, v))); }

// Serves the log lines only; text meant for the script is made with ToJson or FromJson instead.
std::string NativeText(const Json& v) { return PlusV(GoValue::FromJson(v)); }

// Stands in for the API result when apiClient_ is null, so a missing client takes the same error
// branch as a failed request.
platform::ResponseError NoClient() {
  return platform::NewMsg("平台接口客户端不可用");
}

}  // namespace

std::shared_ptr<ScriptApiClient> NewScriptApiClient(const Context& loggerCtx, std::string projectId,
                                                    std::shared_ptr<platform::Client> apiClient,
                                                    Runtime& vm) {
  Context ctx = loggerCtx;
  // A module name the caller has already put in the context is kept; the default is added to the
  // local copy only when there is none.
  if (log::FromModuleContext(ctx).empty())
    ctx = log::NewModuleContext(ctx, std::string(kModulePlatformApi));
  // The object has to be owned by a shared_ptr from the start, because Attach calls
  // shared_from_this.
  return std::make_shared<ScriptApiClient>(ctx, std::move(projectId), std::move(apiClient), vm);
}

// Stops at the first function that cannot be defined and returns its reason; functions defined
// before it stay on the target. The closures hold `self`, so the client lives at least as long as
// the script functions do.
Status ScriptApiClient::Attach(JSObjectRef target) {
  auto self = shared_from_this();
  struct Entry {
    const char* name;
    // The name shown in the failure text. It differs from the property name for the update
    // function only.
    const char* label;
    JSValueRef (ScriptApiClient::*fn)(const CallArgs&);
  } entries[] = {
      {"saveWorkTableRow", "saveWorkTableRow", &ScriptApiClient::saveWorkTableRow},
      {"updateWorkTableRowById", "updateWorkTableRow", &ScriptApiClient::updateWorkTableRowById},
      {"queryWorkTable", "queryWorkTable", &ScriptApiClient::queryWorkTable},
  };
  for (const auto& e : entries) {
    std::string why;
    // Copied out of the table because `entries` is local to Attach, while the closure runs long
    // after Attach has returned.
    auto fn = e.fn;
    if (!vm_.DefineFunction(target, e.name, [self, fn](const CallArgs& a) { return ((*self).*fn)(a); },
                            &why)) {
      return Fail(Error::Wrap(fmt::format("初始化脚本内置客户端对象失败[{}]", e.label), Error(why)));
    }
  }
  return Ok();
}

// Answers with the matching rows as data. The checks run from cheap to costly: table id, presence
// of the condition, its script type, and last the exported Json.
JSValueRef ScriptApiClient::queryWorkTable(const CallArgs& args) {
  JSContextRef ctx = args.ctx;
  const auto logger = log::WithContext(loggerCtx_);
  const std::string table = IdText(ctx, args[0]);
  if (table.empty()) {
    logger.Errorf("查询工作表, 工作表ID不能为空");
    return newFailureCallResult(ctx, "工作表ID不能为空");
  }
  JSValueRef q = args[1];
  if (!IsValid(ctx, q)) {
    logger.Errorf("查询工作表, 查询条件不能为空");
    return newFailureCallResult(ctx, "查询条件不能为空");
  }
  if (!JSValueIsObject(ctx, q)) {
    logger.Errorf("查询工作表, 查询条件格式不正确, 必须为 JSON 对象, {}", ExportText(ctx, q));
    return newFailureCallResult(ctx, "查询条件格式不正确, 必须为 JSON 对象");
  }
  Json query = Export(ctx, q);
  // Arrays and functions also count as objects for JSValueIsObject, so the exported value is
  // tested once more before it is sent as a condition.
  if (!query.is_object()) {
    logger.Errorf("查询工作表, 查询条件不是有效 map 对象, {}", NativeText(query));
    return newFailureCallResult(ctx, "查询条件不是有效对象");
  }
  // An empty condition such as {} is refused, so a script cannot ask for a whole table by leaving
  // the filter blank.
  if (query.empty()) {
    logger.Errorf("查询工作表, 查询条件不能为空");
    return newFailureCallResult(ctx, "查询条件不能为空");
  }
  logger.Infof("查询工作表, table = {}, query = {}", table, NativeText(query));
  Json rows = Json::array();
  const BlockingScope waiting;  // other connections move on while the platform answers
  // The client fills `rows` through the pointer; of `res` only success or failure is looked at,
  // and its number is not passed on to the script.
  auto res = apiClient_ ? apiClient_->QueryTableData(Context::Background(), projectId_, table, &query,
                                                     &rows, platform::ResultShape::ObjectList)
                        : platform::ApiResult<int64_t>(std::unexpected(NoClient()));
  if (!res) {
    logger.Errorf("查询工作表失败, table = {}, query = {}, {}", table, NativeText(query), res.error());
    return newErrorCallResult(ctx, res.error());
  }
  // A null answer becomes an empty array, so a script can loop over data without testing it first.
  if (rows.is_null()) rows = Json::array();
  logger.Infof("查询工作表, table = {}, query = {}, result = {}", table, NativeText(query), NativeText(rows));
  return newSuccessfulCallResult(ctx, FromJson(ctx, rows));
}

// Stores one new row. On success data is just the InsertedID value from the platform's answer, not
// the whole answer.
JSValueRef ScriptApiClient::saveWorkTableRow(const CallArgs& args) {
  JSContextRef ctx = args.ctx;
  const auto logger = log::WithContext(loggerCtx_);
  const std::string table = IdText(ctx, args[0]);
  if (table.empty()) {
    logger.Errorf("新增工作表记录, 工作表ID不能为空");
    return newFailureCallResult(ctx, "工作表ID不能为空");
  }
  JSValueRef r = args[1];
  if (!IsValid(ctx, r)) {
    logger.Errorf("新增工作表记录, 记录信息不能为空");
    return newFailureCallResult(ctx, "记录信息不能为空");
  }
  if (!JSValueIsObject(ctx, r)) {
    logger.Errorf("新增工作表记录, 记录信息格式不正确, 必须为 JSON 对象, {}", ExportText(ctx, r));
    return newFailureCallResult(ctx, "记录信息格式不正确, 必须为 JSON 对象");
  }
  Json row = Export(ctx, r);
  logger.Infof("脚本中写工作表, table = {}, row = {}", table, NativeText(row));
  Json result = Json::object();
  const BlockingScope waiting;  // other connections move on while the platform answers
  auto res = apiClient_ ? apiClient_->CreateTableData(Context::Background(), projectId_, table, &row,
                                                      &result, platform::ResultShape::Object)
                        : platform::ApiResult<void>(std::unexpected(NoClient()));
  if (!res) {
    logger.Errorf("新增工作表记录失败, table = {}, row = {}, {}", table, NativeText(row), res.error());
    return newErrorCallResult(ctx, res.error());
  }
  if (result.is_null()) result = Json::object();
  logger.Infof("脚本中写工作表, table = {}, row = {}, result = {}", table, NativeText(row), NativeText(result));
  // An answer without InsertedID is reported as a failure even though the client call itself
  // succeeded, since the script would have no id to go on with.
  if (auto it = result.find("InsertedID"); it != result.end()) {
    return newSuccessfulCallResult(ctx, FromJson(ctx, *it));
  }
  logger.Errorf("新增工作表记录失败, 未从返回结果中找到 InsertedID 字段, {}", NativeText(result));
  return newFailureCallResult(ctx, "未从返回结果中找到 InsertedID 字段");
}

// Changes one row, named by table and row id, with the fields of the third argument. Success
// carries no data.
JSValueRef ScriptApiClient::updateWorkTableRowById(const CallArgs& args) {
  JSContextRef ctx = args.ctx;
  const auto logger = log::WithContext(loggerCtx_);
  const std::string table = IdText(ctx, args[0]);
  if (table.empty()) {
    logger.Errorf("更新工作表, 工作表ID不能为空");
    return newFailureCallResult(ctx, "工作表ID不能为空");
  }
  JSValueRef idv = args[1];
  // IsValid is asked first because IdText would turn a missing id into the text "undefined", which
  // is not empty and would pass the check below.
  const std::string rowId = IsValid(ctx, idv) ? IdText(ctx, idv) : std::string();
  if (rowId.empty()) {
    const std::string msg = fmt::format("更新工作表[{}], 记录ID不能为空", table);
    logger.Errorf("{}", msg);
    return newFailureCallResult(ctx, msg);
  }
  JSValueRef d = args[2];
  if (!IsValid(ctx, d)) {
    const std::string msg = fmt::format("更新工作表[{}], 工作表更新内容不能为空", table);
    logger.Errorf("{}", msg);
    return newFailureCallResult(ctx, msg);
  }
  if (!JSValueIsObject(ctx, d)) {
    logger.Errorf("更新工作表[{}], 工作表更新内容格式不正确, 必须为 JSON 对象, {}", table, ExportText(ctx, d));
    return newFailureCallResult(ctx, fmt::format("更新工作表[{}], 工作表更新内容格式不正确, 必须为 JSON 对象", table));
  }
  Json data = Export(ctx, d);
  logger.Infof("更新工作表, table = {}, rowId = {}, data = {}", table, rowId, NativeText(data));
  Json result = Json::object();
  const BlockingScope waiting;  // other connections move on while the platform answers
  auto res = apiClient_ ? apiClient_->UpdateTableData(Context::Background(), projectId_, table, rowId,
                                                      &data, &result, platform::ResultShape::Object)
                        : platform::ApiResult<void>(std::unexpected(NoClient()));
  if (!res) {
    logger.Errorf("更新工作表失败, table = {}, rowId = {}, data = {}, {}", table, rowId, NativeText(data),
                  res.error());
    return newErrorCallResult(ctx, res.error());
  }
  if (result.is_null()) result = Json::object();
  // The request can succeed while the answer itself reports an error. For example
  // {"error":{"code":5,"message":"x"}} becomes {success:false, code:5, message:"x"}, both values
  // keeping their Json types.
  if (auto it = result.find("error"); it != result.end()) {
    const Json& err = *it;
    logger.Errorf("更新工作表失败, table = {}, rowId = {}, data = {}, {}", table, rowId, NativeText(data),
                  NativeText(err));
    JSObjectRef o = NewObject(ctx);
    SetProperty(ctx, o, "success", JSValueMakeBoolean(ctx, false));
    if (err.is_object()) {
      auto code = err.find("code");
      auto message = err.find("message");
      // A part that the error object lacks is set to null, so code and message are both present in
      // this form.
      SetProperty(ctx, o, "code", code != err.end() ? FromJson(ctx, *code) : JSValueMakeNull(ctx));
      SetProperty(ctx, o, "message", message != err.end() ? FromJson(ctx, *message) : JSValueMakeNull(ctx));
    } else {
      std::string text;
      // Rendering the error can throw; the fixed text then takes its place so that the script
      // still receives a result object.
      try {
        text = ToJson(err);
      } catch (const std::exception&) {
        text = "未知错误, 请查看控制台日志";
      }
      SetProperty(ctx, o, "message", MakeString(ctx, text));
    }
    return o;
  }
  logger.Infof("更新工作表, table = {}, rowId = {}, data = {}, result = {}", table, rowId, NativeText(data),
               NativeText(result));
  return newSuccessfullyCallWithoutData(ctx);
}

}  // namespace tsd::script::api
