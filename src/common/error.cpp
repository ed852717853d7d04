/*
 * Builds error texts and chains, and turns caught exceptions and gRPC status codes into text. Each
 * wrap joins the texts at once, so reading the full text never walks the chain.
 */
#include "common/error.h"

namespace tsd {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  e.text_.append(prefix);
  e.text_.append(", ");
  e.text_.append(cause.text_);
  // The copy shares any deeper causes. Code, status and data stay on the cause and are not carried
  // to the new error.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string DescribeException(const std::exception_ptr& p) {
  // Rethrowing is how the stored type is recovered, so p must not be null.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

std::string RpcErrorText(int code, std::string_view message) {
  // The names gRPC gives its status codes, in code order.
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",           "Unknown",      "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",      "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted",  "OutOfRange",   "Unimplemented",     "Internal",
      "Unavailable", "DataLoss",        "Unauthenticated"};
  // Codes 0 to 16 index the table; -1 fails the first test and gives "Code(-1)".
  const std::string name = code >= 0 && code < int(std::size(kNames))
                               ? std::string(kNames[code])
                               : "Code(" + std::to_string(code) + ")";
  return fmt::format("rpc error: code = {} desc = {}", name, message);
}

}  // namespace tsd
