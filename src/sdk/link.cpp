#include "sdk/link.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <type_traits>

#include "common/gofmt.h"
#include "common/metric_families.h"
#include "common/secrets.h"
#include "common/strings.h"
#include "log/log.h"
#include "platform/grpc_tls.h"
#include "proto/driver.grpc.pb.h"
#include "sdk/app.h"

namespace tsd::sdk {

namespace pb = ::driver;

// ---- Replies and decoding -------------------------------------------------------------------

std::string EncodeGrpcResult(const GrpcResult& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("code").Int(r.Code);
  w.Key("error").String(r.Error);
  w.Key("result").Value(r.Result);
  w.EndObject();
  return out;
}

GrpcResult ToGrpcResult(const Result<Json>& r) {
  if (r) return GrpcResult{200, "", *r};
  return GrpcResult{400, r.error().Text(), nullptr};
}

std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Config& cfg) {
  return {{"serviceid", HexEncode(cfg.ServiceID)},
          {"projectid", HexEncode(cfg.Project)},
          {"driverid", HexEncode(cfg.Driver.ID)},
          {"drivername", HexEncode(cfg.Driver.Name)}};
}

namespace {

Error StatusError(const grpc::Status& st) {
  return Error(RpcErrorText(st.error_code(), st.error_message()));
}

// A record's JSON that is neither an object nor null cannot be decoded into it.
Error NotAnObject(const Json& v, std::string_view type) {
  return Error("json: cannot unmarshal " + JsonKindName(v) + " into Go value of type " +
               std::string(type));
}

// Reads the list under `key` element by element; a null list or element leaves things empty.
template <typename T, typename Fn>
Status ReadRecords(const JsonObjectReader& r, std::string_view key, std::string_view field,
                   std::vector<T>& out, Fn decode) {
  const Json* v = r.Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(r.TypeError(key, *v, field));
  std::vector<T> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    T item{};
    if (!e.is_null()) {
      if (!e.is_object()) return Fail(r.TypeError(key, e, field));
      if (auto st = decode(e, item); !st) return st;
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return Ok();
}

}  // namespace

Result<Instance> DecodeInstance(std::string_view config) {
  auto doc = ParseJson(config);
  if (!doc) return Fail(doc.error());
  Instance inst;
  if (doc->is_null()) return inst;
  if (!doc->is_object()) return Fail(NotAnObject(*doc, "Instance"));
  JsonObjectReader r(*doc, "Instance");
  if (const Json* d = r.Find("debug"); d && !d->is_null()) {
    bool debug = false;
    if (auto st = r.ReadBool("debug", debug); !st) return Fail(st.error());
    inst.Debug = debug;
  }
  if (auto st = r.ReadString("groupId", inst.GroupId); !st) return Fail(st.error());
  auto st = ReadRecords(r, "tables", "[]InstanceTable", inst.Tables,
                        [](const Json& t, InstanceTable& table) -> Status {
                          JsonObjectReader tr(t, "InstanceTable");
                          if (auto s = tr.ReadString("id", table.Id); !s) return s;
                          return ReadRecords(tr, "devices", "[]InstanceDevice", table.Devices,
                                             [](const Json& d, InstanceDevice& dev) {
                                               return JsonObjectReader(d, "InstanceDevice")
                                                   .ReadString("id", dev.Id);
                                             });
                        });
  if (!st) return Fail(st.error());
  return inst;
}

Result<std::map<std::string, std::vector<std::string>>> DecodeProxyHeaders(
    std::string_view headers) {
  auto doc = ParseJson(headers);
  if (!doc) return Fail(doc.error());
  std::map<std::string, std::vector<std::string>> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail(NotAnObject(*doc, "map[string][]string"));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::vector<std::string> values;
    if (!it->is_null()) {
      if (!it->is_array()) return Fail(NotAnObject(*it, "[]string"));
      for (const Json& v : *it) {
        if (!v.is_string()) return Fail(NotAnObject(v, "string"));
        values.push_back(v.get<std::string>());
      }
    }
    out[it.key()] = std::move(values);
  }
  return out;
}

// ---- Table caches ---------------------------------------------------------------------------

