/*
 * Talks to an etcd v3 cluster over gRPC: lists the keys under a prefix, watches them for changes
 * and can keep the endpoint list up to date. New checks the endpoints, then connects,
 * authenticates, checks the version and starts the refresh thread, in that order, since later
 * steps use the channel and token of earlier ones. Calls share one channel, which Channel opens on
 * demand and NextChannel replaces when an endpoint is unavailable. `mu_` guards endpoints, channel
 * and token; `stop_mu_` guards the closed flag that ends the refresh thread.
 */
#include "platform/etcd_client.h"

#include <chrono>

#include <grpcpp/grpcpp.h>

#include "common/metric_families.h"
#include "common/strings.h"
#include "proto/etcd/rpc.grpc.pb.h"

namespace tsd::platform {

namespace {

// etcd's own client defaults: requests up to 2 MiB, responses as large as gRPC allows.
constexpr int kDefaultSendMsgSize = 2 * 1024 * 1024;
constexpr int kDefaultRecvMsgSize = std::numeric_limits<int32_t>::max();
// Calls of the client itself (range, auth, member list, status) end after this long, so that a
// stalled cluster cannot hang start-up or discovery forever.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// A status without text still gives a readable error, for example "rpc error: code = 14" for
// UNAVAILABLE.
Error StatusError(const grpc::Status& st) {
  return Error(st.error_message().empty() ? fmt::format("rpc error: code = {}", int(st.error_code()))
                                          : st.error_message());
}

bool IsUnavailable(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::UNAVAILABLE;
}

// Recognised by etcd's message text, whatever the status code. RangePrefix and WatchPrefix use
// this to decide whether to log in again.
bool IsInvalidToken(const grpc::Status& st) {
  return st.error_message().find("invalid auth token") != std::string::npos;
}

// Counts a failed call for the metrics endpoint.
void CountFailure(metrics::EtcdCall call) { metrics::Families().EtcdFailures(call).Inc(); }

// gRPC channel arguments are plain ints, so 3000000000 becomes 2147483647 instead of wrapping to a
// negative number. Only the upper end is clamped; callers pass values that started above zero.
int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return int(v);
}

// "http://host:port" and "host:port" both name host:port for a plain client; "https://host:port"
// and "host:port" for one with TLS. A scheme that contradicts the settings is refused rather than
// spoken to in a way the operator did not ask for: in clear when TLS was asked for, or over TLS
// whose settings were never given.
Result<std::string> EndpointAddress(const std::string& endpoint, bool tls) {
  std::string_view e = TrimSpace(endpoint);
  if (e.starts_with("https://") || e.starts_with("unixs://")) {
    if (!tls)
      return Fail(fmt::format("etcd endpoint {}: TLS endpoint, but etcd.tls.enable is not set", e));
    if (e.starts_with("unixs://")) return "unix://" + std::string(e.substr(8));
    e.remove_prefix(8);
  } else if (e.starts_with("http://")) {
    if (tls)
      return Fail(
          fmt::format("etcd endpoint {}: plain http endpoint, but etcd.tls.enable is set", e));
    e.remove_prefix(7);
  }
  while (e.ends_with("/")) e.remove_suffix(1);
  if (e.empty()) return Fail("etcdclient: no available endpoints");
  return std::string(e);
}

}  // namespace

GoValue EtcdConfig::ToGoValue() const {
  GoValue::List eps;
  for (const auto& e : Endpoints) eps.emplace_back(e);
  std::vector<GoValue::Field> fields{{"Endpoints", GoValue(std::move(eps))},
                                     {"AutoSyncInterval", AutoSyncInterval},
                                     {"DialTimeout", DialTimeout},
                                     {"DialKeepAliveTime", DialKeepAliveTime},
                                     {"DialKeepAliveTimeout", DialKeepAliveTimeout},
                                     {"MaxCallSendMsgSize", MaxCallSendMsgSize},
                                     {"MaxCallRecvMsgSize", MaxCallRecvMsgSize},
                                     {"Username", Username},
                                     {"Password", MaskSecret(Password)},
                                     {"RejectOldCluster", RejectOldCluster},
                                     {"PermitWithoutStream", PermitWithoutStream}};
  // Shown once asked for, so that a client without TLS prints what it always did.
  if (Tls.Enable) fields.push_back({"Tls", Tls.ToGoValue()});
  return GoStruct(std::move(fields));
}

