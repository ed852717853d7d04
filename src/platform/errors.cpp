/*
 * Builds ResponseError values from a text, a cause or a response body, and turns them into plain
 * errors. The two builders set both Message and ERR, while ParseBody sets only Message, which
 * Text() then falls back to. CopyByJson stands apart and uses the same record for its own
 * failures.
 */
#include "platform/errors.h"

namespace tsd::platform {

Error ResponseError::ToError() const {
  Error e(Text());
  // A StatusCode of 0 becomes an empty status, not "0". Field is not carried over.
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
    // Reading stops at the first field that fails, so earlier ones may already be in `e`; start
    // again with the raw body.
    e = ResponseError();
    e.Message = std::string(body);
  }
  // The caller's status wins: a body saying 400 that arrived with 500 yields 500.
  e.StatusCode = status;
  return e;
}

ApiResult<void> CopyByJson(Json* dst, const Json* src) {
  if (!dst) return std::unexpected(NewMsg("dst cannot be nil"));
  if (!src) return std::unexpected(NewMsg("src cannot be nil"));
  std::string text;
  try {
    text = ToJson(*src);
  } catch (const std::exception& e) {
    return std::unexpected(NewMsg("unable to marshal src: {}", e.what()));
  }
  // `dst` is assigned only after both conversions succeed, so a failure leaves it unchanged.
  auto back = ParseJson(text);
  if (!back) return std::unexpected(NewMsg("unable to unmarshal into dst: {}", back.error().Text()));
  *dst = std::move(*back);
  return {};
}

}  // namespace tsd::platform