void LinkTableCache::Replace(const std::vector<InstanceTable>& tables) {
  auto next = std::make_shared<Snapshot>();
  for (const auto& t : tables) {
    for (const auto& d : t.Devices) {
      next->all[d.Id].insert(t.Id);
      next->latest[d.Id] = t.Id;
    }
  }
  MutexLock lock(mu_);
  snapshot_ = std::move(next);
}

std::shared_ptr<const LinkTableCache::Snapshot> LinkTableCache::Current() const {
  MutexLock lock(mu_);
  return snapshot_;
}

std::optional<std::string> LinkTableCache::TableOf(std::string_view device) const {
  auto s = Current();
  if (auto it = s->latest.find(device); it != s->latest.end()) return it->second;
  return std::nullopt;
}

size_t LinkTableCache::TableCount(std::string_view device) const {
  auto s = Current();
  auto it = s->all.find(device);
  return it == s->all.end() ? 0 : it->second.size();
}

std::set<std::string> LinkTableCache::TablesOf(std::string_view device) const {
  auto s = Current();
  auto it = s->all.find(device);
  return it == s->all.end() ? std::set<std::string>{} : it->second;
}

// ---- Connection -----------------------------------------------------------------------------

// One cycle's connection. Closing it cancels every stream opened on it, which is what ends the
// cycle's stream loops; a stream cannot be opened on a closed connection.
struct Client::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::DriverService::Stub> stub;
  platform::GrpcTransport transport;
  std::string target;  // host:port

  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::set<grpc::ClientContext*> streams GUARDED_BY(mu);

  bool Register(grpc::ClientContext* c) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (closed) return false;
    streams.insert(c);
    return true;
  }
  void Unregister(grpc::ClientContext* c) EXCLUDES(mu) {
    MutexLock lock(mu);
    streams.erase(c);
  }
  void Close() EXCLUDES(mu) {
    MutexLock lock(mu);
    closed = true;
    for (auto* c : streams) c->TryCancel();
  }
  bool Closed() EXCLUDES(mu) {
    MutexLock lock(mu);
    return closed;
  }
};

// One stream of the table: its log texts and the function that serves it.
struct Client::StreamDef {
  std::string_view prefix;        // first word of the stream's log lines
  std::string_view module;        // log module of the stream and its requests
  std::string_view replyFailure;  // logged when a reply cannot be sent
  StreamEnd (Client::*serve)(const StreamDef&, const Context&);
};

// What one request asks of the driver, whatever stream it came on.
struct Client::Request {
  std::string table;   // log context values, for the streams whose requests name them
  std::string device;
  std::function<std::string()> line;  // the debug line of its arrival
  std::function<GrpcResult(const Context&, Driver&, App&)> call;
};

namespace {

constexpr std::string_view kModuleLink = "运行驱动";
constexpr std::string_view kModuleHealth = "健康检查";

// A stream shared by its receiving loop and the request tasks that answer on it. Replies are
// sent one at a time; once the stream is closed, sends fail instead of touching a finished call.
template <typename W, typename R>
struct Stream {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw;  // read by the loop only, written under mu
  Mutex mu;
  bool closed GUARDED_BY(mu) = false;

  Status Send(const W& msg) EXCLUDES(mu) {
    MutexLock lock(mu);
    // A finished stream answers every send the way a closed stream does.
    if (closed || !rw->Write(msg)) return Fail("EOF");
    return Ok();
  }
};

std::chrono::system_clock::time_point SystemDeadline(Context::Clock::time_point d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d -
                                                                         Context::Clock::now());
}

// The unary calls carry the caller's deadline, or `fallback` from now when it has none; a context
// that has already ended makes no call.
Status PrepareUnary(const Context& ctx, Duration fallback, grpc::ClientContext& c) {
  if (auto err = ctx.Err()) return Fail(*err);
  c.set_deadline(SystemDeadline(ctx.Deadline().value_or(Context::Clock::now() + fallback)));
  return Ok();
}

// Success, or the driver manager's refusal with its text (which may be empty).
Status ReadResponse(const grpc::Status& st, const pb::Response& resp) {
  if (!st.ok()) return Fail(StatusError(st));
  if (!resp.status()) return Fail(resp.info());
  return Ok();
}

GrpcResult Refusal(const Error& e) { return GrpcResult{400, e.Text(), nullptr}; }

// ---- The seven streams ----
// Each describes its messages: how the stream is opened, where the reply's JSON goes, and what a
// request asks of the driver. Everything else is the same for all of them (serveStream).

