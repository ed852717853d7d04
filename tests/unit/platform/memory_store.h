// The settings store of the platform client's tests: like the process's, keys without regard to
// letter case, and merged maps win.
#pragma once

#include <string_view>

#include "common/strings.h"
#include "platform/client.h"

namespace tsd::platform {

class MemoryStore final : public SettingsStore {
 public:
  Status MergeConfigMap(const Json& tree) override {
    Merge(tree_, tree);
    return Ok();
  }
  Json Get(std::string_view key) const override {
    const Json* node = &tree_;
    for (const auto& part : Split(ToLower(key), ".")) {
      if (!node->is_object() || !node->contains(part)) return nullptr;
      node = &(*node)[part];
    }
    return *node;
  }

 private:
  static void Merge(Json& base, const Json& over) {
    for (const auto& [k, v] : over.items()) {
      const std::string key = ToLower(k);
      if (v.is_object()) {
        if (!base[key].is_object()) base[key] = Json::object();
        Merge(base[key], v);
      } else {
        base[key] = v;
      }
    }
  }
  Json tree_ = Json::object();
};

}  // namespace tsd::platform
