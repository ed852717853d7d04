/*
 * Builds loggers by folding a list of options over a context: each option gets the context the one
 * before it returned, and the logger is made from the last.
 */
#include "driver/logging.h"

#include "sdk/config.h"

namespace tsd::driver {

OptionFunc WithModule(std::string module) {
  return OptionFunc([module = std::move(module)](const Context& ctx) {
    return log::NewModuleContext(ctx, module);
  });
}

OptionFunc WithGroup() {
  return OptionFunc([](const Context& ctx) {
    return log::NewGroupContext(ctx, sdk::ProcessConfig().GroupID());
  });
}

Context NewLoggerContext(const Context& parent, Options opts) {
  Context ctx = parent;
  for (const auto& o : opts) ctx = o.Apply(ctx);
  return ctx;
}

log::Logger NewLogger(Options opts) {
  return log::WithContext(NewLoggerContext(Context::Background(), opts));
}

log::Logger NewLoggerWithGroup(Options opts) {
  // The group goes onto the context before the caller's options run, so those options build on a
  // context that already holds it.
  Context ctx = WithGroup().Apply(Context::Background());
  return log::WithContext(NewLoggerContext(ctx, opts));
}

log::Logger NewLoggerWithParent(const Context& parent, Options opts) {
  return log::WithContext(NewLoggerContext(parent, opts));
}

}  // namespace tsd::driver