struct SchemaStream {
  using Reply = pb::SchemaResult;
  using Incoming = pb::SchemaRequest;
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); }
  static void Fill(Reply& out, const std::string& msg) { out.set_message(msg); }
  static Client::Request Parts(const Client::StreamDef&, const std::shared_ptr<const Incoming>&) {
    return {{}, {}, [] { return std::string("schema: 接收到查询请求"); },
            [](const Context& c, Driver& d, App& a) -> GrpcResult {
              auto r = d.Schema(c, a);
              if (!r) return Refusal(r.error());
              return GrpcResult{200, "", Json(*r)};
            }};
  }
};

struct StartStream {
  using Reply = pb::StartResult;
  using Incoming = pb::StartRequest;
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.StartStream(c); }
  static void Fill(Reply& out, const std::string& msg) { out.set_message(msg); }
  static Client::Request Parts(const Client::StreamDef&, const std::shared_ptr<const Incoming>& r) {
    return {{}, {}, [] { return std::string("start: 接收到开始请求"); },
            [r](const Context& c, Driver& d, App& a) -> GrpcResult {
              auto st = d.Start(c, a, r->config());
              if (!st) return Refusal(st.error());
              return GrpcResult{200, "", nullptr};
            }};
  }
};

// Run and write-tag requests share their messages; only the driver operation differs.
template <bool kWriteTag>
struct RunStreamOf {
  using Reply = pb::RunResult;
  using Incoming = pb::RunRequest;
  static constexpr metrics::CommandKind kCommand =
      kWriteTag ? metrics::CommandKind::kWriteTag : metrics::CommandKind::kRun;
  static uint64_t Commands(const Incoming&) { return 1; }
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) {
    if constexpr (kWriteTag) {
      return s.WriteTagStream(c);
    } else {
      return s.RunStream(c);
    }
  }
  static void Fill(Reply& out, const std::string& msg) { out.set_message(msg); }
  static Client::Request Parts(const Client::StreamDef& def,
                               const std::shared_ptr<const Incoming>& r) {
    return {r->tableid(), r->id(),
            [r, prefix = def.prefix] {
              // Commands and other request data may carry passwords: logged masked.
              return fmt::format("{}: 设备表={},设备={},指令={}", prefix, r->tableid(), r->id(),
                                 MaskSecretsInJsonText(r->command()));
            },
            [r](const Context& c, Driver& d, App& a) {
              Command cmd{r->tableid(), r->id(), r->serialno(), r->command()};
              return ToGrpcResult(kWriteTag ? d.WriteTag(c, a, cmd) : d.Run(c, a, cmd));
            }};
  }
};
using RunStream = RunStreamOf<false>;
using WriteTagStream = RunStreamOf<true>;

struct BatchRunStream {
  using Reply = pb::BatchRunResult;
  using Incoming = pb::BatchRunRequest;
  static constexpr metrics::CommandKind kCommand = metrics::CommandKind::kBatchRun;
  // One command per device, like the runs it turns into.
  static uint64_t Commands(const Incoming& r) { return uint64_t(r.id_size()); }
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) {
    return s.BatchRunStream(c);
  }
  static void Fill(Reply& out, const std::string& msg) { out.set_message(msg); }
  static Client::Request Parts(const Client::StreamDef&, const std::shared_ptr<const Incoming>& r) {
    return {r->tableid(), {},
            [r] {
              GoValue::List list(r->id().begin(), r->id().end());
              return fmt::format("批量执行指令: 设备表={},设备={},指令={}", r->tableid(),
                                 PlusV(GoValue(std::move(list))),
                                 MaskSecretsInJsonText(r->command()));
            },
            [r](const Context& c, Driver& d, App& a) {
              BatchCommand cmd{r->tableid(), {r->id().begin(), r->id().end()}, r->serialno(),
                               r->command()};
              return ToGrpcResult(d.BatchRun(c, a, cmd));
            }};
  }
};

struct DebugStream {
  using Reply = pb::Debug;
  using Incoming = pb::Debug;
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); }
  static void Fill(Reply& out, const std::string& msg) { out.set_data(msg); }
  static Client::Request Parts(const Client::StreamDef&, const std::shared_ptr<const Incoming>& r) {
    return {{}, {}, [r] { return fmt::format("调试: 请求数据={}", MaskSecretsInJsonText(r->data())); },
            [r](const Context& c, Driver& d, App& a) {
              return ToGrpcResult(d.Debug(c, a, r->data()));
            }};
  }
};

