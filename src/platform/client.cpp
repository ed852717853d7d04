/*
 * Builds a client for the platform's core and spm gRPC services and runs table queries, inserts
 * and updates through the core one. NewClient merges the etcd documents and the environment into
 * the settings store, fills gaps in the caller's Config from it, and links two ServiceClients with
 * one AuthClient. A table call goes through tableCall, where Conn yields a channel and Prepare
 * sets deadline, metadata and token. The AuthClient fetches that token through one of the same
 * ServiceClients, so its own request must go out without asking for a token. Connections are
 * opened on first use and the token is cached, each under its own lock.
 */
#include "platform/client.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <grpcpp/grpcpp.h>

#include "common/metric_families.h"
#include "common/strings.h"
#include "log/log.h"
#include "proto/api/core.grpc.pb.h"
#include "proto/api/spm.grpc.pb.h"

// POSIX provides this null-terminated array but leaves its declaration to the program.
extern char** environ;

namespace tsd::platform {

namespace {

std::string GrpcErrorText(const grpc::Status& st) {
  return RpcErrorText(int(st.error_code()), st.error_message());
}

// Keys lower-cased all the way down: the settings store does not tell letter cases apart, so two
// sources that differ only in case must meet at the same key.
Json LowerKeys(const Json& j) {
  // Only objects are walked: {"App":{"API":1}} becomes {"app":{"api":1}}, while an array is copied
  // with the keys of its elements as they are. Of two sibling keys that differ only in case, the
  // one visited later replaces the other.
  if (!j.is_object()) return j;
  Json out = Json::object();
  for (const auto& [k, v] : j.items()) out[ToLower(k)] = LowerKeys(v);
  return out;
}

// `over` wins wherever both hold a key; objects merge key by key.
void DeepMerge(Json& base, const Json& over) {
  // Anything but a pair of objects is replaced whole, arrays and nulls included. Merging
  // {"a":{"y":2}} into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}, but merging {"a":5} gives {"a":5}.
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (const auto& [k, v] : over.items()) {
    if (base.contains(k)) {
      DeepMerge(base[k], v);
    } else {
      base[k] = v;
    }
  }
}

// The dot must come after the last slash: "/cfg/app.JSON" gives "json", while "/cfg.d/app" gives
// an empty string.
std::string Extension(const std::string& key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return ToLower(key.substr(dot + 1));
}

// Merges the documents under the prefix in the order RangePrefix returns them, so a later key wins
// over an earlier one. A single key with another extension or a bad document fails the whole load;
// a prefix without keys gives an empty object.
ApiResult<Json> LoadConfigCentre(EtcdClient& etcd, const std::string& prefix) {
  auto kvs = etcd.RangePrefix(prefix);
  if (!kvs) return std::unexpected(NewMsg("加载配置中心错误, {}", kvs.error()));
  Json tree = Json::object();
  for (const auto& kv : kvs->first) {
    const std::string ext = Extension(kv.key);
    if (ext != "json") {
      return std::unexpected(
          NewMsg("加载配置中心错误, unsupported key: {} format: {}", kv.key, ext));
    }
    auto doc = ParseJson(kv.value);
    if (!doc) return std::unexpected(NewMsg("加载配置中心错误, {}", doc.error()));
    // DeepMerge would let a non-object replace everything merged so far, so it is refused here.
    if (!doc->is_object())
      return std::unexpected(NewMsg("配置解析错误, {} is not a JSON object", kv.key));
    DeepMerge(tree, LowerKeys(*doc));
  }
  return tree;
}

// Decides what FillFromSection treats as not set. Zero, false and the empty string count as empty
// just like null, so a caller cannot insist on them against a value in the section.
bool IsEmptyEntry(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == Json(0);
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

}  // namespace

// Turns "_App.API.Timeout=30" into {"App":{"API":{"Timeout":"30"}}}: one leading underscore is
// dropped, dots separate levels, and the value stays a string. Entries without "=", with an empty
// name or with an empty part, as in "A..B", are passed over.
Json EnvironmentTree(char** env) {
  Json tree = Json::object();
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name.starts_with("_")) name.remove_prefix(1);
    if (name.empty()) continue;
    auto parts = Split(name, ".");
    bool bad = false;
    for (const auto& p : parts) bad = bad || p.empty();
    if (bad) continue;
    Json node = Json(std::string(entry.substr(eq + 1)));
    // Built from the innermost part outwards: the value is wrapped in the last name first, then in
    // the one before it.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) node = Json{{*it, std::move(node)}};
    // Merging lets A.B and A.C share the object A. If both A and A.B are set, the later entry
    // replaces the earlier one.
    DeepMerge(tree, node);
  }
  return tree;
}

