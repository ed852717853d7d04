/*
 * Turns what a script returned into points in two steps: Decode reads the JSON into records, all
 * or nothing, and RecordsToPoints then takes them one by one, where a bad record is only logged
 * and skipped. A record passes through the device lookup, the test of its values and the match
 * against the device's tags, in that order, and the first test it fails ends its way. The small
 * helpers shape records, devices and fields for the log lines.
 */
#include "driver/parse_result.h"

#include <algorithm>

#include "common/gofmt.h"
#include "common/strings.h"
#include "driver/device_mgr.h"

namespace tsd::driver {

namespace {

// Every number becomes a double, so 5 and 5.0 give the same value. Lists, objects and null are
// passed on as JSON.
sdk::Value ToSdkValue(const Json& j) {
  if (j.is_number()) return sdk::Value(j.get<double>());
  if (j.is_string()) return sdk::Value(j.get<std::string>());
  if (j.is_boolean()) return sdk::Value(j.get<bool>());
  return sdk::Value(j);
}

GoValue ParseResultV(const ParseResult& r) {
  return GoStruct({{"Table", r.Table},
                   {"ID", r.ID},
                   {"CID", r.CID},
                   {"Time", r.Time},
                   {"Values", GoValue::FromJson(r.Values)}});
}

GoValue DeviceV(const Device& d) {
  return GoStruct({{"Id", d.Id}, {"TableId", d.TableId}, {"Name", d.Name}});
}

// Only a tag's id and name are shown. A value that cannot be encoded prints as empty text, so a
// log line cannot fail the report.
GoValue FieldsV(const std::vector<sdk::Field>& fields) {
  GoValue::List out;
  for (const auto& f : fields) {
    auto value = sdk::EncodeValue(f.Value);
    out.emplace_back(GoStruct({{"Tag", GoStruct({{"ID", f.Tag.ID}, {"Name", f.Tag.Name}})},
                               {"Value", value ? *value : std::string()}}));
  }
  return GoValue(std::move(out));
}

}  // namespace

// Bytes 1 and 255 give "[1 255]"; no bytes give "[]".
std::string FormatBytes(std::span<const uint8_t> data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

// With `owned`, j is the caller's to give away: the records' values are moved out of it (a copy of
// every record's values per packet otherwise), and only once the whole list has been read, so that
// a failure leaves j whole for the caller's message.
Result<std::vector<ParseResult>> Decode(const Json& j, bool owned) {
  if (j.is_null()) return std::vector<ParseResult>{};
  if (!j.is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type []ParseResult",
                            JsonKindName(j)));
  }
  std::vector<ParseResult> out;
  out.reserve(j.size());
  // Runs parallel to `out`: values[i] points into j at the values of record i, or is null when it
  // has none. The pointers hold because j is not changed before the second loop.
  std::vector<const Json*> values;
  values.reserve(j.size());
  for (const Json& e : j) {
    const Json* vals = nullptr;
    ParseResult r;
    // A null element still takes a place in the list, as a record of defaults; its empty id makes
    // RecordsToPoints skip it.
    if (!e.is_null()) {
      if (!e.is_object()) {
        return Fail(fmt::format("json: cannot unmarshal {} into Go value of type ParseResult",
                                JsonKindName(e)));
      }
      JsonObjectReader rd(e, "ParseResult");
      Status st = rd.ReadString("table", r.Table);
      if (st) st = rd.ReadString("id", r.ID);
      if (st) st = rd.ReadString("cid", r.CID);
      if (st) st = rd.ReadInt("time", r.Time);
      if (!st) return std::unexpected(st.error());
      if (const Json* v = rd.Find("values"); v && !v->is_null()) {
        if (!v->is_object()) return Fail(rd.TypeError("values", *v, "map[string]interface {}"));
        vals = v;
      }
    }
    out.push_back(std::move(r));
    values.push_back(vals);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    // A record without values keeps the empty object it was built with.
    if (!values[i]) continue;
    // Not const when owned: the caller handed over a document of its own.
    out[i].Values = owned ? std::move(const_cast<Json&>(*values[i])) : *values[i];
  }
  return out;
}

}  // namespace

Result<std::vector<ParseResult>> DecodeParseResults(const Json& j) { return Decode(j, false); }

Result<std::vector<ParseResult>> DecodeParseResults(Json&& j) { return Decode(j, true); }