struct HttpProxyStream {
  using Reply = pb::HttpProxyResult;
  using Incoming = pb::HttpProxyRequest;
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) {
    return s.HttpProxyStream(c);
  }
  static void Fill(Reply& out, const std::string& msg) { out.set_data(msg); }
  static Client::Request Parts(const Client::StreamDef&, const std::shared_ptr<const Incoming>& r) {
    return {{}, {},
            [r] {
              return fmt::format("httpProxy: type={},header={},请求数据={}", r->type(),
                                 MaskSecretsInJsonText(r->headers()),
                                 MaskSecretsInJsonText(r->data()));
            },
            [r](const Context& c, Driver& d, App& a) -> GrpcResult {
              std::map<std::string, std::vector<std::string>> headers;
              if (!r->headers().empty()) {
                auto h = DecodeProxyHeaders(r->headers());
                if (!h) return GrpcResult{400, "httpProxy流错误:" + h.error().Text(), nullptr};
                headers = std::move(*h);
              }
              return ToGrpcResult(d.HttpProxy(c, a, r->type(), headers, r->data()));
            }};
  }
};

}  // namespace

const std::vector<Client::StreamDef>& Client::Streams() {
  static const std::vector<StreamDef> kStreams = {
      {"schema", "Schema", "schema: 配置返回到驱动管理错误", &Client::serveStream<SchemaStream>},
      {"start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误",
       &Client::serveStream<StartStream>},
      {"执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误",
       &Client::serveStream<RunStream>},
      {"写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误",
       &Client::serveStream<WriteTagStream>},
      {"批量执行指令", "批量执行指令", "批量执行指令: 批量执行指令结果返回到驱动管理错误",
       &Client::serveStream<BatchRunStream>},
      {"调试", "调试", "调试: 调试结果返回到驱动管理错误", &Client::serveStream<DebugStream>},
      {"httpProxy", "Http代理", "httpProxy: 请求结果返回到驱动管理错误",
       &Client::serveStream<HttpProxyStream>},
  };
  return kStreams;
}

// ---- Client ---------------------------------------------------------------------------------

Client::Client(Config& cfg, std::shared_ptr<LinkTableCache> tables, Readiness* readiness)
    : cfg_(cfg),
      tables_(tables ? std::move(tables) : std::make_shared<LinkTableCache>()),
      readiness_(readiness ? readiness : &ProcessReadiness()) {}

Client::~Client() {
  Stop();
  if (loop_.joinable()) loop_.join();
  // Every accepted request still gets its answer (or its reply-failure line) before the pools go.
  requests_.reset();
  starts_.reset();
}

size_t Client::QueuedRequests() const {
  return (requests_ ? requests_->Queued() : 0) + (starts_ ? starts_->Queued() : 0);
}

Context Client::withGroup(const Context& ctx) const {
  auto group = cfg_.GroupID();
  return group.empty() ? ctx : log::NewGroupContext(ctx, std::move(group));
}

void Client::Start(App& app, Driver& driver) {
  app_ = &app;
  driver_ = &driver;
  streamCount_.store(0);
  {
    const Context start =
        withGroup(log::NewModuleContext(Context::Background(), std::string(kModuleLink)));
    for (const auto& w : cfg_.DriverGrpc.Tls.StartWarnings("driverGrpc"))
      log::WarnContext(start, "{}", w);
  }
  requests_ = std::make_unique<RequestPool>(size_t(std::max<int64_t>(cfg_.DriverGrpc.Workers, 1)));
  starts_ = std::make_unique<RequestPool>(1);
  auto [runCtx, cancel] =
      withGroup(log::NewModuleContext(Context::Background(), std::string(kModuleLink))).WithCancel();
  {
    MutexLock lock(clean_mu_);
    clean_ = cancel;
  }
  loop_ = std::jthread([this, runCtx = runCtx] { loop(runCtx); });
}

void Client::Stop() {
  Context::CancelFunc clean;
  {
    MutexLock lock(clean_mu_);
    clean = clean_;
  }
  if (!clean) return;
  log::InfoContext(withGroup(log::NewModuleContext(Context::Background(), std::string(kModuleLink))),
                   "停止驱动管理连接");
  clean();
  close();
}

