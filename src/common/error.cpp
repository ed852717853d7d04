#include "common/error.h"

namespace tsd {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  e.text_.append(prefix);
  e.text_.append(", ");
  e.text_.append(cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace tsd
