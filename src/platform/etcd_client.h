// A small etcd v3 client: range reads and watches of a key prefix, with authentication, keep-alive
// and endpoint refresh, over the etcd gRPC API.
//
// The client keeps one channel to one endpoint at a time. A call that finds the endpoint
// unavailable moves on to the next one; with AutoSyncInterval set, a background thread replaces the
// endpoint list with the client URLs of the cluster's members.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/thread_annotations.h"
#include "common/tls.h"
#include "platform/grpc_tls.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace tsd::platform {

// Connection settings of the etcd client.
struct EtcdConfig {
  std::vector<std::string> Endpoints;
  Duration AutoSyncInterval{0};
  Duration DialTimeout{0};
  Duration DialKeepAliveTime{0};
  Duration DialKeepAliveTimeout{0};
  int64_t MaxCallSendMsgSize = 0;
  int64_t MaxCallRecvMsgSize = 0;
  std::string Username;
  std::string Password;
  bool RejectOldCluster = false;
  bool PermitWithoutStream = false;
  // Off by default; when on, endpoints without a scheme and https:// ones speak TLS.
  TlsConfig Tls;

  // The record with its field names; the password and the key passphrase are masked.
  GoValue ToGoValue() const;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
};

struct WatchEvent {
  enum class Type { Put, Delete } type = Type::Put;
  KeyValue kv;
};

// Cancels a running Watch from another thread.
class WatchHandle {
 public:
  void Cancel() EXCLUDES(mu_);
  bool Cancelled() const { return cancelled_; }

 private:
  friend class EtcdClient;
  // Makes `ctx` the call that Cancel ends; false when the handle is cancelled already.
  bool Attach(grpc::ClientContext* ctx) EXCLUDES(mu_);
  void Detach() EXCLUDES(mu_);

  Mutex mu_;
  grpc::ClientContext* ctx_ GUARDED_BY(mu_) = nullptr;
  std::atomic<bool> cancelled_{false};
};

class EtcdClient {
 public:
  // Connects (waiting up to DialTimeout when one is set), authenticates when a user name is
  // configured and checks the cluster version when asked to. No endpoints is an error, and so are
  // TLS settings that cannot be used (a missing file, a key that does not decrypt).
  static Result<std::shared_ptr<EtcdClient>> New(EtcdConfig cfg);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Every key that begins with `prefix`, in key order, and the store revision of the read.
  Result<std::pair<std::vector<KeyValue>, int64_t>> RangePrefix(const std::string& prefix);

  // Follows changes under `prefix` from `start_revision` (0: from now), calling `on_events` for each
  // batch, until the handle is cancelled (returns Ok) or the stream breaks (returns its error).
  Status WatchPrefix(const std::string& prefix, int64_t start_revision,
                     const std::function<void(const std::vector<WatchEvent>&)>& on_events,
                     WatchHandle& handle);

  // The endpoints currently in use.
  std::vector<std::string> Endpoints() const EXCLUDES(mu_);
  // Stops the endpoint refresh; calls after Close fail.
  void Close() EXCLUDES(stop_mu_);

 private:
  EtcdClient(EtcdConfig cfg, GrpcTransport transport);
  Status Connect();
  Status Authenticate() EXCLUDES(mu_);
  Status CheckVersion();
  Status SyncEndpoints() EXCLUDES(mu_);
  std::shared_ptr<grpc::Channel> Channel() EXCLUDES(mu_);
  std::shared_ptr<grpc::Channel> NextChannel(const std::shared_ptr<grpc::Channel>& failed)
      EXCLUDES(mu_);
  void PrepareContext(grpc::ClientContext& ctx) const EXCLUDES(mu_);
  void AddToken(grpc::ClientContext& ctx) const EXCLUDES(mu_);
  // The error of a failed call; when the endpoint in use could not be reached, with what a TLS
  // handshake of our own finds wrong there.
  Error CallError(const grpc::Status& st) const EXCLUDES(mu_);
  std::string CurrentEndpoint() const EXCLUDES(mu_);
  void SyncLoop() EXCLUDES(stop_mu_);

  const EtcdConfig cfg_;
  const GrpcTransport transport_;
  mutable Mutex mu_;
  std::vector<std::string> endpoints_ GUARDED_BY(mu_);
  size_t current_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<grpc::Channel> channel_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);

  Mutex stop_mu_;
  CondVar stop_cv_;
  bool closed_ GUARDED_BY(stop_mu_) = false;
  std::thread sync_thread_;
};

// The exclusive upper bound of a prefix range ("\0" for the empty prefix: every key).
std::string PrefixRangeEnd(const std::string& prefix);

}  // namespace tsd::platform