void Client::loop(Context runCtx) {
  while (!runCtx.Done()) {
    if (auto st = run(runCtx); !st) log::ErrorContext(runCtx, "{}", st.error().Text());
    runCtx.WaitFor(cfg_.DriverGrpc.WaitTime);
  }
}

Status Client::run(const Context& runCtx) {
  if (auto st = connDriver(); !st) return st;
  if (connectedOnce_) metrics::Families().link_reconnects.Inc();
  connectedOnce_ = true;
  auto [cycle, cancel] = runCtx.WithCancel();
  {
    std::vector<std::jthread> loops;
    loops.reserve(Streams().size());
    for (const auto& def : Streams()) {
      loops.emplace_back([this, &def, cycle = cycle] { streamLoop(def, cycle); });
    }
    healthCheck(cycle);
    cancel();
    close();
    // The loops see the cancelled cycle once their streams have ended with the connection.
  }
  return Ok();
}

Status Client::connDriver() {
  WriterLock lock(lock_);
  const auto& g = cfg_.DriverGrpc;
  std::vector<GoValue::Field> shown{
      {"Host", g.Host},
      {"Port", g.Port},
      {"Health", GoStruct({{"RequestTime", g.Health.RequestTime}, {"Retry", g.Health.Retry}})},
      {"WaitTime", g.WaitTime},
      {"Timeout", g.Timeout},
      {"Limit", g.Limit}};
  if (g.Tls.Enable) shown.push_back({"Tls", g.Tls.ToGoValue()});
  log::InfoContext(
      withGroup(log::NewModuleContext(Context::Background(), std::string(kModuleLink))),
      "连接driver: 配置={}", PlusV(GoStruct(std::move(shown))));
  // The files are read at every dial, so that a renewed certificate is taken up at the next
  // connection without a restart.
  auto transport = platform::GrpcTransport::New(g.Tls, "driverGrpc.tls");
  if (!transport) return FailWrap("grpc.Dial error", transport.error());
  grpc::ChannelArguments args;
  const int limit = int(std::clamp<int64_t>(g.LimitBytes(), 0, INT_MAX));
  args.SetMaxReceiveMessageSize(limit);
  args.SetMaxSendMessageSize(limit);
  // Every cycle gets a connection of its own: a cycle ends because the old one is unusable.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Reconnect at the link's own pace rather than backing off for minutes while the driver
  // manager restarts: the first and the longest pause are both WaitTime. The "minimum
  // reconnect backoff" is left alone on purpose: gRPC takes it as the time limit of one
  // connection attempt, so setting it to WaitTime failed every handshake slower than WaitTime
  // (a loaded machine, a slow network) and the cycle's first checks and streams with it.
  const int backoff = int(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(g.WaitTime).count(), 100, 120000));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, backoff);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
  transport->Apply(args);
  const std::string target = fmt::format("{}:{}", g.Host, g.Port);
  auto channel = grpc::CreateCustomChannel(target, transport->Credentials(), args);
  if (!channel) return FailWrap("grpc.Dial error", Error("cannot create channel to " + target));
  auto conn = std::make_shared<Conn>();
  conn->stub = pb::DriverService::NewStub(channel);
  conn->channel = std::move(channel);
  conn->transport = std::move(*transport);
  conn->target = target;
  conn_ = std::move(conn);
  return Ok();
}

void Client::close() {
  WriterLock lock(lock_);
  // Closing a channel cannot fail here; ending its streams is what closing means.
  if (conn_) conn_->Close();
}

std::shared_ptr<Client::Conn> Client::conn() const {
  ReaderLock lock(lock_);
  return conn_;
}

void Client::streamsChanged(int32_t delta) {
  metrics::Families().link_streams_open.Inc(delta);
  MutexLock lock(ready_mu_);
  readiness_->SetLinkStreamsOpen(streamCount_.load() >= int32_t(Streams().size()));
}

