/*
 * Keeps track of which connection serves which device, table by table. Each table holds a fixed
 * index of its devices, built once, and two changing records: explicit registrations, and the
 * connection that last reported for an identifier, used when nothing is registered. DeviceMgr
 * spreads calls over its tables and guards the table map; each table guards its own records. Locks
 * are taken in one order, manager, then the table's lock_, then latestLock_, and new code must
 * keep to it. The records hold connections by shared pointer, so ClearClient has to run when a
 * connection ends to let it go.
 */
#include "driver/device_mgr.h"

#include "common/gofmt.h"
#include "common/strings.h"
#include "log/log.h"

namespace tsd::driver {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// The index stores pointers into devices_, so the list must be in its final place before the loop
// and must not grow or move afterwards. The first device with a custom identifier wins: if d1 and
// d2 both use "A", "A" leads to d1, and d2 is logged and cannot be looked up by either identifier,
// though devices() still lists it.
std::shared_ptr<tableDevices> tableDevices::newTableDevices(const Context& ctx, std::string tableId,
                                                            std::vector<Device> devices) {
  const auto logger = log::WithContext(log::NewTableContext(ctx, tableId));
  std::shared_ptr<tableDevices> t(new tableDevices());
  t->tableId_ = std::move(tableId);
  t->devices_ = std::move(devices);
  // Ordered so that the lines come out the same way every time.
  std::map<std::string, GoValue::List> duplicates;
  for (const Device& d : t->devices_) {
    const std::string& customId = d.Config.Settings.CustomId;
    if (t->customId2Devices_.contains(customId)) {
      duplicates[customId].emplace_back(d.Id);
      continue;
    }
    t->customId2Devices_.emplace(customId, &d);
    t->deviceId2CustomId_.emplace(d.Id, customId);
  }
  for (const auto& [customId, ids] : duplicates) {
    logger.Errorf("工作表 '{}' 中存在多个设备的自定义标识相同, {}={}", t->tableId_, customId,
                  PlusV(GoValue(ids)));
  }
  return t;
}

// Reads only the index made at construction, which is why it and deviceOf take no lock.
std::optional<std::string> tableDevices::customIdOf(std::string_view deviceId) const {
  const auto it = deviceId2CustomId_.find(std::string(deviceId));
  if (it == deviceId2CustomId_.end()) return std::nullopt;
  return it->second;
}

const Device* tableDevices::deviceOf(std::string_view customId) const {
  const auto it = customId2Devices_.find(std::string(customId));
  return it == customId2Devices_.end() ? nullptr : it->second;
}

// Keeps two maps as mirrors: an identifier is in a client's set exactly when customId2Clients_
// names that client for it. Identifiers are handled in order, so those before a blank one stay
// registered when the call fails.
Status tableDevices::Register(const ClientPtr& client, const std::vector<std::string>& customIds) {
  if (!client) return Fail("客户端连接为 nil");
  if (customIds.empty()) return Fail("设备列表为空");
  WriterLock lock(lock_);
  auto& own = client2CustomIds_[client.get()];
  for (const auto& raw : customIds) {
    std::string id = Trimmed(raw);
    if (id.empty()) {
      // The lookup above created an entry for the client; if nothing has been added to it, it is
      // removed again so that no empty set stays behind.
      if (own.empty()) client2CustomIds_.erase(client.get());
      return Fail("设备编号和自定义标识不能同时为空");
    }
    auto& holder = customId2Clients_[id];
    // The connection that held the identifier before no longer serves it: take it out of that
    // connection's list too, or its end would remove the new registration.
    if (holder && holder.get() != client.get()) {
      const auto prev = client2CustomIds_.find(holder.get());
      if (prev != client2CustomIds_.end()) {
        prev->second.erase(id);
        if (prev->second.empty()) client2CustomIds_.erase(prev);
      }
    }
    holder = client;
    own.insert(std::move(id));
  }
  return Ok();
}

// Unknown identifiers are skipped, so repeating a call does no harm. The record of latest
// reporters is left alone: a lookup may still find the connection that last reported for the
// identifier.
Status tableDevices::UnRegister(const std::vector<std::string>& customIds) {
  if (customIds.empty()) return Fail("设备编号或自定义标识列表为空");
  WriterLock lock(lock_);
  for (const auto& raw : customIds) {
    const std::string id = Trimmed(raw);
    if (id.empty()) return Fail("设备编号和自定义标识不能为空");
    const auto it = customId2Clients_.find(id);
    if (it == customId2Clients_.end()) continue;
    const auto set = client2CustomIds_.find(it->second.get());
    if (set != client2CustomIds_.end()) {
      set->second.erase(id);
      if (set->second.empty()) client2CustomIds_.erase(set);
    }
    customId2Clients_.erase(it);
  }
  return Ok();
}

ClientPtr tableDevices::GetClientByDeviceId(std::string_view deviceId) const {
  const auto customId = customIdOf(deviceId);
  if (!customId) return nullptr;
  return GetClientByCustomId(*customId);
}

// A registration goes before the latest reporter, which is consulted only when no connection is
// registered. Null means that neither record knows the identifier.
ClientPtr tableDevices::GetClientByCustomId(std::string_view customId) const {
  const std::string id(customId);
  ReaderLock lock(lock_);
  if (const auto it = customId2Clients_.find(id); it != customId2Clients_.end()) return it->second;
  ReaderLock latest(latestLock_);
  const auto it = customIdLatestClient_.find(id);
  return it == customIdLatestClient_.end() ? nullptr : it->second;
}

Status tableDevices::ClearClient(const ClientPtr& client) {
  if (!client) return Fail("客户端连接为 nil");
  WriterLock lock(lock_);
  if (const auto set = client2CustomIds_.find(client.get()); set != client2CustomIds_.end()) {
    for (const auto& id : set->second) {
      const auto it = customId2Clients_.find(id);
      // Removes an identifier only while it still belongs to this client, so another connection's
      // registration survives.
      if (it != customId2Clients_.end() && it->second.get() == client.get()) {
        customId2Clients_.erase(it);
      }
    }
    client2CustomIds_.erase(set);
  }
  WriterLock latest(latestLock_);
  // This record has no reverse map by client, hence the scan over all entries.
  std::erase_if(customIdLatestClient_,
                [&](const auto& entry) { return entry.second.get() == client.get(); });
  return Ok();
}

// Counts both directions, so that leftovers in either show up. One client registered for two
// identifiers counts 2 + (1 + 2) = 5, plus one for each latest-reporter entry; with no client
// recorded the count is 0.
size_t tableDevices::clientEntries() const {
  ReaderLock lock(lock_);
  ReaderLock latest(latestLock_);
  size_t n = customId2Clients_.size() + customIdLatestClient_.size();
  for (const auto& [client, ids] : client2CustomIds_) n += 1 + ids.size();
  return n;
}

// Notes the sender without touching registrations. Identifiers that this table does not know are
// ignored, which lets DeviceMgr::Report pass the same list to each table.
Status tableDevices::Report(const ClientPtr& client, const std::vector<std::string>& customIds) {
  if (!client) return Fail("客户端连接为 nil");
  if (customIds.empty()) return Ok();
  WriterLock latest(latestLock_);
  for (const auto& id : customIds) {
    if (customId2Devices_.contains(id)) customIdLatestClient_[id] = client;
  }
  return Ok();
}

std::shared_ptr<DeviceMgr> NewDeviceMgr() { return std::make_shared<DeviceMgr>(); }

// The caller must hold lock_. The returned pointer keeps the table alive even if AddTable replaces
// it later.
std::shared_ptr<tableDevices> DeviceMgr::table(std::string_view tableId) const {
  const auto it = tables_.find(tableId);
  return it == tables_.end() ? nullptr : it->second;
}

// The index is built before the lock is taken, so lookups wait only for the swap. Adding a table
// again replaces it whole: the new one starts without registrations or reporters.
void DeviceMgr::AddTable(const Context& ctx, const std::string& tableId,
                         std::vector<Device> devices) {
  auto t = tableDevices::newTableDevices(ctx, tableId, std::move(devices));
  WriterLock lock(lock_);
  tables_[tableId] = std::move(t);
}

Status DeviceMgr::Register(const ClientPtr& client, const std::vector<std::string>& customIds) {
  if (!client) return Fail("客户端连接为 nil");
  if (customIds.empty()) return Fail("设备列表为空");
  // The map itself is not changed; the writer lock keeps other manager calls from seeing the list
  // half registered.
  WriterLock lock(lock_);
  for (const auto& raw : customIds) {
    const std::string id = Trimmed(raw);
    if (id.empty()) return Fail("设备编号和自定义标识不能为空");
    for (const auto& [tableId, t] : tables_) {
      // An identifier is registered in each table that has a device for it. One that no table
      // knows is passed over, and the call still succeeds.
      if (!t->deviceOf(id)) continue;
      if (auto st = t->Register(client, {id}); !st) return st;
    }
  }
  return Ok();
}

Status DeviceMgr::UnRegister(const std::vector<std::string>& customIds) {
  if (customIds.empty()) return Fail("设备编号或自定义标识列表为空");
  WriterLock lock(lock_);
  for (const auto& raw : customIds) {
    const std::string id = Trimmed(raw);
    if (id.empty()) return Fail("设备编号和自定义标识不能为空");
    for (const auto& [tableId, t] : tables_) {
      if (auto st = t->UnRegister({id}); !st) return st;
    }
  }
  return Ok();
}

std::optional<std::string> DeviceMgr::GetCustomIdByTableAndDeviceId(
    std::string_view tableId, std::string_view deviceId) const {
  tableId = TrimSpace(tableId);
  deviceId = TrimSpace(deviceId);
  if (tableId.empty() || deviceId.empty()) return std::nullopt;
  ReaderLock lock(lock_);
  const auto t = table(tableId);
  if (!t) return std::nullopt;
  return t->customIdOf(deviceId);
}

// Each result shares ownership of its table while pointing at the device inside it, so it stays
// valid after the lock is released and even after the table is replaced.
std::vector<DevicePtr> DeviceMgr::GetDeviceByCustomId(std::string_view customId) const {
  std::vector<DevicePtr> out;
  ReaderLock lock(lock_);
  for (const auto& [tableId, t] : tables_) {
    if (const Device* d = t->deviceOf(customId)) out.emplace_back(t, d);
  }
  return out;
}

DevicePtr DeviceMgr::GetDeviceOfTable(std::string_view tableId, std::string_view customId) const {
  ReaderLock lock(lock_);
  const auto t = table(tableId);
  if (!t) return nullptr;
  const Device* d = t->deviceOf(customId);
  return d ? DevicePtr(t, d) : nullptr;
}

ClientPtr DeviceMgr::GetClientByTableAndDeviceId(std::string_view tableId,
                                                 std::string_view deviceId) const {
  tableId = TrimSpace(tableId);
  deviceId = TrimSpace(deviceId);
  if (tableId.empty() || deviceId.empty()) return nullptr;
  ReaderLock lock(lock_);
  const auto t = table(tableId);
  if (!t) return nullptr;
  return t->GetClientByDeviceId(deviceId);
}

Status DeviceMgr::ClearClient(const ClientPtr& client) {
  if (!client) return Fail("客户端连接为 nil");
  WriterLock lock(lock_);
  // The status can be dropped: a null client is the one error the table reports, and that was
  // ruled out above.
  for (const auto& [tableId, t] : tables_) (void)t->ClearClient(client);
  return Ok();
}

// Stricter than Report: blank identifiers and an unknown table are errors. An unknown device in a
// known table is still ignored by the table and gives success.
Status DeviceMgr::ReportWithTable(const ClientPtr& client, std::string_view tableId,
                                  std::string_view customId) {
  if (!client) return Fail("客户端连接为 nil");
  tableId = TrimSpace(tableId);
  customId = TrimSpace(customId);
  if (tableId.empty() || customId.empty()) {
    return Fail(fmt::format("工作表标识[{}]或自定义标识[{}]为空", tableId, customId));
  }
  ReaderLock lock(lock_);
  const auto t = table(tableId);
  if (!t) return Fail(fmt::format("未找到工作表[{}]的信息", tableId));
  return t->Report(client, {std::string(customId)});
}

std::vector<DevicePtr> DeviceMgr::GetDevicesOfTable(std::string_view tableId) const {
  std::vector<DevicePtr> out;
  ReaderLock lock(lock_);
  const auto t = table(tableId);
  if (!t) return out;
  for (const Device& d : t->devices()) out.emplace_back(t, &d);
  return out;
}

std::vector<std::string> DeviceMgr::GetCustomIdsByDeviceId(std::string_view deviceId) const {
  std::vector<std::string> out;
  ReaderLock lock(lock_);
  for (const auto& [tableId, t] : tables_) {
    if (auto id = t->customIdOf(deviceId)) out.push_back(std::move(*id));
  }
  return out;
}

// One entry per table that finds a connection, so the same connection can appear more than once.
std::vector<ClientPtr> DeviceMgr::GetClientsByDeviceId(std::string_view deviceId) const {
  std::vector<ClientPtr> out;
  ReaderLock lock(lock_);
  for (const auto& [tableId, t] : tables_) {
    if (auto c = t->GetClientByDeviceId(deviceId)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<ClientPtr> DeviceMgr::GetClientsByCustomId(std::string_view customId) const {
  std::vector<ClientPtr> out;
  ReaderLock lock(lock_);
  for (const auto& [tableId, t] : tables_) {
    if (auto c = t->GetClientByCustomId(customId)) out.push_back(std::move(c));
  }
  return out;
}

// A reader lock is enough, as the table map stays as it is and each table locks its own record.
Status DeviceMgr::Report(const ClientPtr& client, const std::vector<std::string>& customIds) {
  if (!client) return Fail("客户端连接为 nil");
  ReaderLock lock(lock_);
  for (const auto& [tableId, t] : tables_) {
    if (auto st = t->Report(client, customIds); !st) return st;
  }
  return Ok();
}

size_t DeviceMgr::clientEntries() const {
  ReaderLock lock(lock_);
  size_t n = 0;
  for (const auto& [id, t] : tables_) n += t->clientEntries();
  return n;
}

}  // namespace tsd::driver