// Fills the empty fields of `cfg` from the section; what the caller has set stays. Only names that
// the Config's own JSON form holds are looked up, so other entries of the section have no effect.
// `cfg` is assigned at the very end, after the conversion back has succeeded.
ApiResult<void> FillFromSection(Config& cfg, const Json& section) {
  Json map;
  Json src = ConfigToJson(cfg);
  if (auto st = CopyByJson(&map, &src); !st)
    return std::unexpected(NewMsg("复制配置错误, {}", st.error()));
  if (!section.is_object()) return std::unexpected(NewMsg("合并配置错误, App.API is not a map"));
  for (auto& [name, value] : map.items()) {
    if (!IsEmptyEntry(value)) continue;
    if (const Json* v = JsonObjectReader::Find(section, name)) value = *v;
  }
  auto back = ConfigFromJson(map);
  if (!back) return std::unexpected(NewMsg("复制结构配置错误, {}", back.error()));
  // The TLS settings are carried over from the caller's Config, whatever came out of the JSON
  // round trip.
  back->Tls = std::move(cfg.Tls);
  cfg = std::move(*back);
  return {};
}

// ---- service clients --------------------------------------------------------------------------

ApiResult<std::shared_ptr<grpc::Channel>> ServiceClient::Conn() {
  {
    // The usual path: with the connection in place, callers share the read lock and do not wait
    // for each other.
    ReaderLock read(lock_);
    if (conn_) {
      auto ch = conn_->Pick();
      if (!ch) return std::unexpected(NewMsg("{}", ch.error()));
      return *ch;
    }
  }
  WriterLock write(lock_);
  // Checked again because another thread may have connected between the release of the read lock
  // and the grant of the write lock.
  if (!conn_) {
    log::Logger().Infof("{} grpc client cc, {}", name_, PlusV(config_.ToGoValue(false)));
    log::Logger().Infof("grpc create conn,serviceName: {} config: {}", name_,
                        PlusV(config_.ToGoValue(false)));
    // When the constructor throws, `conn_` stays empty, so the next call tries again.
    try {
      conn_ = std::make_unique<ServiceConn>(name_, *registry_, config_, transport_);
    } catch (const std::exception& e) {
      return std::unexpected(NewMsg("grpc.Dial error: {}", e.what()));
    }
  }
  auto ch = conn_->Pick();
  if (!ch) return std::unexpected(NewMsg("{}", ch.error()));
  return *ch;
}

