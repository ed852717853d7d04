/*
 * Builds fresh errors with status 400, the caller's code and a data text.
 */
#include "script/errors.h"

namespace tsd::script {

Error CodedError(int64_t code, std::string message, std::string data) {
  Error e(std::move(message));
  e.WithCode(code).WithStatus("400").WithData(std::move(data));
  return e;
}

Error CodedWrap(int64_t code, const Error& cause) {
  // Only the cause's text carries over; code, status and data are set anew.
  Error e(cause.Text());
  e.WithCode(code).WithStatus("400").WithData("{}");
  return e;
}

}  // namespace tsd::script
