// The service registry reader: instances of the platform's services as published in etcd under
// "<namespace>/<service>/...", kept current with a watch, and the channels to them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "platform/config.h"
#include "platform/etcd_client.h"
#include "platform/grpc_tls.h"

namespace grpc {
class Channel;
}

namespace tsd::platform {

struct Instance {
  std::string id;
  std::string name;
  std::string version;
  StringMap metadata;
  std::vector<std::string> endpoints;  // URLs, e.g. "grpc://10.0.0.5:9000"

  // host:port of the first endpoint with `scheme`, or empty.
  std::string Endpoint(std::string_view scheme) const;
};

// An instance passes an empty filter; otherwise it needs metadata of its own, every entry of which
// the filter holds with the same value (filter entries the instance lacks do not matter).
bool InstancePasses(const StringMap& filter, const StringMap& metadata);

// Reads one registry record; records that are not JSON objects are refused.
Result<Instance> ParseInstance(std::string_view json);

// Follows the instances of one service.
class ServiceWatcher {
 public:
  ServiceWatcher(std::shared_ptr<EtcdClient> etcd, std::string prefix);
  ~ServiceWatcher();
  // The instances known now.
  std::vector<Instance> Instances() const EXCLUDES(mu_);
  // Reads the registry once now (also done at start and after every change).
  Status Refresh() EXCLUDES(mu_);
  void Stop() EXCLUDES(stop_mu_);

 private:
  // Keeps the list current; `listed` says whether the list was read successfully just before.
  void Run(bool listed) EXCLUDES(mu_, stop_mu_);
  // Waits out the pause before the next try; true when the watcher was stopped meanwhile.
  bool Pause() EXCLUDES(stop_mu_);

  std::shared_ptr<EtcdClient> etcd_;
  const std::string prefix_;
  mutable Mutex mu_;
  std::vector<Instance> instances_ GUARDED_BY(mu_);
  int64_t revision_ GUARDED_BY(mu_) = 0;
  WatchHandle handle_;
  Mutex stop_mu_;
  CondVar stop_cv_;
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  std::thread thread_;
};

class Registry {
 public:
  Registry(std::shared_ptr<EtcdClient> etcd, std::string ns)
      : etcd_(std::move(etcd)), ns_(std::move(ns)) {}
  // Starts following `service`.
  std::unique_ptr<ServiceWatcher> Watch(const std::string& service) const;

 private:
  std::shared_ptr<EtcdClient> etcd_;
  std::string ns_;
};

// The channel of one service: calls are spread round robin over the instances that pass the
// service's filter, each instance address with one gRPC channel of its own, secured by
// `transport`.
class ServiceConn {
 public:
  ServiceConn(std::string service, const Registry& registry, const Config& cfg,
              std::shared_ptr<const GrpcTransport> transport);
  ~ServiceConn();
  // The channel for the next call, or an error when no instance passes.
  Result<std::shared_ptr<grpc::Channel>> Pick() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

 private:
  const std::string service_;
  const StringMap filter_;
  const int limit_bytes_;
  const bool debug_;
  const std::shared_ptr<const GrpcTransport> transport_;
  std::unique_ptr<ServiceWatcher> watcher_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_ GUARDED_BY(mu_);
  std::atomic<uint64_t> next_{0};
};

}  // namespace tsd::platform
