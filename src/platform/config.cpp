/*
 * Converts the API client's settings between the Config struct, its JSON form and a GoValue record
 * for printing. ConfigToJson and ConfigFromJson are a pair: a field added to one needs the same
 * key in the other. ToGoValue masks the secret key, whereas the JSON form carries it in full and
 * so does not belong in a log. FilterFor works on the Metadata maps once they are read and picks
 * the instance filter for one service.
 */
#include "platform/config.h"

namespace tsd::platform {

namespace {

GoValue MapValue(const StringMap& m) {
  GoValue::Map out;
  for (const auto& [k, v] : m) out.emplace(k, GoValue(v));
  return GoValue(std::move(out));
}

Json StringMapJson(const StringMap& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Null gives an empty map, but one bad value fails the whole map: {"zone": 1} is an error rather
// than "1", and a null value inside the map is refused too. `field` only names the place in the
// error text.
Result<StringMap> StringMapFrom(const Json& j, std::string_view field) {
  StringMap out;
  if (j.is_null()) return out;
  if (!j.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field Config.{} of type map[string]string",
                            JsonKindName(j), field));
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string())
      return Fail(fmt::format("json: cannot unmarshal {} into Go struct field Config.{} of type string",
                              JsonKindName(v), field));
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

GoValue Config::ToGoValue(bool keys) const {
  GoValue::Map services;
  for (const auto& [name, s] : Services)
    services.emplace(name, GoStruct({{"Metadata", MapValue(s.Metadata)}}));
  std::vector<GoValue::Field> fields{{"EtcdConfig", EtcdConfig},
                                     {"Metadata", MapValue(Metadata)},
                                     {"Services", GoValue(std::move(services))},
                                     {"Type", Type},
                                     {"ProjectId", ProjectId}};
  // The order of the pushes is the order of the record's fields, so the keys have to be added here
  // to stand between ProjectId and Timeout.
  if (keys) {
    fields.push_back({"AK", AK});
    fields.push_back({"SK", MaskSecret(SK)});
  }
  fields.push_back({"Timeout", Timeout});
  fields.push_back({"Limit", Limit});
  fields.push_back({"Debug", Debug});
  // Shown once asked for, so that a client without TLS prints what it always did.
  if (Tls.Enable) fields.push_back({"Tls", Tls.ToGoValue()});
  return GoStruct(std::move(fields));
}

// The two maps are not merged: with Metadata {env: pro} and Services["core"].Metadata {zone: a},
// "core" gets {zone: a} alone. The reference points into this Config and must not outlive it.
const StringMap& Config::FilterFor(const std::string& service) const {
  if (auto it = Services.find(service); it != Services.end() && !it->second.Metadata.empty())
    return it->second.Metadata;
  return Metadata;
}

Json ConfigToJson(const Config& cfg) {
  Json services = Json::object();
  for (const auto& [name, s] : cfg.Services)
    services[name] = Json{{"metadata", StringMapJson(s.Metadata)}};
  return Json{{"etcdConfig", cfg.EtcdConfig}, {"metadata", StringMapJson(cfg.Metadata)},
              {"services", services},         {"type", cfg.Type},
              {"projectId", cfg.ProjectId},   {"ak", cfg.AK},
              {"sk", cfg.SK},                 {"timeout", cfg.Timeout},
              {"limit", cfg.Limit},           {"debug", cfg.Debug}};
}

Result<Config> ConfigFromJson(const Json& j) {
  Config cfg;
  if (j.is_null()) return cfg;
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into Go value of type Config", JsonKindName(j)));
  JsonObjectReader r(j, "Config");
  // The first field that fails ends the read, and the partly filled `cfg` is dropped with it.
  if (auto st = r.ReadString("etcdConfig", cfg.EtcdConfig); !st) return Fail(st.error());
  if (const Json* m = r.Find("metadata")) {
    auto md = StringMapFrom(*m, "metadata");
    if (!md) return Fail(md.error());
    cfg.Metadata = std::move(*md);
  }
  if (const Json* s = r.Find("services"); s && !s->is_null()) {
    if (!s->is_object())
      return Fail(fmt::format("json: cannot unmarshal {} into Go struct field Config.services", JsonKindName(*s)));
    for (const auto& [name, v] : s->items()) {
      Service svc;
      // A null service still gets an entry; its empty Metadata makes FilterFor fall back to the
      // shared filter.
      if (!v.is_null()) {
        if (!v.is_object())
          return Fail(fmt::format("json: cannot unmarshal {} into Go struct field Config.services of type Service", JsonKindName(v)));
        if (const Json* m = JsonObjectReader::Find(v, "metadata")) {
          auto md = StringMapFrom(*m, "services.metadata");
          if (!md) return Fail(md.error());
          svc.Metadata = std::move(*md);
        }
      }
      cfg.Services[name] = std::move(svc);
    }
  }
  if (auto st = r.ReadString("type", cfg.Type); !st) return Fail(st.error());
  if (auto st = r.ReadString("projectId", cfg.ProjectId); !st) return Fail(st.error());
  if (auto st = r.ReadString("ak", cfg.AK); !st) return Fail(st.error());
  if (auto st = r.ReadString("sk", cfg.SK); !st) return Fail(st.error());
  if (auto st = r.ReadUint("timeout", cfg.Timeout); !st) return Fail(st.error());
  if (auto st = r.ReadInt("limit", cfg.Limit); !st) return Fail(st.error());
  if (auto st = r.ReadBool("debug", cfg.Debug); !st) return Fail(st.error());
  return cfg;
}

}  // namespace tsd::platform