// The flag stays set, so a Cancel that comes before Attach is not lost: Attach then refuses and
// the watch does not start. Holding `mu_` across TryCancel keeps Detach, and with it the end of
// the context's life, from happening in between.
void WatchHandle::Cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  if (ctx_) ctx_->TryCancel();
}

bool WatchHandle::Attach(grpc::ClientContext* ctx) {
  MutexLock lock(mu_);
  if (cancelled_) return false;
  ctx_ = ctx;
  return true;
}

// Must run before the attached context is destroyed, or a later Cancel would use a dangling
// pointer.
void WatchHandle::Detach() {
  MutexLock lock(mu_);
  ctx_ = nullptr;
}

// Gives the first key after all keys that start with `prefix`, as the exclusive end of an etcd
// range. "/a/" gives "/a0", because '0' follows '/', and "ab" followed by byte 0xff gives "ac".
std::string PrefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = char(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    // 0xff cannot be raised, so drop it and raise the byte before it.
    end.pop_back();
  }
  // Every byte was 0xff (or the prefix was empty): the range runs to the end of the key space.
  return std::string(1, '\0');
}

EtcdClient::EtcdClient(EtcdConfig cfg, GrpcTransport transport)
    : cfg_(std::move(cfg)), transport_(std::move(transport)) {}

EtcdClient::~EtcdClient() { Close(); }

Result<std::shared_ptr<EtcdClient>> EtcdClient::New(EtcdConfig cfg) {
  std::vector<std::string> endpoints;
  for (const auto& e : cfg.Endpoints) {
    // Blank entries are skipped, but one endpoint that EndpointAddress refuses fails the whole
    // creation.
    if (TrimSpace(e).empty()) continue;
    auto addr = EndpointAddress(e, cfg.Tls.Enable);
    if (!addr) return Fail(addr.error());
    endpoints.push_back(*addr);
  }
  if (endpoints.empty()) return Fail("etcdclient: no available endpoints");
  auto transport = GrpcTransport::New(cfg.Tls, "etcd.tls");
  if (!transport) return Fail(transport.error());
  std::shared_ptr<EtcdClient> c(new EtcdClient(std::move(cfg), std::move(*transport)));
  {
    MutexLock lock(c->mu_);
    c->endpoints_ = std::move(endpoints);
  }
  if (auto st = c->Connect(); !st) return Fail(st.error());
  if (!c->cfg_.Username.empty()) {
    if (auto st = c->Authenticate(); !st) return Fail(st.error());
  }
  if (c->cfg_.RejectOldCluster) {
    if (auto st = c->CheckVersion(); !st) return Fail(st.error());
  }
  if (c->cfg_.AutoSyncInterval > Duration::zero()) {
    // The thread gets a raw pointer on purpose: a shared_ptr would keep the client alive for as
    // long as the loop runs, so the destructor that stops the loop would not be reached. The
    // pointer stays valid because Close joins the thread before the members go.
    c->sync_thread_ = std::thread([raw = c.get()] { raw->SyncLoop(); });
  }
  return c;
}

// Creating a channel does not wait for a connection, so an unreachable endpoint shows up only in
// Connect or in a call. Callers hold their own shared_ptr, so a call in progress keeps its channel
// when `channel_` is replaced.
std::shared_ptr<grpc::Channel> EtcdClient::Channel() {
  MutexLock lock(mu_);
  if (!channel_) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(cfg_.MaxCallSendMsgSize > 0 ? ClampInt(cfg_.MaxCallSendMsgSize)
                                                           : kDefaultSendMsgSize);
    args.SetMaxReceiveMessageSize(cfg_.MaxCallRecvMsgSize > 0 ? ClampInt(cfg_.MaxCallRecvMsgSize)
                                                              : kDefaultRecvMsgSize);
    // Zero leaves gRPC's own keepalive setting in place.
    if (cfg_.DialKeepAliveTime > Duration::zero()) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                  ClampInt(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.DialKeepAliveTime).count()));
    }
    if (cfg_.DialKeepAliveTimeout > Duration::zero()) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                  ClampInt(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.DialKeepAliveTimeout).count()));
    }
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, cfg_.PermitWithoutStream ? 1 : 0);
    transport_.Apply(args);
    channel_ = grpc::CreateCustomChannel(endpoints_[current_ % endpoints_.size()],
                                         transport_.Credentials(), args);
  }
  return channel_;
}