void Client::streamLoop(const StreamDef& def, const Context& cycle) {
  auto streamCtx = [&] {
    return log::NewModuleContext(withGroup(Context::Background()), std::string(def.module));
  };
  while (!cycle.Done()) {
    const Context sctx = streamCtx();
    log::InfoContext(sctx, "{}: 启动stream", def.prefix);
    const StreamEnd end = (this->*def.serve)(def, sctx);
    // A stream our own stop (or the end of its cycle) cancelled has not failed; the reason a
    // cycle ended was logged by the health check already.
    if (end.cancelledByUs) {
      log::InfoContext(log::NewErrorContext(sctx, &end.error), "{}: stream创建错误", def.prefix);
    } else {
      log::ErrorContext(log::NewErrorContext(sctx, &end.error), "{}: stream创建错误", def.prefix);
    }
    cycle.WaitFor(cfg_.DriverGrpc.WaitTime);
  }
  log::InfoContext(streamCtx(), "{}: 通过上下文关闭stream检查", def.prefix);
}

template <typename T>
Client::StreamEnd Client::serveStream(const StreamDef& def, const Context& sctx) {
  using W = typename T::Reply;
  using R = typename T::Incoming;
  const Error closing("grpc: the client connection is closing");
  auto c = conn();
  if (!c) return {closing};
  auto stream = std::make_shared<Stream<W, R>>();
  stream->ctx = std::make_unique<grpc::ClientContext>();
  for (auto& [k, v] : IdentityMetadata(cfg_)) stream->ctx->AddMetadata(k, v);
  if (!c->Register(stream->ctx.get())) return {closing, true};
  stream->rw = T::Open(*c->stub, stream->ctx.get());
  log::InfoContext(sctx, "{}: stream连接成功", def.prefix);
  streamCount_.fetch_add(1);
  streamsChanged(1);
  [[maybe_unused]] metrics::Counter* commands = nullptr;
  if constexpr (requires { T::kCommand; }) commands = &metrics::Families().CommandsReceived(T::kCommand);

  R in;
  while (stream->rw->Read(&in)) {
    // Whatever goes wrong with one request must not end the receiving of the others.
    try {
      if constexpr (requires { T::kCommand; }) commands->Inc(T::Commands(in));
      auto req = std::make_shared<const R>(std::move(in));
      Sender send = [stream, req](const std::string& msg) {
        W out;
        out.set_request(req->request());
        T::Fill(out, msg);
        return stream->Send(out);
      };
      constexpr bool kStart = std::is_same_v<R, pb::StartRequest>;
      bool admitted = true;
      if constexpr (kStart) admitted = admitStart(def, req->config(), send);
      if (admitted) submit(def, kStart, T::Parts(def, req), std::move(send));
    } catch (...) {
      log::ErrorContext(sctx, "{}: 处理请求异常, {}", def.prefix,
                        DescribeException(std::current_exception()));
    }
    in = R();
  }

  streamCount_.fetch_sub(1);
  streamsChanged(-1);
  grpc::Status st;
  {
    MutexLock lock(stream->mu);
    stream->closed = true;
    const bool closedSend = stream->rw->WritesDone();
    st = stream->rw->Finish();
    // A broken or cancelled call cannot close its sending side, and that says nothing new; only
    // a stream the driver manager ended cleanly should have been closable.
    if (!closedSend && st.ok()) {
      Error err("EOF");
      log::ErrorContext(log::NewErrorContext(sctx, &err), "{}: stream关闭错误", def.prefix);
    }
  }
  c->Unregister(stream->ctx.get());
  // A stream the driver manager ended on purpose reads as the end of input.
  if (st.ok()) return {Error("EOF")};
  return {StatusError(st), st.error_code() == grpc::StatusCode::CANCELLED && c->Closed()};
}

bool Client::admitStart(const StreamDef& def, const std::string& config, const Sender& send) {
  // These steps run here, in arrival order, so that back-to-back start requests leave the caches
  // and the group of the later one.
  const Context base = withGroup(log::NewModuleContext(Context::Background(), std::string(def.module)));
  log::DebugContext(base, "start: 接收到开始请求");
  auto inst = DecodeInstance(config);
  if (!inst) {
    if (auto st = send(EncodeGrpcResult(Refusal(inst.error()))); !st) {
      log::ErrorContext(log::NewErrorContext(base, &st.error()),
                        "start: 解析配置的错误返回到驱动管理错误");
    }
    return false;
  }
  if (inst->Debug) log::SetLevel(*inst->Debug ? 5 : 4);
  if (!inst->GroupId.empty()) cfg_.SetGroupID(inst->GroupId);
  tables_->Replace(inst->Tables);
  return true;
}

