/*
 * Loads a JSON manifest and puts the contents of the script files it refers to in their place.
 * LoadInstanceFile parses the text, runs Resolve on each handler and timer script, and writes the
 * document out again only if one of them set the shared changed flag. The first failure ends the
 * load.
 */
#include "common/instance_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tsd {
namespace {

// Keeps the manifest's member order, so that what is sent reads like what was written.
using Doc = nlohmann::ordered_json;

// Binary mode keeps the bytes as they are, line ends included. An empty file gives an empty
// string, not an error.
Result<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces a {"file": NAME} at `where` with the file's text; leaves anything else alone.
Status Resolve(Doc& value, const std::filesystem::path& dir, const std::string& where,
               const std::string& manifest, bool& changed) {
  if (!value.is_object()) return Ok();
  auto file = value.find("file");
  // The object must hold "file" and nothing else, so a misspelled or extra member is reported
  // instead of ignored.
  if (value.size() != 1 || file == value.end() || !file->is_string() ||
      file->get<std::string>().empty()) {
    return Fail(fmt::format("{}: {} must be a script text or {{\"file\": \"NAME\"}}", manifest, where));
  }
  const std::filesystem::path name = file->get<std::string>();
  auto text = ReadWhole(name.is_absolute() ? name : dir / name);
  if (!text) return FailWrap(fmt::format("{}: {}", manifest, where), text.error());
  // This destroys the object that file points into; the name was copied out before.
  value = std::move(*text);
  changed = true;
  return Ok();
}

}  // namespace

Result<std::string> LoadInstanceFile(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return text;
  Doc doc = Doc::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(fmt::format("{}: not a JSON document", path));

  // Empty for a bare file name, which makes script names relative to the current directory.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  bool changed = false;
  // The contains checks come first because operator[] would insert a missing key into the
  // document.
  if (doc.is_object() && doc.contains("device") && doc["device"].is_object() &&
      doc["device"].contains("settings") && doc["device"]["settings"].is_object()) {
    Doc& settings = doc["device"]["settings"];
    for (const char* key : {"splitHandler", "parseHandler", "commandHandler", "connectionHandler"}) {
      if (!settings.contains(key)) continue;
      auto st = Resolve(settings[key], dir, std::string("device.settings.") + key, path, changed);
      if (!st) return std::unexpected(st.error());
    }
    if (settings.contains("timers") && settings["timers"].is_array()) {
      Doc& timers = settings["timers"];
      for (size_t i = 0; i < timers.size(); ++i) {
        if (!timers[i].is_object() || !timers[i].contains("script")) continue;
        auto st = Resolve(timers[i]["script"], dir,
                          fmt::format("device.settings.timers[{}].script", i), path, changed);
        if (!st) return std::unexpected(st.error());
      }
    }
  }
  // Returns the text as read, since dumping would change its layout.
  if (!changed) return text;
  try {
    // dump throws on invalid UTF-8. The parser has already checked the manifest, so the bad bytes
    // come from a script.
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return Fail(fmt::format("{}: a script file is not valid UTF-8", path));
  }
}

}  // namespace tsd