// Moves to the next endpoint unless another caller already did.
std::shared_ptr<grpc::Channel> EtcdClient::NextChannel(const std::shared_ptr<grpc::Channel>& failed) {
  {
    MutexLock lock(mu_);
    // If two calls fail on the same channel, the first moves from endpoint 0 to 1 and the second
    // finds a different `channel_` and just uses it. Without the comparison the second would skip
    // endpoint 1. With a single endpoint this opens a new channel to the same address.
    if (channel_ == failed) {
      current_ = (current_ + 1) % endpoints_.size();
      channel_.reset();
    }
  }
  return Channel();
}

// For single-answer calls only. A watch has to outlast the deadline, so WatchPrefix uses AddToken
// alone.
void EtcdClient::PrepareContext(grpc::ClientContext& ctx) const {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  AddToken(ctx);
}

std::string EtcdClient::CurrentEndpoint() const {
  MutexLock lock(mu_);
  return endpoints_[current_ % endpoints_.size()];
}

// Call this before NextChannel, since the explanation names the endpoint in use at that moment.
Error EtcdClient::CallError(const grpc::Status& st) const {
  Error err = StatusError(st);
  // Only a connection that could not be made can have a TLS reason behind it.
  if (!IsUnavailable(st)) return err;
  return Error(transport_.Explain(CurrentEndpoint(), err.Text()));
}

void EtcdClient::AddToken(grpc::ClientContext& ctx) const {
  MutexLock lock(mu_);
  if (!token_.empty()) ctx.AddMetadata("token", token_);
}

Status EtcdClient::Connect() {
  // Without a dial time-out nothing is tried here, and the first call makes the connection.
  if (cfg_.DialTimeout <= Duration::zero()) return Ok();
  // Blocking dial: creation fails when no endpoint answers within the dial time-out.
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg_.DialTimeout);
  // Each endpoint gets a share of the time-out, so that a dead first endpoint cannot use it all.
  const size_t n = Endpoints().size();
  // With 5 s and 2 endpoints each gets 2.5 s; with 100 endpoints the share of 50 ms is raised to
  // 100 ms, so the deadline may pass before all were tried. `n` is not zero: New refuses an empty
  // list and SyncEndpoints does not install one.
  const auto share = std::max<std::chrono::system_clock::duration>(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg_.DialTimeout) / long(n),
      std::chrono::milliseconds(100));
  auto ch = Channel();
  while (true) {
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) break;
    if (ch->WaitForConnected(std::min(deadline, now + share))) return Ok();
    ch = NextChannel(ch);
  }
  CountFailure(metrics::EtcdCall::kDial);
  return Fail(transport_.Explain(CurrentEndpoint(), "context deadline exceeded"));
}

Status EtcdClient::Authenticate() {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(cfg_.Username);
  req.set_password(cfg_.Password);
  const size_t n = Endpoints().size();
  for (size_t i = 0;; ++i) {
    auto ch = Channel();
    auto stub = etcdserverpb::Auth::NewStub(ch);
    grpc::ClientContext ctx;
    // Only the deadline is set; PrepareContext would also attach the token that is being replaced.
    ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    etcdserverpb::AuthenticateResponse resp;
    auto st = stub->Authenticate(&ctx, req, &resp);
    if (st.ok()) {
      MutexLock lock(mu_);
      token_ = resp.token();
      return Ok();
    }
    // Only an unavailable endpoint is worth another try; a refused password fails at once. With 3
    // endpoints the attempts are i = 0, 1 and 2, and the last one returns its error.
    if (!IsUnavailable(st) || i + 1 >= n) {
      CountFailure(metrics::EtcdCall::kAuthenticate);
      return Fail(CallError(st));
    }
    NextChannel(ch);
  }
}