void Client::submit(const StreamDef& def, bool start, Request req, Sender send) {
  // The request's context: the stream's module, the request's table and device, and the group
  // known at arrival. Its deadline counts from arrival, so time spent queued is part of it.
  Context values = Context::Background();
  if (!req.table.empty()) values = log::NewTableContext(values, req.table);
  if (!req.device.empty()) values = log::NewTableDataContext(values, req.device);
  values = withGroup(log::NewModuleContext(values, std::string(def.module)));
  auto [ctx, release] = values.WithTimeout(cfg_.DriverGrpc.Timeout);

  struct Job {
    Request req;
    Sender send;
    Context ctx;
    Context::CancelFunc release;
  };
  auto job = std::make_shared<Job>(Job{std::move(req), std::move(send), ctx, release});
  RequestPool& pool = start ? *starts_ : *requests_;
  pool.Submit(
      ctx,
      [this, &def, job] {
        handle(def, job->ctx, job->req, job->send);
        job->release();
      },
      [this, &def, job] {
        // The driver manager gave up on it by now; running it late could only surprise.
        const Error err = job->ctx.Err().value_or(Error("context deadline exceeded"));
        log::ErrorContext(log::NewErrorContext(job->ctx, &err), "{}: 请求等待处理超时, 未执行",
                          def.prefix);
        reply(def, job->ctx, Refusal(err), job->send);
        job->release();
      });
}

void Client::handle(const StreamDef& def, const Context& ctx, const Request& req,
                    const Sender& send) {
  GrpcResult result;
  try {
    if (log::IsLevelEnabled(5)) log::DebugContext(ctx, "{}", req.line());
    result = req.call(ctx, *driver_, *app_);
  } catch (...) {
    const std::string what = DescribeException(std::current_exception());
    log::ErrorContext(ctx, "{}: 处理请求异常, {}", def.prefix, what);
    result = GrpcResult{400, what, nullptr};
  }
  reply(def, ctx, result, send);
}

void Client::reply(const StreamDef& def, const Context& ctx, const GrpcResult& result,
                   const Sender& send) {
  if (auto st = send(EncodeGrpcResult(result)); !st) {
    log::ErrorContext(log::NewErrorContext(ctx, &st.error()), "{}", def.replyFailure);
  }
}
void Client::healthCheck(const Context& cycle) {
  auto checkCtx = [&] {
    return log::NewModuleContext(withGroup(Context::Background()), std::string(kModuleHealth));
  };
  log::InfoContext(checkCtx(), "健康检查: 启动");
  const auto& g = cfg_.DriverGrpc;
  const auto streamCheckEvery = g.WaitTime * g.Health.Retry;
  auto nextStreamCheck = Context::Clock::now() + streamCheckEvery;
  bool explained = false;

  while (!cycle.Done()) {
    const Context hctx = checkCtx();
    log::DebugContext(hctx, "健康检查: 开始");
    bool healthy = false;
    for (int64_t attempt = 1; attempt <= g.Health.Retry + 1; ++attempt) {
      grpc::Status st;
      pb::HealthCheckResponse resp;
      auto c = conn();
      if (c) {
        pb::HealthCheckRequest req;
        req.set_service(cfg_.ServiceID);
        req.set_projectid(cfg_.Project);
        req.set_driverid(cfg_.Driver.ID);
        grpc::ClientContext call;
        call.set_deadline(SystemDeadline(Context::Clock::now() + g.Health.RequestTime));
        st = c->stub->HealthCheck(&call, req, &resp);
      } else {
        st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "grpc: the client connection is closing");
      }
      if (st.ok()) {
        if (resp.status() == pb::HealthCheckResponse::SERVING) {
          log::DebugContext(hctx, "健康检查: 正常");
          for (const auto& e : resp.errors()) {
            log::ErrorContext(hctx, "健康检查: code={},错误={}", pb::Error::ErrorCode_Name(e.code()),
                              e.message());
          }
          healthy = true;
        } else if (resp.status() == pb::HealthCheckResponse::SERVICE_UNKNOWN) {
          log::ErrorContext(hctx, "健康检查: 服务端未找到本驱动服务");
        } else {
          healthy = true;
        }
        break;
      }
      Error err = StatusError(st);
      // A connection that fails for a TLS reason says which, once a cycle: gRPC's own text often
      // does not (a certificate the driver manager refused reads "Endpoint read failed").
      if (c && !explained && st.error_code() == grpc::StatusCode::UNAVAILABLE) {
        explained = true;
        err = Error(c->transport.Explain(c->target, err.Text()));
      }
      log::ErrorContext(log::NewErrorContext(hctx, &err), "健康检查: 健康检查第 {} 次错误", attempt);
      // A stopped link ends the cycle now rather than after the remaining attempts.
      if (cycle.WaitFor(g.WaitTime)) return;
    }
    if (!healthy) return;

    if (Context::Clock::now() > nextStreamCheck) {
      const int32_t n = streamCount_.load();
      log::DebugContext(hctx, "健康检查: 找到流数量={}", n);
      if (n < int32_t(Streams().size())) {
        log::ErrorContext(hctx, "健康检查: 找到流数量不匹配,应为={},实际为={}", int32_t(Streams().size()), n);
        return;
      }
      nextStreamCheck = Context::Clock::now() + streamCheckEvery;
    }
    cycle.WaitFor(g.WaitTime);
  }
  log::InfoContext(checkCtx(), "健康检查: 停止");
}