Result<std::vector<sdk::Point>> RecordsToPoints(const std::vector<ParseResult>& records,
                                                DeviceMgr* mgr, std::string_view addr,
                                                const log::Logger& logger,
                                                const std::shared_ptr<TcpClient>& reporter) {
  std::vector<sdk::Point> points;
  points.reserve(records.size());
  for (const ParseResult& r : records) {
    std::string table(TrimSpace(r.Table));
    const std::string customId(TrimSpace(r.ID));
    if (customId.empty()) {
      logger.Warnf("数据处理: 客户端={}. 数据处理脚本返回结果中缺少 id 字段,  {}", addr,
                   PlusV(ParseResultV(r)));
      continue;
    }
    DevicePtr device;
    if (!r.Table.empty()) {
      device = mgr ? mgr->GetDeviceOfTable(table, customId) : nullptr;
      if (!device) {
        logger.Warnf("数据处理: 客户端={}. 未在设备表 '{}' 中找到设备 '{}'", addr, table, customId);
        continue;
      }
      if (logger.Enabled(log::Level::Debug)) {
        logger.Debugf("数据处理: 客户端={}. 在设备表 '{}' 中找到自定义标识为 '{}' 的设备, {}", addr,
                      table, customId, PlusV(DeviceV(*device)));
      }
    } else {
      // Without a table only a single hit counts: two devices sharing the custom identifier leave
      // the record without a clear owner, and it is skipped. A null registry reads as no hit.
      const auto found = mgr ? mgr->GetDeviceByCustomId(customId) : std::vector<DevicePtr>{};
      if (found.empty()) {
        logger.Warnf("数据处理: 客户端={}. 未找到自定义标识为 '{}' 的设备", addr, customId);
        continue;
      }
      if (found.size() > 1) {
        GoValue::List l;
        for (const auto& d : found) l.push_back(DeviceV(*d));
        logger.Warnf("数据处理: 客户端={}. 根据自定义标识 '{}' 找到多个设备, {}", addr, customId,
                     PlusV(GoValue(std::move(l))));
        continue;
      }
      device = found[0];
      // The record named no table, so the point and the later calls take the device's own.
      table = device->TableId;
      if (logger.Enabled(log::Level::Debug)) {
        logger.Debugf("数据处理: 客户端={}. 根据自定义标识 '{}' 找到对应设备, {}", addr, customId,
                      PlusV(DeviceV(*device)));
      }
    }
    if (!r.Values.is_object() || r.Values.empty()) {
      logger.Warnf("数据处理: 客户端={},. 数据脚本返回数据中的 values 字段内容为空, {}", addr,
                   PlusV(ParseResultV(r)));
      continue;
    }
    std::vector<sdk::Field> fields;
    fields.reserve(std::min(device->Config.Tags.size(), r.Values.size()));
    const bool debug = logger.Enabled(log::Level::Debug);
    // The device's tags drive the match, so fields come out in tag order, and keys of `values`
    // that no tag has are dropped without a message. A key must equal the tag id, letter case
    // included.
    for (const sdk::Tag& tag : device->Config.Tags) {
      const auto it = r.Values.find(tag.ID);
      if (it == r.Values.end()) {
        if (debug) {
          logger.Debugf(
              "数据处理: 设备表={},设备={},客户端={}. 数据处理脚本中未返回数据点 '{}' 的数据", table,
              device->Id, addr, tag.ID);
        }
        continue;
      }
      fields.push_back(sdk::Field{tag, ToSdkValue(*it)});
    }
    if (debug) {
      logger.Debugf("数据处理: 设备表={},设备={},客户端={}. 上报设备数据, {}", table, device->Id,
                    addr, PlusV(FieldsV(fields)));
    }
    if (fields.empty()) {
      logger.Warnf("数据处理: 设备表={},设备={},客户端={}. 未从 values 字段中解析出有效数据, {}",
                   table, device->Id, addr, PlusV(ParseResultV(r)));
      continue;
    }
    sdk::Point p;
    p.Table = table;
    p.ID = device->Id;
    p.CID = r.CID;
    p.Fields = std::move(fields);
    p.UnixTime = r.Time;
    p.FieldTypes = std::map<std::string, std::string>{};
    points.push_back(std::move(p));
    // The point is already in the list: a failure here costs only the note of the latest
    // connection, not the data.
    if (reporter && mgr) {
      if (auto st = mgr->ReportWithTable(reporter, table, customId); !st) {
        logger.Warnf(
            "数据处理: 设备表={},设备={},客户端={}. 更新设备最新上报数据的客户端信息失败, {}",
            table, device->Id, addr, st.error());
      }
    }
  }
  // An empty `records` ends here as well, so it too is returned as this failure.
  if (points.empty()) return Fail("数据脚本返回结果全部解析失败");
  return points;
}

}  // namespace tsd::driver