Status EtcdClient::CheckVersion() {
  auto ch = Channel();
  auto stub = etcdserverpb::Maintenance::NewStub(ch);
  grpc::ClientContext ctx;
  PrepareContext(ctx);
  etcdserverpb::StatusResponse resp;
  auto st = stub->Status(&ctx, etcdserverpb::StatusRequest(), &resp);
  if (!st.ok()) {
    CountFailure(metrics::EtcdCall::kStatus);
    return Fail(CallError(st));
  }
  // Clusters before 3.2 lack what this client relies on.
  auto parts = Split(resp.version(), ".");
  // A version that does not split into two parts stays 0.0 and is refused. The parts are compared
  // as numbers, so 3.1.20 is too old while 3.10.0 passes.
  int major = 0, minor = 0;
  if (parts.size() >= 2) {
    major = std::atoi(parts[0].c_str());
    minor = std::atoi(parts[1].c_str());
  }
  if (major < 3 || (major == 3 && minor < 2))
    return Fail(fmt::format("etcdclient: old cluster version {}", resp.version()));
  return Ok();
}

// Returns the pairs together with the store revision they were read at; a watch started at that
// revision plus one continues without a gap. Close makes later calls fail but does not interrupt
// one in progress.
Result<std::pair<std::vector<KeyValue>, int64_t>> EtcdClient::RangePrefix(const std::string& prefix) {
  {
    MutexLock lock(stop_mu_);
    if (closed_) return Fail("etcdclient: client is closed");
  }
  etcdserverpb::RangeRequest req;
  req.set_key(prefix);
  req.set_range_end(PrefixRangeEnd(prefix));
  const size_t n = Endpoints().size();
  bool reauthed = false;
  // `i` counts unavailable endpoints only, so a new login does not use up an attempt. With 2
  // endpoints the first failure moves on and the second is returned.
  for (size_t i = 0;;) {
    auto ch = Channel();
    auto stub = etcdserverpb::KV::NewStub(ch);
    // A ClientContext serves one call only, so each attempt needs its own.
    grpc::ClientContext ctx;
    PrepareContext(ctx);
    etcdserverpb::RangeResponse resp;
    auto st = stub->Range(&ctx, req, &resp);
    if (st.ok()) {
      std::vector<KeyValue> kvs;
      kvs.reserve(resp.kvs_size());
      for (const auto& kv : resp.kvs()) kvs.push_back({kv.key(), kv.value(), kv.mod_revision()});
      return std::pair{std::move(kvs), resp.header().revision()};
    }
    // Tokens can expire while the client lives. One new login is tried per call; a second refusal
    // falls through to the failure below.
    if (IsInvalidToken(st) && !reauthed && !cfg_.Username.empty()) {
      reauthed = true;
      if (auto a = Authenticate(); !a) return Fail(a.error());
      continue;
    }
    if (!IsUnavailable(st) || ++i >= n) {
      CountFailure(metrics::EtcdCall::kRange);
      return Fail(CallError(st));
    }
    NextChannel(ch);
  }
}

