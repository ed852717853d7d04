/*
 * Turns JSON for a driver instance or a single command into the driver's structs, and folds a
 * table's tags into its devices. The public decoders parse the bytes, then descend through
 * ReadRecord and ReadList, which check the shape of a nested value and hand each object to the
 * decode function for its type. The first failed Status travels back up unchanged, so a caller
 * gets a complete result or one error. mergeConfig is a separate step on a decoded Model; the
 * decoders do not run it.
 */
#include "driver/instance_config.h"

#include <set>

#include "common/secrets.h"
#include "common/strings.h"

namespace tsd::driver {
namespace {

// Serves the top-level value, which sits under no key; a mismatch further down is reported by the
// reader's TypeError, which takes the key.
Error NotAnObject(const Json& v, std::string_view type) {
  return Error("json: cannot unmarshal " + JsonKindName(v) + " into Go value of type " +
               std::string(type));
}

// Decodes the object under `key` with `decode`; absent or null leaves `out` as it is.
template <typename T, typename Fn>
Status ReadRecord(const JsonObjectReader& r, std::string_view key, std::string_view type, T& out,
                  Fn decode) {
  const Json* v = r.Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(r.TypeError(key, *v, type));
  // The decoder writes straight into out, so a failure can leave it half filled. That is harmless
  // as long as callers drop the whole result on error, as the public decoders do.
  return decode(*v, out);
}

// Decodes the list under `key` element by element; a null element stays an empty record.
template <typename T, typename Fn>
Status ReadList(const JsonObjectReader& r, std::string_view key, std::string_view type,
                std::vector<T>& out, Fn decode) {
  const Json* v = r.Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(r.TypeError(key, *v, "[]" + std::string(type)));
  // Filled aside and moved into out only after the last element, so a failure leaves out
  // untouched, while a present but empty array replaces it with an empty list.
  std::vector<T> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    T item{};
    if (!e.is_null()) {
      // A wrong element is reported with the element type, a wrong container with the list type:
      // "tables": [5] names Model, "tables": 5 names []Model.
      if (!e.is_object()) return Fail(r.TypeError(key, e, type));
      if (auto st = decode(e, item); !st) return st;
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return Ok();
}

Status DecodeTimer(const Json& j, TimerConfig& t) {
  JsonObjectReader r(j, "TimerConfig");
  Status st = r.ReadBool("enabled", t.Enabled);
  if (st) st = r.ReadString("cron", t.Cron);
  if (st) st = r.ReadString("script", t.Script);
  return st;
}

Status DecodeSettings(const Json& j, InstanceSettings& s) {
  JsonObjectReader r(j, "InstanceSettings");
  // Each read runs only while the ones before it succeeded, so the order of these lines decides
  // which error is reported when several fields are bad.
  Status st = r.ReadInt("delayStart", s.DelayStart);
  if (st) st = r.ReadInt("bufferSize", s.BufferSize);
  if (st) st = r.ReadString("parseHandler", s.ParseScript);
  if (st) st = r.ReadString("splitHandler", s.SplitScript);
  if (st) st = r.ReadString("commandHandler", s.CommandScript);
  if (st) st = r.ReadString("connectionHandler", s.ConnectionScript);
  if (st) st = ReadList(r, "timers", "TimerConfig", s.Timers, DecodeTimer);
  return st;
}

Status DecodeOp(const Json& j, Op& op) { return JsonObjectReader(j, "Op").ReadString("value", op.Value); }

Status DecodeCommandObject(const Json& j, Command& c) {
  JsonObjectReader r(j, "Command");
  Status st = r.ReadString("id", c.Id);
  if (st) st = r.ReadString("name", c.Name);
  if (st) st = ReadList(r, "ops", "Op", c.Ops, DecodeOp);
  // Needed before params: the Ok() at the end would otherwise hide a failed read above.
  if (!st) return st;
  if (const Json* p = r.Find("params"); p && !p->is_null()) {
    if (!p->is_object()) return Fail(r.TypeError("params", *p, "map[string]interface {}"));
    c.Params = *p;
  }
  return Ok();
}

// Follows ReadList's rules for absent, null and non-array values, but loops itself because
// sdk::DecodeTag returns a Result instead of filling a record. It also leaves the check of
// non-null elements to that function.
Status DecodeTags(const JsonObjectReader& r, std::vector<sdk::Tag>& out) {
  const Json* v = r.Find("tags");
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(r.TypeError("tags", *v, "[]Tag"));
  std::vector<sdk::Tag> tags;
  tags.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_null()) {
      tags.emplace_back();
      continue;
    }
    auto t = sdk::DecodeTag(e);
    if (!t) return Fail(t.error());
    tags.push_back(std::move(*t));
  }
  out = std::move(tags);
  return Ok();
}

Status DecodeTableConfig(const Json& j, Config& c) {
  JsonObjectReader r(j, "Config");
  Status st = DecodeTags(r, c.Tags);
  if (st) st = ReadList(r, "commands", "Command", c.Commands, DecodeCommandObject);
  // The table's "settings" must be an object, but nothing in it is read.
  if (st) st = ReadRecord(r, "settings", "Settings", c.Settings, [](const Json&, Settings&) { return Ok(); });
  return st;
}

Status DecodeDeviceConfig(const Json& j, DeviceConfig& c) {
  JsonObjectReader r(j, "DeviceConfig");
  Status st = DecodeTags(r, c.Tags);
  if (st) st = ReadList(r, "commands", "Command", c.Commands, DecodeCommandObject);
  if (st) {
    // The custom id is stored as read; mergeConfig trims it and supplies the fallback.
    st = ReadRecord(r, "settings", "DeviceSettings", c.Settings, [](const Json& s, DeviceSettings& d) {
      return JsonObjectReader(s, "DeviceSettings").ReadString("customID", d.CustomId);
    });
  }
  return st;
}

// TableId is not read from the JSON; mergeConfig fills it from the enclosing model.
Status DecodeDevice(const Json& j, Device& d) {
  JsonObjectReader r(j, "Device");
  Status st = r.ReadString("id", d.Id);
  if (st) st = r.ReadString("name", d.Name);
  if (st) st = ReadRecord(r, "device", "DeviceConfig", d.Config, DecodeDeviceConfig);
  return st;
}

Status DecodeModel(const Json& j, Model& m) {
  JsonObjectReader r(j, "Model");
  Status st = r.ReadString("id", m.Id);
  if (st) st = ReadRecord(r, "device", "Config", m.Config, DecodeTableConfig);
  if (st) st = ReadList(r, "devices", "Device", m.Devices, DecodeDevice);
  return st;
}

}  // namespace

