// Log contexts of the driver core: every line names its module and, once known, its group.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "common/context.h"
#include "log/log.h"

namespace tsd::driver {

// Derives a logging context from a context.
class Option {
 public:
  virtual ~Option() = default;
  virtual Context Apply(const Context& ctx) const = 0;
};

// A function that is an Option.
class OptionFunc final : public Option {
 public:
  explicit OptionFunc(std::function<Context(const Context&)> fn) : fn_(std::move(fn)) {}
  Context Apply(const Context& ctx) const override { return fn_(ctx); }

 private:
  std::function<Context(const Context&)> fn_;
};

OptionFunc WithModule(std::string module);
// Adds the group id the process has at the moment the option is applied.
OptionFunc WithGroup();

// Options are applied in the order given.
using Options = std::initializer_list<OptionFunc>;

Context NewLoggerContext(const Context& parent, Options opts);
log::Logger NewLogger(Options opts);
log::Logger NewLoggerWithGroup(Options opts);
log::Logger NewLoggerWithParent(const Context& parent, Options opts);

// Module names of the driver core's log lines.
inline constexpr std::string_view kModuleStart = "启动驱动";
inline constexpr std::string_view kModuleServer = "TCP服务器";
inline constexpr std::string_view kModuleConn = "TCP连接";
inline constexpr std::string_view kModuleParse = "数据解析";
inline constexpr std::string_view kModuleTimer = "定时器";

}  // namespace tsd::driver