ApiResult<void> ServiceClient::Prepare(grpc::ClientContext& ctx, const StringMap& metadata,
                                       bool token,
                                       std::optional<Context::Clock::time_point> callerDeadline) {
  // Every call is bounded by the client's Timeout, and sooner when the caller's own deadline says
  // so: a service that accepts a call and never answers costs the caller an error, not a thread.
  const uint64_t timeout = config_.Timeout ? config_.Timeout : 60;
  // The fallback of 60 is for a zero Timeout; NewClient passes a Config in which zero has already
  // become 120.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(timeout);
  if (callerDeadline) {
    // gRPC is given a system_clock time, so the caller's deadline is carried over as time left.
    // With a Timeout of 120 and 5 seconds left, the call ends after 5; a deadline already past
    // gives one in the past.
    const auto left = *callerDeadline - Context::Clock::now();
    deadline = std::min(deadline, std::chrono::system_clock::now() +
                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  ctx.set_deadline(deadline);
  // gRPC requires metadata keys in lower case.
  for (const auto& [k, v] : metadata) ctx.AddMetadata(ToLower(k), v);
  if (!token || !auth_) return {};
  // A non-empty authorization entry given by the caller takes the place of our token, and none is
  // fetched.
  if (auto it = metadata.find("authorization"); it != metadata.end() && !it->second.empty())
    return {};
  auto t = auth_->GetToken();
  if (!t) return std::unexpected(t.error());
  // The bare token: the services' gRPC side expects no "Bearer " prefix.
  ctx.AddMetadata("authorization", *t);
  return {};
}

// Waits until no thread is inside Conn. Closing twice does nothing more, and a later Conn opens a
// new connection.
void ServiceClient::Close() {
  WriterLock write(lock_);
  if (conn_) conn_->Close();
  conn_.reset();
}

// Wraps fetchToken so that each of its many error returns is counted in one place.
ApiResult<std::string> AuthClient::GetToken() {
  auto token = fetchToken();
  if (!token) metrics::Families().PlatformFailures(metrics::PlatformCall::kToken).Inc();
  return token;
}

// The lock is held during the request too: callers that arrive meanwhile wait and then find the
// new token instead of each asking for one.
ApiResult<std::string> AuthClient::fetchToken() {
  MutexLock lock(lock_);
  // ExpiresAt is in seconds since the epoch, and the token no longer counts at that very second:
  // with 1000, it is reused at 999 and fetched anew at 1000.
  if (hasToken_ && std::time(nullptr) < authToken_.ExpiresAt) return authToken_.AccessToken;

  ServiceClient* svc = nullptr;
  StringMap md;
  // The key's type picks the service: a tenant key asks spm, a project key asks core and names its
  // project in the metadata.
  if (cfg_.Type == KeyTypeTenant) {
    svc = spmClient_;
  } else if (cfg_.Type == KeyTypeProject) {
    svc = coreClient_;
    md["x-request-project"] = cfg_.ProjectId;
  } else {
    return std::unexpected(NewMsg("未知ak、sk类型"));
  }
  if (!svc) return std::unexpected(NewMsg("获取token客户端错误,{}", "客户端是空"));
  auto ch = svc->Conn();
  if (!ch) return std::unexpected(NewMsg("获取token客户端错误,{}", ch.error()));

  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response resp;
  // No token is requested for this call: Prepare would come back to GetToken while `lock_` is
  // held. Without a token Prepare has nothing that fails, so its result is dropped; the deadline
  // is still set.
  grpc::ClientContext ctx;
  (void)svc->Prepare(ctx, md, /*token=*/false);
  grpc::Status st;
  if (cfg_.Type == KeyTypeTenant) {
    st = spm::UserService::NewStub(*ch)->GetToken(&ctx, req, &resp);
  } else {
    st = core::AppService::NewStub(*ch)->GetToken(&ctx, req, &resp);
  }
  if (!st.ok()) return std::unexpected(NewMsg("请求token错误, {}", GrpcErrorText(st)));
  // The RPC can succeed while the service reports a failure in the body, so both are checked.
  if (!resp.status()) return std::unexpected(NewMsg("响应token不成功, {} {}", resp.info(), resp.detail()));

  // Read into a local first, so that an answer that cannot be decoded leaves the cached token as
  // it was.
  Token tok;
  auto doc = ParseJson(resp.result());
  if (!doc) return std::unexpected(NewMsg("解析 token 请求结果错误, {}", doc.error()));
  if (!doc->is_object())
    return std::unexpected(NewMsg("解析 token 请求结果错误, json: cannot unmarshal {} into Go value of type Token",
                                  JsonKindName(*doc)));
  JsonObjectReader r(*doc, "Token");
  if (auto s = r.ReadString("tokenType", tok.TokenType); !s)
    return std::unexpected(NewMsg("解析 token 请求结果错误, {}", s.error()));
  if (auto s = r.ReadInt("expiresAt", tok.ExpiresAt); !s)
    return std::unexpected(NewMsg("解析 token 请求结果错误, {}", s.error()));
  if (auto s = r.ReadString("accessToken", tok.AccessToken); !s)
    return std::unexpected(NewMsg("解析 token 请求结果错误, {}", s.error()));
  authToken_ = std::move(tok);
  hasToken_ = true;
  return authToken_.AccessToken;
}

// ---- construction -----------------------------------------------------------------------------

ApiResult<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
    std::shared_ptr<EtcdClient> etcd, Config cfg, SettingsStore& store) {
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = std::string(kDefaultEtcdConfig);
  if (!etcd) return std::unexpected(NewMsg("查询配置中心错误, {}", "etcd client is nil"));
  // Done before etcd is asked, so bad TLS settings fail without any network traffic. Both service
  // clients share the one transport.
  auto transport = GrpcTransport::New(cfg.Tls, "grpcClient.tls");
  if (!transport) return std::unexpected(NewMsg("{}", transport.error()));
  auto shared = std::make_shared<const GrpcTransport>(std::move(*transport));

  auto centre = LoadConfigCentre(*etcd, cfg.EtcdConfig);
  if (!centre) return std::unexpected(centre.error());
  Json merged = std::move(*centre);
  // The environment is merged second and so wins over the configuration centre. Both sides have
  // lower-cased keys by now; otherwise "App" and "app" would stand side by side.
  DeepMerge(merged, LowerKeys(EnvironmentTree(environ)));
  if (!merged.is_object()) return std::unexpected(NewMsg("配置解析错误, {}", "not a map"));
  if (auto st = store.MergeConfigMap(merged); !st)
    return std::unexpected(NewMsg("合并配置错误, {}", st.error()));

  // Read back from the store rather than from `merged`, so settings the store already held can
  // count as well. A missing or empty section leaves `cfg` as the caller gave it.
  const Json section = store.Get("App.API");
  if (section.is_object() && !section.empty()) {
    if (auto st = FillFromSection(cfg, section); !st) return std::unexpected(st.error());
  }
  // Must come after the section is applied: a default set earlier would look like the caller's
  // choice and hide the section's Timeout.
  if (cfg.Timeout == 0) cfg.Timeout = 120;

  std::shared_ptr<Client> c(new Client());
  c->cfg_ = cfg;
  c->etcd_ = etcd;
  c->registry_ = std::make_unique<Registry>(etcd, std::string(kRegistryNamespace));
  // The two sides need each other: the service clients take the AuthClient's pointer when built,
  // and SetServices then gives it theirs. These are plain pointers to objects the Client owns.
  c->AuthClient_ = std::make_unique<AuthClient>(cfg);
  c->SpmClient =
      std::make_unique<ServiceClient>("spm", c->registry_.get(), cfg, c->AuthClient_.get(), shared);
  c->CoreClient = std::make_unique<ServiceClient>("core", c->registry_.get(), cfg,
                                                  c->AuthClient_.get(), shared);
  c->AuthClient_->SetServices(c->SpmClient.get(), c->CoreClient.get());

  // The cleanup function holds a weak reference so that keeping it does not keep the client alive;
  // once the client is gone, calling it does nothing.
  std::weak_ptr<Client> weak = c;
  auto clean = [weak] {
    if (auto client = weak.lock()) client->Close();
  };
  return std::pair{std::move(c), std::function<void()>(clean)};
}

// The cleanup function may have closed the client before; the second Close finds no connections
// and does nothing.
Client::~Client() { Close(); }

void Client::Close() {
  if (SpmClient) SpmClient->Close();
  if (CoreClient) CoreClient->Close();
}

// ---- table data -------------------------------------------------------------------------------

namespace {

// The failure of a response whose status is false: the info text as message, and a cause that
// reads "响应不成功, <detail>".
ResponseError Unsuccessful(const api::Response* resp) {
  ResponseError e;
  e.Message = resp ? resp->info() : std::string();
  e.ERR = std::make_shared<const Error>(fmt::format("响应不成功, {}", resp ? resp->detail() : ""));
  return e;
}

// Returns the error text, or nullopt when the document fits. A JSON null fits every shape, and a
// list may hold nulls between its objects.
std::optional<std::string> CheckShape(const Json& doc, ResultShape shape) {
  switch (shape) {
    case ResultShape::Any:
      return std::nullopt;
    case ResultShape::Object:
      if (doc.is_object() || doc.is_null()) return std::nullopt;
      return fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                         JsonKindName(doc));
    case ResultShape::ObjectList:
      if (doc.is_null()) return std::nullopt;
      if (!doc.is_array())
        return fmt::format("json: cannot unmarshal {} into Go value of type []map[string]interface {{}}",
                           JsonKindName(doc));
      for (const auto& e : doc) {
        if (!e.is_object() && !e.is_null())
          return fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                             JsonKindName(e));
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Decodes result bytes into the holder; the holder is left as it was when decoding fails.
std::optional<std::string> DecodeResult(const std::string& bytes, Json* holder, ResultShape shape) {
  auto doc = ParseJson(bytes);
  if (!doc) return doc.error().Text();
  if (auto bad = CheckShape(*doc, shape)) return bad;
  // Moved only after parsing and the shape check have passed. Without a holder the bytes are still
  // checked.
  if (holder) *holder = std::move(*doc);
  return std::nullopt;
}

StringMap ProjectMetadata(const std::string& projectId) {
  return {{"x-request-project", projectId.empty() ? std::string("default") : projectId}};
}

}  // namespace

// The path the three table-data calls share once their arguments are checked: the core service's
// channel, the call under the project's metadata, and the reading of the answer. `decode` is
// false when empty result bytes are a valid answer (a query that found nothing).
template <typename Req, typename Call>
ApiResult<int64_t> Client::tableCall(const Context& ctx, const std::string& projectId,
                                     const Req& req, Call call, Json* result, ResultShape shape,
                                     TableCallKind kind) {
  auto ch = CoreClient->Conn();
  if (!ch) return std::unexpected(NewMsg("获取客户端错误,{}", ch.error()));
  // A caller that has already given up makes no call.
  if (auto err = ctx.Err()) return std::unexpected(NewMsg("请求错误, {}", err->Text()));
  // A ClientContext serves a single RPC, so each call makes its own. Prepare applies the caller's
  // deadline to it and may first fetch a token.
  grpc::ClientContext gctx;
  if (auto st = CoreClient->Prepare(gctx, ProjectMetadata(projectId), true, ctx.Deadline()); !st)
    return std::unexpected(NewMsg("请求错误, {}", st.error()));
  api::Response resp;
  auto stub = core::TableDataService::NewStub(*ch);
  auto st = call(*stub, &gctx, req, &resp);
  if (!st.ok()) return std::unexpected(NewMsg("请求错误, {}", GrpcErrorText(st)));
  if (!resp.status()) return std::unexpected(Unsuccessful(&resp));
  const bool query = kind == TableCallKind::Query;
  // A query that found nothing may answer with no bytes at all; a created or updated row must
  // come back.
  if (query && resp.result().empty()) return resp.count();
  if (auto bad = DecodeResult(resp.result(), result, shape)) {
    auto e = NewMsg("解析请求结果错误, {}", *bad);
    // A query whose rows cannot be decoded still hands the service's count to the caller, inside
    // the error.
    if (query) e.Data = resp.count();
    return std::unexpected(std::move(e));
  }
  return resp.count();
}

ApiResult<int64_t> Client::QueryTableData(const Context& ctx, const std::string& projectId,
                                          const std::string& table, const Json* query,
                                          Json* result, ResultShape shape) {
  // Refused before any request is made, and not counted as a platform failure; the counter below
  // covers what goes wrong in tableCall.
  if (table.empty()) return std::unexpected(NewMsg("表为空"));
  core::QueryDataRequest req;
  req.set_table(table);
  // No query is sent as the JSON text "null", not as an empty string.
  req.set_query(query ? ToJson(*query) : std::string("null"));
  auto r = tableCall(
      ctx, projectId, req,
      [](auto& stub, auto* c, const auto& r, auto* resp) { return stub.Query(c, r, resp); },
      result, shape, TableCallKind::Query);
  if (!r) metrics::Families().PlatformFailures(metrics::PlatformCall::kQuery).Inc();
  return r;
}

ApiResult<void> Client::CreateTableData(const Context& ctx, const std::string& projectId,
                                        const std::string& table, const Json* row, Json* result,
                                        ResultShape shape) {
  if (table.empty()) return std::unexpected(NewMsg("表为空"));
  // A JSON null is refused like a missing row, while an empty object passes and is sent.
  if (!row || row->is_null()) return std::unexpected(NewMsg("插入数据为空"));
  core::CreateDataRequest req;
  req.set_table(table);
  req.set_data(ToJson(*row));
  auto r = tableCall(
      ctx, projectId, req,
      [](auto& stub, auto* c, const auto& q, auto* resp) { return stub.Create(c, q, resp); },
      result, shape, TableCallKind::Write);
  // The count that tableCall returns is dropped; the caller gets the created row through `result`.
  if (!r) metrics::Families().PlatformFailures(metrics::PlatformCall::kCreate).Inc();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

ApiResult<void> Client::UpdateTableData(const Context& ctx, const std::string& projectId,
                                        const std::string& table, const std::string& id,
                                        const Json* data, Json* result, ResultShape shape) {
  // The checks run in the order table, data, id, so a call that lacks several of them reports the
  // first.
  if (table.empty()) return std::unexpected(NewMsg("表为空"));
  if (!data || data->is_null()) return std::unexpected(NewMsg("更新数据为空"));
  if (id.empty()) return std::unexpected(NewMsg("id为空"));
  core::UpdateDataRequest req;
  req.set_table(table);
  req.set_id(id);
  req.set_data(ToJson(*data));
  auto r = tableCall(
      ctx, projectId, req,
      [](auto& stub, auto* c, const auto& q, auto* resp) { return stub.Update(c, q, resp); },
      result, shape, TableCallKind::Write);
  if (!r) metrics::Families().PlatformFailures(metrics::PlatformCall::kUpdate).Inc();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tsd::platform