Result<DriverInstance> DecodeDriverInstance(std::string_view bytes) {
  auto doc = ParseJson(bytes);
  if (!doc) return Fail(doc.error());
  DriverInstance inst;
  // A JSON null is accepted and yields a default instance, whereas a number, string or array is an
  // error.
  if (doc->is_null()) return inst;
  if (!doc->is_object()) return Fail(NotAnObject(*doc, "DriverInstance"));
  JsonObjectReader r(*doc, "DriverInstance");
  Status st = r.ReadString("id", inst.ID);
  if (st) st = r.ReadString("name", inst.Name);
  if (st) st = r.ReadString("driverType", inst.DriverType);
  if (st) {
    st = ReadRecord(r, "device", "InstanceConfig", inst.Config, [](const Json& c, InstanceConfig& ic) {
      JsonObjectReader cr(c, "InstanceConfig");
      return ReadRecord(cr, "settings", "InstanceSettings", ic.Settings, DecodeSettings);
    });
  }
  if (st) st = ReadList(r, "tables", "Model", inst.Models, DecodeModel);
  if (!st) return Fail(st.error());
  return inst;
}

Result<Command> DecodeCommand(std::string_view bytes) {
  auto doc = ParseJson(bytes);
  if (!doc) return Fail(doc.error());
  Command c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return Fail(NotAnObject(*doc, "Command"));
  // Shares the decoder used for the commands inside tables and devices, so a command arriving
  // alone meets the same rules.
  if (auto st = DecodeCommandObject(*doc, c); !st) return Fail(st.error());
  return c;
}

GoValue ToGoValue(const Command& c) {
  GoValue::List ops;
  ops.reserve(c.Ops.size());
  for (const auto& op : c.Ops) ops.push_back(GoStruct({{"Value", op.Value}}));
  return GoStruct({{"Id", c.Id},
                   {"Name", c.Name},
                   {"Ops", GoValue(std::move(ops))},
                   {"Params", GoValue::FromJson(MaskSecrets(c.Params))}});
}

// Takes the model by value because it moves parts out of the devices. Example: table tags a, b, b
// and device tags c, c give c, c, a, b, with the device's own first.
Model mergeConfig(Model m) {
  if (m.Devices.empty()) return m;

  std::vector<Device> devices;
  devices.reserve(m.Devices.size());
  for (auto& d : m.Devices) {
    std::vector<sdk::Tag> tags;
    if (!d.Config.Tags.empty()) {
      tags.reserve(m.Config.Tags.size() + d.Config.Tags.size());
      std::set<std::string> ids;
      // Every device tag is kept, even two with one id; a table tag only fills in an id that is
      // not there yet, and of table tags sharing an id only the first.
      for (const auto& t : d.Config.Tags) {
        ids.insert(t.ID);
        tags.push_back(t);
      }
      for (const auto& t : m.Config.Tags) {
        if (ids.insert(t.ID).second) tags.push_back(t);
      }
    } else {
      // No id check happens here: table tags a, b, b reach the device as they are, repeats
      // included.
      tags = m.Config.Tags;
    }

    // A custom id of only spaces counts as unset. The fallback has to copy d.Id here, before the
    // move into merged empties it.
    std::string customId(TrimSpace(d.Config.Settings.CustomId));
    if (customId.empty()) customId = d.Id;

    // Starts from defaults, so a Device field that is not assigned below does not carry over from
    // d.
    Device merged;
    merged.Id = std::move(d.Id);
    merged.TableId = m.Id;
    merged.Config.Tags = std::move(tags);
    merged.Config.Commands = std::move(d.Config.Commands);
    merged.Config.Settings.CustomId = std::move(customId);
    devices.push_back(std::move(merged));
  }
  m.Devices = std::move(devices);
  return m;
}

}  // namespace tsd::driver
