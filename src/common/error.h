// Error values and expected results shared by every library of the driver.
//
// An Error carries the exact text the platform sees. Wrapping keeps the cause and prints
// "prefix, cause" - the form every error text of the system uses. Errors that come from the
// platform carry its fields (code, status, data) as well.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tsd {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix, cause" with the cause kept for inspection.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // The full text, including the texts of wrapped causes.
  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (itself when nothing is wrapped).
  const Error& Root() const;

  // Platform error fields; zero/empty when the error did not come from the platform.
  int64_t Code() const { return code_; }
  const std::string& Status() const { return status_; }
  const std::string& Data() const { return data_; }
  Error& WithCode(int64_t code) {
    code_ = code;
    return *this;
  }
  Error& WithStatus(std::string status) {
    status_ = std::move(status);
    return *this;
  }
  Error& WithData(std::string data) {
    data_ = std::move(data);
    return *this;
  }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int64_t code_ = 0;
  std::string status_;
  std::string data_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(prefix, cause));
}
inline Status Ok() { return {}; }

// Text of a caught exception: what() of a standard exception, the text of an Error, a thrown
// string as it is, "unknown exception" for anything else. Call inside a catch block or with a
// stored exception.
std::string DescribeException(const std::exception_ptr& p);

// Text of a failed gRPC call as operators know it from the platform's other services:
// "rpc error: code = Unavailable desc = connection refused". A code outside the known range is
// printed as "Code(17)".
std::string RpcErrorText(int code, std::string_view message);

}  // namespace tsd

template <>
struct fmt::formatter<tsd::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tsd::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
