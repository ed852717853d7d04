#include "platform/errors.h"

namespace tsd::platform {

Error ResponseError::ToError() const {
  Error e(Text());
  e.WithCode(Code).WithStatus(StatusCode ? std::to_string(StatusCode) : std::string());
  if (!Data.is_null()) e.WithData(ToJson(Data));
  return e;
}

ResponseError NewResponseText(int status, int64_t code, Json data, std::string message) {
  ResponseError e;
  e.StatusCode = status;
  e.Code = code;
  e.Data = std::move(data);
  e.ERR = std::make_shared<const Error>(message);
  e.Message = std::move(message);
  return e;
}

ResponseError WrapResponseWithField(int status, int64_t code, std::string field,
                                    const Error& cause) {
  ResponseError e;
  e.StatusCode = status;
  e.Code = code;
  e.Field = std::move(field);
  e.Message = cause.Text();
  e.ERR = std::make_shared<const Error>(cause);
  return e;
}

ResponseError ParseBody(int status, std::string_view body) {
  ResponseError e;
  auto doc = ParseJson(body);
  bool decoded = doc && doc->is_object();
  if (decoded) {
    JsonObjectReader r(*doc, "ResponseError");
    int64_t code = 0, st = 0;
    decoded = r.ReadInt("code", code) && r.ReadString("message", e.Message) &&
              r.ReadInt("statusCode", st) && r.ReadString("field", e.Field);
    if (decoded) {
      e.Code = code;
      if (const Json* d = r.Find("data")) e.Data = *d;
    }
  }
  if (!decoded) {
    e = ResponseError();
    e.Message = std::string(body);
  }
  e.StatusCode = status;
  return e;
}

namespace {
ResponseError Predefined(int status, int64_t code, const char* message) {
  ResponseError e;
  e.Code = code;
  e.Message = message;
  e.StatusCode = status;
  return e;
}
}  // namespace

const ResponseError ErrBadRequest = Predefined(400, 400, "请求发生错误");
const ResponseError ErrInvalidParent = Predefined(400, 400, "无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = Predefined(400, 400, "含有子级，不能删除");
const ResponseError ErrNotAllowDelete = Predefined(400, 400, "资源不允许删除");
const ResponseError ErrInvalidUserName = Predefined(400, 400, "无效的用户名");
const ResponseError ErrInvalidPassword = Predefined(400, 400, "无效的密码");
const ResponseError ErrInvalidUser = Predefined(400, 400, "无效的用户");
const ResponseError ErrUserDisable = Predefined(400, 400, "用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = Predefined(401, 401, "无访问权限");
const ResponseError ErrInvalidToken = Predefined(401, 401, "令牌失效");
const ResponseError ErrNotToken = Predefined(401, 401, "未找到令牌");
const ResponseError ErrNotFound = [] {
  auto e = Predefined(400, 100030002, "资源不存在");
  e.ERR = std::make_shared<const Error>("资源不存在");
  return e;
}();
const ResponseError ErrMethodNotAllow = Predefined(405, 405, "方法不被允许");
const ResponseError ErrTooManyRequests = Predefined(429, 429, "请求过于频繁");
const ResponseError ErrInternalServer = Predefined(500, 500, "服务器发生错误");

ApiResult<void> CopyByJson(Json* dst, const Json* src) {
  if (!dst) return std::unexpected(NewMsg("dst cannot be nil"));
  if (!src) return std::unexpected(NewMsg("src cannot be nil"));
  std::string text;
  try {
    text = ToJson(*src);
  } catch (const std::exception& e) {
    return std::unexpected(NewMsg("unable to marshal src: {}", e.what()));
  }
  auto back = ParseJson(text);
  if (!back) return std::unexpected(NewMsg("unable to unmarshal into dst: {}", back.error().Text()));
  *dst = std::move(*back);
  return {};
}

}  // namespace tsd::platform
