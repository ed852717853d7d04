// The instance configuration that every start request carries: the instance's own settings (the
// four handler scripts, timers, start delay, receive buffer) and the tables bound to the instance
// with their tags, commands and devices.
//
// Decoding is lenient the way the platform writes these documents: a key matches exactly or without
// regard to letter case, unknown keys are ignored, a missing key leaves the field empty, and a
// value of the wrong JSON type (text for a number, a fraction for an integer, an object for a list)
// fails the whole document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "sdk/entity.h"

namespace tsd::driver {

struct TimerConfig {
  bool Enabled = false;
  std::string Cron;    // with a leading seconds field
  std::string Script;  // blank: the timer is left out
};

struct InstanceSettings {
  int64_t DelayStart = 0;  // ms; 0 or less: no wait
  int64_t BufferSize = 0;  // bytes; 0 or less: 4096
  std::string ParseScript;
  std::string SplitScript;
  std::string CommandScript;
  std::string ConnectionScript;
  std::vector<TimerConfig> Timers;  // the position is the timer's index
};

struct InstanceConfig {
  InstanceSettings Settings;
};

struct Op {
  std::string Value;
};

// A command definition, and what a command request's bytes decode into.
struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  Json Params = Json::object();  // any JSON values filled in by the user
};

// A table's settings: whatever the object holds, the driver reads nothing of it.
struct Settings {};

struct DeviceSettings {
  std::string CustomId;  // the name the device goes by on the wire
};

struct Config {
  std::vector<sdk::Tag> Tags;
  std::vector<driver::Command> Commands;
  driver::Settings Settings;
};

struct DeviceConfig {
  std::vector<sdk::Tag> Tags;
  std::vector<driver::Command> Commands;
  driver::DeviceSettings Settings;
};

struct Device {
  std::string Id;
  std::string TableId;  // filled by mergeConfig
  std::string Name;
  driver::DeviceConfig Config;
  std::string DriverId;  // never filled
};

// One table bound to the instance.
struct Model {
  std::string Id;
  driver::Config Config;
  std::vector<Device> Devices;
};

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string DriverType;
  InstanceConfig Config;
  std::vector<Model> Models;
};

Result<DriverInstance> DecodeDriverInstance(std::string_view bytes);
Result<Command> DecodeCommand(std::string_view bytes);

// "%+v" of a command as the command log line prints it.
GoValue ToGoValue(const Command& c);

// A table whose devices each carry their effective tag list and custom identifier: device tags
// first, then the table tags whose id no device tag has; the custom identifier is the trimmed
// "customID", else the device id. Commands stay the device's own. No side effects, cannot fail.
Model mergeConfig(Model m);

}  // namespace tsd::driver
