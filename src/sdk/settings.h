// The process settings store: built-in defaults, one YAML file, environment variables and
// command-line flags, with case-insensitive keys.
//
// Keys are dotted paths ("driverGrpc.health.retry") and are stored lower-cased. A key's value is,
// highest first: a flag given on the command line, the environment variable named after the whole
// key in upper case with the dots kept (DRIVERGRPC.HOST; empty values are ignored), the file, the
// built-in default, the flag's default. Only keys known from defaults, flags or the file can be
// overridden from the environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tsd::sdk {

// Go-style command-line flags: "-name value", "--name value", "-name=value"; parsing stops at the
// first argument that is not a flag or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // usage is the flag's help text; english, when given, is printed on the line below it for
  // operators who read no Chinese.
  void String(std::string name, std::string def, std::string usage, std::string english = {});
  // A flag without a value: "-name" sets it, "-name=false" clears it. Value() is "true" or
  // "false".
  void Bool(std::string name, std::string usage, std::string english = {});
  // A subcommand the program takes in place of the flags (it parses its own arguments); only
  // listed in the usage text. synopsis is its command line after the program's name.
  void Subcommand(std::string synopsis, std::string usage, std::string english = {});

  enum class ParseOutcome { Ok, Help, Error };
  // On Error, error() holds the parser's message ("flag provided but not defined: -x").
  ParseOutcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Usage text: "Usage of <program>:", one entry per flag with its help texts and default, then
  // the subcommands.
  std::string Usage() const;

  bool Changed(std::string_view name) const;
  std::string Value(std::string_view name) const;
  std::string Default(std::string_view name) const;
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag {
    std::string name, def, usage, value, english;
    bool changed = false;
    bool is_bool = false;
  };
  struct Command {
    std::string synopsis, usage, english;
  };
  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<Command> commands_;
  std::vector<std::string> rest_;
  std::string error_;
};

class Settings {
 public:
  // Environment lookup; replaceable for tests.
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
  Settings();
  void SetEnvLookup(EnvLookup env) { env_ = std::move(env); }

  void SetDefault(std::string_view key, Json value);
  void BindFlag(std::string_view key, const FlagSet* flags, std::string name);

  // Finds "config" in dir with the known extensions (then without one) and reads it as YAML.
  Status ReadInConfig(const std::string& dir);
  // Reads YAML text directly (tests, and the file once found).
  Status ReadConfigText(std::string_view yaml);
  const std::string& ConfigFileUsed() const { return file_used_; }
  // Merges a nested map into the file's values (keys lower-cased; the map wins where both hold a
  // key). The platform API client merges the configuration centre this way.
  Status MergeConfigMap(const Json& tree);

  // The effective value of a key (a subtree for a section), or null when unknown.
  Json Get(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  // Every known leaf key, lower-cased and sorted.
  std::vector<std::string> AllKeys() const;
  // The effective settings as one nested map.
  Json AllSettings() const;

 private:
  std::optional<Json> Leaf(const std::string& key) const;

  Json defaults_ = Json::object();
  Json file_ = Json::object();
  struct Binding {
    const FlagSet* flags;
    std::string name;
  };
  std::map<std::string, Binding> flags_;
  EnvLookup env_;
  std::string file_used_;
};

// Turns a YAML document into a tree with lower-cased keys and typed scalars.
Result<Json> YamlToJson(std::string_view yaml);

}  // namespace tsd::sdk
