/*
 * Combines command-line flags, environment variables, a YAML config file and defaults into one
 * lookup by dotted key. FlagSet parses arguments and remembers which flags were given; Settings
 * keeps file and defaults as two JSON trees and asks the bound flags at lookup time. Leaf fixes
 * the order of precedence, and Get adds a merged view for whole sections. Lookups lower the key
 * first, and keys read from the file are lowered too, so their case does not matter. Reading a
 * config text replaces the file tree while merging a map changes it in place, so a merge must
 * follow the read or be lost.
 */
#include "sdk/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/strings.h"

namespace tsd::sdk {
namespace {

const std::vector<std::string> kConfigExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop",
    "hcl",  "tfvars", "dotenv", "env", "ini"};

// Walks one object per dotted part and expects the key in lower case. A stored null is found and
// returned as a pointer to it; nullptr means only that the path does not exist.
const Json* Lookup(const Json& tree, const std::string& key) {
  const Json* node = &tree;
  for (const auto& part : Split(key, ".")) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

void Flatten(const Json& tree, const std::string& prefix, std::set<std::string>& out) {
  // Arrays and empty objects count as leaves, so an empty section still shows up as a key. An
  // empty root adds nothing because its prefix is empty.
  if (tree.is_object() && !tree.empty()) {
    for (auto it = tree.begin(); it != tree.end(); ++it)
      Flatten(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    return;
  }
  if (!prefix.empty()) out.insert(prefix);
}

void SetPath(Json& tree, const std::string& key, Json value) {
  Json* node = &tree;
  for (const auto& part : Split(key, ".")) {
    // Anything on the way that is not an object is replaced: setting a.b where a is 5 drops the 5
    // and leaves an object holding b.
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[part];
  }
  *node = std::move(value);
}

// Resolves an untagged plain scalar the way a YAML 1.2 core-schema reader does.
Json ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex kInt(R"([-+]?[0-9]+)");
  static const std::regex kHex(R"(0x[0-9a-fA-F]+)");
  static const std::regex kOct(R"(0o[0-7]+)");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  try {
    if (std::regex_match(s, kInt)) {
      // strtoll reports overflow through errno and does not clear it on success.
      // 9223372036854775808 is one too large for int64, so it becomes a double.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0 && *end == '\0') return static_cast<int64_t>(v);
      return std::stod(s);
    }
    if (std::regex_match(s, kHex)) return static_cast<int64_t>(std::stoll(s.substr(2), nullptr, 16));
    if (std::regex_match(s, kOct)) return static_cast<int64_t>(std::stoll(s.substr(2), nullptr, 8));
    if (std::regex_match(s, kFloat)) return std::stod(s);
  } catch (const std::exception&) {
    return s;  // out of range: keep the text, the typed decoding reports it
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return INFINITY;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  return s;
}

Json NodeToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      // "!" marks a quoted scalar: always text.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
      return ResolvePlain(text);
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& e : node) arr.push_back(NodeToJson(e));
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) {
        // Lowering can make two keys equal, such as Port and port; the later one in the document
        // wins. A key that is not a scalar throws, and YamlToJson turns that into a failure.
        obj[ToLower(kv.first.as<std::string>())] = NodeToJson(kv.second);
      }
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FlagSet

void FlagSet::String(std::string name, std::string def, std::string usage, std::string english) {
  // The default is stored twice, as the current value and as the default, so Value works before or
  // without Parse.
  flags_.push_back(Flag{std::move(name), def, std::move(usage), def, std::move(english)});
}

void FlagSet::Bool(std::string name, std::string usage, std::string english) {
  flags_.push_back(
      Flag{std::move(name), "false", std::move(usage), "false", std::move(english), false, true});
}

void FlagSet::Subcommand(std::string synopsis, std::string usage, std::string english) {
  commands_.push_back(Command{std::move(synopsis), std::move(usage), std::move(english)});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Walks args up to the first non-flag and leaves the remainder in rest_. For "-c x.yaml --debug
// run", with debug a bool flag, c becomes x.yaml, debug becomes true and rest_ holds run. A
// repeated flag keeps its last value. On an error or a help request, flags already read stay set
// and rest_ is not updated.
FlagSet::ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return ParseOutcome::Error;
    }
    ++i;
    std::optional<std::string> value;
    // Only the first equals sign splits, so -set=a=b gives set the value a=b. -c= gives an empty
    // value, which is not the same as a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = Find(name);
    if (!f) {
      if (name == "help" || name == "h") return ParseOutcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return ParseOutcome::Error;
    }
    if (f->is_bool) {
      // Go's strconv.ParseBool forms; a bool flag never takes the next argument as its value.
      static const std::map<std::string, std::string, std::less<>> kBools = {
          {"1", "true"},    {"t", "true"},      {"T", "true"},      {"TRUE", "true"},
          {"true", "true"}, {"True", "true"},   {"0", "false"},     {"f", "false"},
          {"F", "false"},   {"FALSE", "false"}, {"false", "false"}, {"False", "false"}};
      // A bool flag without a value counts as true, so value is present whenever the error text
      // below reads it.
      auto b = kBools.find(value.value_or("true"));
      if (b == kBools.end()) {
        error_ = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
        return ParseOutcome::Error;
      }
      value = b->second;
    }
    if (!value) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return ParseOutcome::Error;
      }
      // The next argument is taken as it is, even if it starts with a dash.
      value = args[i++];
    }
    f->value = *value;
    f->changed = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name + (f->is_bool ? "" : " string") + "\n    \t" + f->usage;
    if (!f->is_bool && !f->def.empty()) out += " (default \"" + f->def + "\")";
    out += "\n";
    if (!f->english.empty()) out += "    \t" + f->english + "\n";
  }
  if (!commands_.empty()) {
    out += "\nSubcommands:\n";
    for (const Command& c : commands_) {
      out += "  " + program_ + " " + c.synopsis + "\n    \t" + c.usage + "\n";
      if (!c.english.empty()) out += "    \t" + c.english + "\n";
    }
  }
  return out;
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Find(name);
  return f && f->changed;
}

