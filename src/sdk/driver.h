// The interface a hosted driver implements, and the records the driver manager sends it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace tsd::sdk {

class App;

// A command for one device (run and write-tag requests).
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Command;  // bytes
};

// A command for several devices of one table.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Command;  // bytes
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<Json> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual Result<Json> Debug(const Context& ctx, App& app, const std::string& data) = 0;
  virtual Result<Json> HttpProxy(const Context& ctx, App& app, const std::string& type,
                                 const std::map<std::string, std::vector<std::string>>& headers,
                                 const std::string& body) = 0;
  virtual Result<Json> Run(const Context& ctx, App& app, const Command& cmd) = 0;
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  virtual Status Start(const Context& ctx, App& app, const std::string& config) = 0;
  virtual Status Stop(const Context& ctx, App& app) = 0;
  virtual Result<Json> WriteTag(const Context& ctx, App& app, const Command& cmd) = 0;
};

}  // namespace tsd::sdk
