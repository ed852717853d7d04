// The platform's error record and the errors every platform service shares.
//
// A ResponseError is what the platform's services answer with and what every call of the API
// client returns. Its text is the cause's text when there is a cause and Message otherwise, so a
// caller can show the short message and still log the detail.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"

namespace tsd::platform {

struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::shared_ptr<const Error> ERR;  // cause, optional
  std::string Field;
  Json Data;

  std::string Text() const { return ERR ? ERR->Text() : Message; }
  // The same failure as a plain error value, keeping code, status and data.
  Error ToError() const;
};

// Message only.
template <typename... Args>
ResponseError NewMsg(fmt::format_string<Args...> f, Args&&... a) {
  ResponseError e;
  e.Message = fmt::format(f, std::forward<Args>(a)...);
  return e;
}

// Message and a cause with the same text.
ResponseError NewResponseText(int status, int64_t code, Json data, std::string message);
template <typename... Args>
ResponseError NewResponse(int status, int64_t code, Json data, fmt::format_string<Args...> f,
                          Args&&... a) {
  return NewResponseText(status, code, std::move(data), fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
ResponseError NewResponseWithField(int status, int64_t code, std::string field, Json data,
                                   fmt::format_string<Args...> f, Args&&... a) {
  auto e = NewResponseText(status, code, std::move(data), fmt::format(f, std::forward<Args>(a)...));
  e.Field = std::move(field);
  return e;
}
template <typename... Args>
ResponseError New400Response(int64_t code, fmt::format_string<Args...> f, Args&&... a) {
  return NewResponseText(400, code, Json::object(), fmt::format(f, std::forward<Args>(a)...));
}
// Keeps `cause` as the cause; the message is the cause's text.
ResponseError WrapResponseWithField(int status, int64_t code, std::string field, const Error& cause);

// Decodes an error body (names matched without regard to case); a body that does not decode
// becomes the message.
ResponseError ParseBody(int status, std::string_view body);

template <typename T>
using ApiResult = std::expected<T, ResponseError>;

// Fills `dst` from `src` through JSON: what the platform's records and script values have in
// common. Both sides are JSON-shaped values here; the conversion still goes through the encoded
// text so that only what JSON can carry is copied.
ApiResult<void> CopyByJson(Json* dst, const Json* src);

}  // namespace tsd::platform

template <>
struct fmt::formatter<tsd::platform::ResponseError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tsd::platform::ResponseError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