std::string FlagSet::Value(std::string_view name) const {
  const Flag* f = Find(name);
  return f ? f->value : std::string();
}

std::string FlagSet::Default(std::string_view name) const {
  const Flag* f = Find(name);
  return f ? f->def : std::string();
}

// ---------------------------------------------------------------------------------------------
// Settings

Settings::Settings() {
  env_ = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

void Settings::SetDefault(std::string_view key, Json value) {
  SetPath(defaults_, ToLower(key), std::move(value));
}

// Only the pointer is kept, so flags must outlive this object. It is read at lookup time, so Parse
// may run after the binding.
void Settings::BindFlag(std::string_view key, const FlagSet* flags, std::string name) {
  flags_[ToLower(key)] = Binding{flags, std::move(name)};
}

Result<Json> YamlToJson(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsNull()) return Json::object();
    if (!root.IsMap()) return Fail("yaml: the document is not a map of settings");
    return NodeToJson(root);
  } catch (const YAML::Exception& e) {
    return Fail("yaml: " + std::string(e.what()));
  }
}

Status Settings::ReadConfigText(std::string_view yaml) {
  auto tree = YamlToJson(yaml);
  // A parse failure returns here and leaves the previous file tree in place.
  if (!tree) return FailWrap("While parsing config", tree.error());
  file_ = std::move(*tree);
  return Ok();
}

namespace {
// Nested maps merge key by key; everything else, arrays and null included, replaces the old value
// whole. Keys are lowered because Lookup compares them exactly.
void MergeLowered(Json& base, const Json& over) {
  for (const auto& [k, v] : over.items()) {
    const std::string key = ToLower(k);
    if (v.is_object()) {
      if (!base.contains(key) || !base[key].is_object()) base[key] = Json::object();
      MergeLowered(base[key], v);
    } else {
      base[key] = v;
    }
  }
}
}  // namespace

Status Settings::MergeConfigMap(const Json& tree) {
  if (!tree.is_object()) return Fail("config map is not a map");
  if (!file_.is_object()) file_ = Json::object();
  MergeLowered(file_, tree);
  return Ok();
}

Status Settings::ReadInConfig(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::absolute(fs::path(dir), ec);
  if (ec) base = fs::path(dir);
  std::vector<fs::path> candidates;
  for (const auto& ext : kConfigExtensions) candidates.push_back(base / ("config." + ext));
  candidates.push_back(base / "config");
  // The first existing file decides: config.json hides config.yaml, and a failure to read or parse
  // it ends the search. The extension only selects the file, since the content is parsed as YAML
  // either way.
  for (const auto& path : candidates) {
    if (!fs::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path.string() + ": permission denied or unreadable");
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return Fail("read " + path.string() + ": I/O error");
    file_used_ = path.string();
    return ReadConfigText(buf.str());
  }
  return Fail("Config File \"config\" Not Found in \"[" + base.lexically_normal().string() + "]\"");
}

// Precedence runs from a flag given on the command line through a non-empty environment variable,
// the file and the defaults to the flag's own default. Environment values arrive as text, under
// the key in upper case. A null in the file counts as found and hides the default.
std::optional<Json> Settings::Leaf(const std::string& key) const {
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.flags->Changed(flag->second.name))
    return Json(flag->second.flags->Value(flag->second.name));
  if (auto v = env_(ToUpper(key)); v && !v->empty()) return Json(*v);
  if (const Json* v = Lookup(file_, key)) return *v;
  if (const Json* v = Lookup(defaults_, key)) return *v;
  if (flag != flags_.end()) return Json(flag->second.flags->Default(flag->second.name));
  return std::nullopt;
}

// Environment variables are not listed, so in AllSettings they can override known keys but add
// none.
std::vector<std::string> Settings::AllKeys() const {
  std::set<std::string> keys;
  Flatten(defaults_, "", keys);
  Flatten(file_, "", keys);
  for (const auto& [k, _] : flags_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

Json Settings::AllSettings() const {
  Json out = Json::object();
  for (const auto& key : AllKeys()) {
    if (auto v = Leaf(key)) SetPath(out, key, std::move(*v));
  }
  return out;
}

Json Settings::Get(std::string_view key) const {
  const std::string k = ToLower(key);
  // Leaf answers a section from a single source. If the file has log.level debug and the defaults
  // have log.level info and log.format json, Get of log must give debug and json, so sections are
  // cut out of the merged tree instead.
  if (auto v = Leaf(k); v && !v->is_object()) return *v;
  const Json all = AllSettings();
  if (const Json* v = Lookup(all, k)) return *v;
  return nullptr;
}

// An explicit null counts as not set.
bool Settings::IsSet(std::string_view key) const { return !Get(key).is_null(); }

}  // namespace tsd::sdk
