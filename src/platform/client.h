// The platform API client: settings completed from the configuration centre, services found in
// the registry, a token on every call, and the work-table calls the driver makes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "platform/config.h"
#include "platform/errors.h"
#include "platform/etcd_client.h"
#include "platform/grpc_tls.h"
#include "platform/registry.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace tsd::platform {

// The process-wide settings store the configuration centre is merged into.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Merges a nested map into the store; its values take the place of the file's.
  virtual Status MergeConfigMap(const Json& tree) = 0;
  // The effective value of a key (a subtree for a section), or null.
  virtual Json Get(std::string_view key) const = 0;
};

class AuthClient;

// One platform service: its channel opens at first use under `lock`.
class ServiceClient {
 public:
  ServiceClient(std::string name, const Registry* registry, Config cfg, AuthClient* auth,
                std::shared_ptr<const GrpcTransport> transport = nullptr)
      : name_(std::move(name)),
        registry_(registry),
        config_(std::move(cfg)),
        auth_(auth),
        transport_(std::move(transport)) {}
  const std::string& Name() const { return name_; }

  // The channel for the next call, opening the service's connection when needed.
  ApiResult<std::shared_ptr<grpc::Channel>> Conn() EXCLUDES(lock_);
  // Deadline (the client's Timeout, or the caller's deadline when that comes first), the given
  // metadata and (unless `token` is false) the access token.
  ApiResult<void> Prepare(grpc::ClientContext& ctx, const StringMap& metadata, bool token,
                          std::optional<Context::Clock::time_point> callerDeadline = std::nullopt);
  void Close() EXCLUDES(lock_);

 private:
  const std::string name_;
  const Registry* registry_;
  const Config config_;
  AuthClient* auth_;
  const std::shared_ptr<const GrpcTransport> transport_;
  SharedMutex lock_;
  std::unique_ptr<ServiceConn> conn_ GUARDED_BY(lock_);
};

// Token as the token services answer it.
struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds from which the token is no longer used
  std::string AccessToken;
};

class AuthClient {
 public:
  explicit AuthClient(Config cfg) : cfg_(std::move(cfg)) {}
  void SetServices(ServiceClient* spm, ServiceClient* core) {
    spmClient_ = spm;
    coreClient_ = core;
  }
  // The cached access token, fetched when there is none or it has expired. One fetch at a time:
  // concurrent callers wait for it and share its token.
  ApiResult<std::string> GetToken() EXCLUDES(lock_);

 private:
  ApiResult<std::string> fetchToken() EXCLUDES(lock_);

  Mutex lock_;
  bool hasToken_ GUARDED_BY(lock_) = false;
  Token authToken_ GUARDED_BY(lock_);
  const Config cfg_;
  ServiceClient* spmClient_ = nullptr;
  ServiceClient* coreClient_ = nullptr;
};

// How the result bytes of a call must look to be accepted by the caller's holder.
enum class ResultShape { Any, Object, ObjectList };

class Client {
 public:
  ~Client();
  const Config& GetConfig() const { return cfg_; }

  // The table-data calls. Each is bounded by the client's Timeout and by `ctx`'s deadline when it
  // has one.
  // Rows of `table` matching `query`; the result (when the platform sent one) goes to `result`.
  ApiResult<int64_t> QueryTableData(const Context& ctx, const std::string& projectId,
                                    const std::string& table, const Json* query, Json* result,
                                    ResultShape shape = ResultShape::Any);
  ApiResult<void> CreateTableData(const Context& ctx, const std::string& projectId,
                                  const std::string& table, const Json* row, Json* result,
                                  ResultShape shape = ResultShape::Any);
  ApiResult<void> UpdateTableData(const Context& ctx, const std::string& projectId,
                                  const std::string& table, const std::string& id,
                                  const Json* data, Json* result,
                                  ResultShape shape = ResultShape::Any);

  AuthClient& Auth() { return *AuthClient_; }
  ServiceClient& Core() { return *CoreClient; }
  // Closes every service's channel; safe to call more than once.
  void Close();

 private:
  friend ApiResult<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
      std::shared_ptr<EtcdClient>, Config, SettingsStore&);
  Client() = default;

  enum class TableCallKind { Query, Write };
  template <typename Req, typename Call>
  ApiResult<int64_t> tableCall(const Context& ctx, const std::string& projectId, const Req& req,
                               Call call, Json* result, ResultShape shape, TableCallKind kind);

  Config cfg_;
  std::shared_ptr<EtcdClient> etcd_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<AuthClient> AuthClient_;
  // The services the driver reaches; the others of the platform are built the same way when
  // something needs them.
  std::unique_ptr<ServiceClient> SpmClient;
  std::unique_ptr<ServiceClient> CoreClient;
};

// Builds the client: completes `cfg` from the configuration centre and the environment (merged into
// `store`) and from the store's "App.API" section. Returns the client and its clean-up function.
// TLS settings that cannot be used (`cfg.Tls`: a missing file, a key that does not decrypt) fail
// it before etcd is read.
ApiResult<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
    std::shared_ptr<EtcdClient> etcd, Config cfg, SettingsStore& store);

// The environment as a nested map: one leading "_" dropped from each name, the name split at "."
// into keys, values as text.
Json EnvironmentTree(char** env);
// Fills the empty entries of `cfg` from `section` (keys matched without regard to case).
ApiResult<void> FillFromSection(Config& cfg, const Json& section);

}  // namespace tsd::platform
