// The device registry of one start: the merged devices of every table, found by platform device
// identifier or by custom identifier, and which connection serves which device.
//
// A connection becomes a device's route in two ways: a script registers the device's custom
// identifier on it (explicit registration), or it reports data for the device (latest connection).
// An explicit registration wins. Both are forgotten when the connection ends (ClearClient).
//
// Locks are always taken in the order: DeviceMgr lock, a table's lock, that table's latestLock.
// The fixed maps of a table are built once and read without locks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "driver/instance_config.h"

namespace tsd::driver {

class TcpClient;
// The registry never uses a connection, it only compares and hands it out again.
using ClientPtr = std::shared_ptr<TcpClient>;
// A device of the registry; keeps its table's record alive.
using DevicePtr = std::shared_ptr<const Device>;

class tableDevices {
 public:
  // Builds the fixed maps; logs each custom identifier that several devices share (the first
  // listed keeps it, the others are unreachable).
  static std::shared_ptr<tableDevices> newTableDevices(const Context& ctx, std::string tableId,
                                                       std::vector<Device> devices);

  const std::string& tableId() const { return tableId_; }
  const std::vector<Device>& devices() const { return devices_; }

  // Fixed maps: no lock needed.
  std::optional<std::string> customIdOf(std::string_view deviceId) const;
  const Device* deviceOf(std::string_view customId) const;

  Status Register(const ClientPtr& client, const std::vector<std::string>& customIds);
  Status UnRegister(const std::vector<std::string>& customIds);
  ClientPtr GetClientByDeviceId(std::string_view deviceId) const;
  ClientPtr GetClientByCustomId(std::string_view customId) const;
  Status ClearClient(const ClientPtr& client);
  Status Report(const ClientPtr& client, const std::vector<std::string>& customIds);

  size_t clientEntries() const;

 private:
  tableDevices() = default;

  mutable SharedMutex lock_ ACQUIRED_BEFORE(latestLock_);
  mutable SharedMutex latestLock_;
  std::string tableId_;
  std::vector<Device> devices_;
  std::unordered_map<std::string, std::string> deviceId2CustomId_;
  std::unordered_map<std::string, const Device*> customId2Devices_;
  std::unordered_map<std::string, ClientPtr> customId2Clients_ GUARDED_BY(lock_);
  std::map<const TcpClient*, std::set<std::string>> client2CustomIds_ GUARDED_BY(lock_);
  std::unordered_map<std::string, ClientPtr> customIdLatestClient_ GUARDED_BY(latestLock_);
};

class DeviceMgr {
 public:
  void AddTable(const Context& ctx, const std::string& tableId, std::vector<Device> devices);

  Status Register(const ClientPtr& client, const std::vector<std::string>& customIds);
  Status UnRegister(const std::vector<std::string>& customIds);
  std::optional<std::string> GetCustomIdByTableAndDeviceId(std::string_view tableId,
                                                           std::string_view deviceId) const;
  // One device per table that knows the custom identifier, tables in no particular order.
  std::vector<DevicePtr> GetDeviceByCustomId(std::string_view customId) const;
  DevicePtr GetDeviceOfTable(std::string_view tableId, std::string_view customId) const;
  ClientPtr GetClientByTableAndDeviceId(std::string_view tableId,
                                        std::string_view deviceId) const;
  Status ClearClient(const ClientPtr& client);
  Status ReportWithTable(const ClientPtr& client, std::string_view tableId,
                         std::string_view customId);

  // Lookups across all tables.
  std::vector<DevicePtr> GetDevicesOfTable(std::string_view tableId) const;
  std::vector<std::string> GetCustomIdsByDeviceId(std::string_view deviceId) const;
  std::vector<ClientPtr> GetClientsByDeviceId(std::string_view deviceId) const;
  std::vector<ClientPtr> GetClientsByCustomId(std::string_view customId) const;
  Status Report(const ClientPtr& client, const std::vector<std::string>& customIds);
  // Entries of all tables that name a connection (registrations and latest reports): what churn
  // must not make grow.
  size_t clientEntries() const;

 private:
  std::shared_ptr<tableDevices> table(std::string_view tableId) const REQUIRES_SHARED(lock_);

  mutable SharedMutex lock_;
  mutable SharedMutex latestLock_;  // kept with the record; the tables lock their own maps
  std::map<std::string, std::shared_ptr<tableDevices>, std::less<>> tables_ GUARDED_BY(lock_);
};

std::shared_ptr<DeviceMgr> NewDeviceMgr();

}  // namespace tsd::driver