// ---- Unary services -------------------------------------------------------------------------

namespace {

Status NoConnection() { return Fail("驱动管理连接未建立"); }

}  // namespace

Status Client::RunLog(const Context& ctx, const Log& l) const {
  if (l.SerialNo.empty()) return Fail("流水号为空");
  auto c = conn();
  if (!c) return NoConnection();
  pb::Request req;
  req.set_project(cfg_.Project);
  req.set_data(EncodeLog(l));
  grpc::ClientContext call;
  if (auto st = PrepareUnary(ctx, cfg_.DriverGrpc.Timeout, call); !st) return st;
  pb::Response resp;
  return ReadResponse(c->stub->CommandLog(&call, req, &resp), resp);
}

Status Client::WriteEvent(const Context& ctx, const Event& e) const {
  if (e.Table.empty() || e.ID.empty() || e.EventID.empty()) return Fail("表、设备或事件ID为空");
  auto data = EncodeEvent(e);
  if (!data) return Fail(data.error());
  auto c = conn();
  if (!c) return NoConnection();
  pb::Request req;
  req.set_project(cfg_.Project);
  req.set_data(std::move(*data));
  grpc::ClientContext call;
  if (auto st = PrepareUnary(ctx, cfg_.DriverGrpc.Timeout, call); !st) return st;
  pb::Response resp;
  return ReadResponse(c->stub->Event(&call, req, &resp), resp);
}

Status Client::FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                          Json& dest) const {
  if (id.empty()) return Fail("设备ID为空");
  auto c = conn();
  if (!c) return NoConnection();
  pb::TableDataRequest req;
  req.set_projectid(cfg_.Project);
  req.set_service(cfg_.ServiceID);
  req.set_driverid(cfg_.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  grpc::ClientContext call;
  if (auto st = PrepareUnary(ctx, cfg_.DriverGrpc.Timeout, call); !st) return st;
  pb::Response resp;
  if (auto st = ReadResponse(c->stub->FindTableData(&call, req, &resp), resp); !st) return st;
  auto doc = ParseJson(resp.result());
  if (!doc) return Fail("解析请求结果错误: " + doc.error().Text());
  dest = std::move(*doc);
  return Ok();
}

Status Client::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                               const std::map<std::string, Value>& data) const {
  if (table.empty() || id.empty()) return Fail("表或记录id为空");
  auto body = EncodeTableData(TableData{table, id, data});
  if (!body) return Fail(body.error());
  auto c = conn();
  if (!c) return NoConnection();
  pb::Request req;
  req.set_project(cfg_.Project);
  req.set_data(std::move(*body));
  grpc::ClientContext call;
  if (auto st = PrepareUnary(ctx, cfg_.DriverGrpc.Timeout, call); !st) return st;
  pb::Response resp;
  if (auto st = ReadResponse(c->stub->UpdateTableData(&call, req, &resp), resp); !st) return st;
  // The answer must be a record, although nothing of it is used.
  auto doc = ParseJson(resp.result());
  if (!doc) return Fail(doc.error());
  if (!doc->is_object() && !doc->is_null())
    return Fail(NotAnObject(*doc, "map[string]interface {}"));
  return Ok();
}

}  // namespace tsd::sdk