// Blocks until the stream ends and returns Ok only when `handle` was cancelled; any other end is a
// failure, and this method does not resume the watch itself. `on_events` runs on the calling
// thread, so a slow callback delays the next read.
Status EtcdClient::WatchPrefix(const std::string& prefix, int64_t start_revision,
                               const std::function<void(const std::vector<WatchEvent>&)>& on_events,
                               WatchHandle& handle) {
  auto ch = Channel();
  auto stub = etcdserverpb::Watch::NewStub(ch);
  grpc::ClientContext ctx;
  AddToken(ctx);
  if (!handle.Attach(&ctx)) return Ok();
  // Declared after `ctx` and therefore destroyed before it, on every return path, so the handle
  // does not keep a pointer to a dead context.
  struct Detach {
    WatchHandle& h;
    ~Detach() { h.Detach(); }
  } detach{handle};

  auto stream = stub->Watch(&ctx);
  etcdserverpb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(prefix);
  create->set_range_end(PrefixRangeEnd(prefix));
  create->set_start_revision(start_revision);
  if (!stream->Write(req)) {
    auto st = stream->Finish();
    // Cancelling also makes stream operations fail, so check the handle first: a requested stop is
    // neither counted nor reported as a failure.
    if (handle.Cancelled()) return Ok();
    CountFailure(metrics::EtcdCall::kWatch);
    if (IsUnavailable(st)) NextChannel(ch);
    return Fail(StatusError(st));
  }
  etcdserverpb::WatchResponse resp;
  while (stream->Read(&resp)) {
    if (resp.canceled()) {
      // The server cancelled this watch, but the stream itself may still be open, and Finish would
      // wait for its end. Cancelling the call first lets Finish return.
      ctx.TryCancel();
      stream->Finish();
      if (handle.Cancelled()) return Ok();
      CountFailure(metrics::EtcdCall::kWatch);
      return Fail(resp.cancel_reason().empty() ? std::string("etcdclient: watch canceled")
                                               : resp.cancel_reason());
    }
    // The answer that confirms the watch carries no events.
    if (resp.events_size() == 0) continue;
    std::vector<WatchEvent> events;
    events.reserve(resp.events_size());
    for (const auto& ev : resp.events()) {
      WatchEvent e;
      e.type = ev.type() == mvccpb::Event::DELETE ? WatchEvent::Type::Delete : WatchEvent::Type::Put;
      e.kv = {ev.kv().key(), ev.kv().value(), ev.kv().mod_revision()};
      events.push_back(std::move(e));
    }
    on_events(events);
  }
  auto st = stream->Finish();
  if (handle.Cancelled()) return Ok();
  CountFailure(metrics::EtcdCall::kWatch);
  if (IsUnavailable(st)) NextChannel(ch);
  // The new token is for the caller's next WatchPrefix; this one still returns its error.
  if (IsInvalidToken(st) && !cfg_.Username.empty()) (void)Authenticate();
  return Fail(StatusError(st));
}

std::vector<std::string> EtcdClient::Endpoints() const {
  MutexLock lock(mu_);
  return endpoints_;
}

Status EtcdClient::SyncEndpoints() {
  auto ch = Channel();
  auto stub = etcdserverpb::Cluster::NewStub(ch);
  grpc::ClientContext ctx;
  PrepareContext(ctx);
  etcdserverpb::MemberListResponse resp;
  auto st = stub->MemberList(&ctx, etcdserverpb::MemberListRequest(), &resp);
  if (!st.ok()) {
    CountFailure(metrics::EtcdCall::kMemberList);
    if (IsUnavailable(st)) NextChannel(ch);
    return Fail(StatusError(st));
  }
  std::vector<std::string> eps;
  for (const auto& m : resp.members()) {
    for (const auto& url : m.clienturls()) {
      // An address whose scheme contradicts the TLS setting is left out instead of failing the
      // refresh.
      if (auto addr = EndpointAddress(url, transport_.Tls())) eps.push_back(*addr);
    }
  }
  if (eps.empty()) return Ok();  // a member list without client URLs is no reason to lose ours
  MutexLock lock(mu_);
  // Keeps the working connection when its endpoint is still listed: in use b, new list [a, b],
  // gives `current_` 1 and the same channel. With [c, d] the channel is dropped and the next call
  // opens c. Addresses are compared as text.
  const std::string in_use = endpoints_[current_ % endpoints_.size()];
  endpoints_ = std::move(eps);
  current_ = 0;
  bool kept = false;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (endpoints_[i] == in_use) {
      current_ = i;
      kept = true;
    }
  }
  if (!kept) channel_.reset();
  return Ok();
}

void EtcdClient::SyncLoop() {
  while (true) {
    {
      MutexLock lock(stop_mu_);
      // The wait comes first, so the first refresh is one full interval after start. The inner
      // loop goes back to waiting after an early wake-up.
      const auto until = std::chrono::steady_clock::now() + cfg_.AutoSyncInterval;
      while (!closed_ && std::chrono::steady_clock::now() < until) stop_cv_.WaitUntil(lock, until);
      if (closed_) return;
    }
    (void)SyncEndpoints();  // a failed refresh keeps the endpoints we have
  }
}

// Setting the flag under `stop_mu_` means the loop cannot miss the signal between its test and its
// wait. The join may last as long as a member-list call in progress, up to `kCallTimeout`. A
// second call finds nothing to join, so the destructor may follow an explicit Close. Running
// watches are ended through their handles, not here.
void EtcdClient::Close() {
  {
    MutexLock lock(stop_mu_);
    closed_ = true;
  }
  stop_cv_.SignalAll();
  if (sync_thread_.joinable()) sync_thread_.join();
}

}  // namespace tsd::platform
