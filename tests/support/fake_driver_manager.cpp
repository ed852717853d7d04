/*
 * Serves the DriverService gRPC interface inside the test process, with preset answers for unary
 * calls and streams that the test writes requests into. Handlers in Impl run on gRPC threads,
 * record what arrives under mu_, wake waiters through cv_ and then call the observer; the test
 * works through FakeDriverManager, which takes the same mutex. On a stream the server writes
 * requests and the driver writes results, matched by a generated id. A send needs an open stream,
 * so the usual order is Start, WaitAllStreams, a send, then WaitReply with the id the send
 * returned.
 */
#include "fake_driver_manager.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>

#include "proto/driver.grpc.pb.h"

namespace tsd::testing {

namespace pb = ::driver;

// The names also become the prefix of request ids, as in "run-7". A value outside the enum falls
// out of the switch to the last return.
std::string_view StreamName(StreamKind kind) {
  switch (kind) {
    case StreamKind::Schema: return "schema";
    case StreamKind::Start: return "start";
    case StreamKind::Run: return "run";
    case StreamKind::WriteTag: return "writetag";
    case StreamKind::BatchRun: return "batchrun";
    case StreamKind::Debug: return "debug";
    case StreamKind::HttpProxy: return "httpproxy";
  }
  return "?";
}

namespace {

// The newest open stream of one kind. Sends from the test thread and the handler's reads may
// overlap; sends are serialised, and a stream whose handler has returned is never written to.
template <typename W, typename R>
struct Active {
  // Belongs to gRPC and is valid only while the stream's handler runs.
  grpc::ServerReaderWriter<W, R>* rw = nullptr;
  std::mutex mu;
  bool done = false;

  // done is tested under the lock that Serve takes to set it, so the handler cannot return in the
  // middle of a Write. False means that the stream has ended or that the write failed.
  bool Send(const W& msg) {
    std::lock_guard lock(mu);
    return !done && rw->Write(msg);
  }
};

}  // namespace

// Both the service object that gRPC calls and the store of what the test sets and reads. The
// server holds a plain pointer to it, so it must outlive the server.
class FakeDriverManager::Impl final : public pb::DriverService::Service {
 public:
  explicit Impl(Observer observer) : observer_(std::move(observer)) {}

  // ---- state shared with the test ----
  Observer observer_;
  // Guards the fields below, except the atomic nextId_. It is released before an observer callback
  // runs, so a callback may use the query methods without a deadlock.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unique_ptr<grpc::Server> server_;
  // Stop leaves this value alone, so Port still tells the last port after the server has gone.
  int port_ = 0;

  Health health_ = Health::Serving;
  std::vector<std::pair<int, std::string>> healthErrors_;
  std::vector<HealthCall> healthCalls_;
  // Keyed by method name; a method without an entry gets the successful default in Answer.
  std::map<std::string, UnaryAnswer> answers_;
  std::set<std::string> held_;
  std::vector<UnaryCall> unary_;
  // Grows with each accepted stream and keeps closed ones, unlike open_, which holds the peer of
  // the newest open stream of a kind.
  std::vector<StreamInfo> history_;
  std::map<StreamKind, std::string> open_;
  std::set<StreamKind> refused_;
  // Only ever appended to: replyIndex_ holds positions in this vector, so removing or reordering
  // entries would break WaitReply.
  std::vector<Reply> replies_;
  std::unordered_map<std::string, size_t> replyIndex_;  // request id -> first reply
  // Atomic because Send draws ids without holding mu_. The kinds share one counter, so ids may run
  // schema-1, start-2, run-3.
  std::atomic<uint64_t> nextId_{0};

  // Shared pointers, because a sender copies the slot and may still hold the object after the
  // handler has let go of it.
  std::shared_ptr<Active<pb::SchemaRequest, pb::SchemaResult>> schema_;
  std::shared_ptr<Active<pb::StartRequest, pb::StartResult>> start_;
  std::shared_ptr<Active<pb::RunRequest, pb::RunResult>> run_;
  std::shared_ptr<Active<pb::RunRequest, pb::RunResult>> writeTag_;
  std::shared_ptr<Active<pb::BatchRunRequest, pb::BatchRunResult>> batchRun_;
  std::shared_ptr<Active<pb::Debug, pb::Debug>> debug_;
  std::shared_ptr<Active<pb::HttpProxyRequest, pb::HttpProxyResult>> httpProxy_;

  std::string NewId(StreamKind kind) {
    return std::string(StreamName(kind)) + "-" + std::to_string(++nextId_);
  }

  void AddReply(Reply r) {
    {
      std::lock_guard lock(mu_);
      // The size before push_back is the position the new reply will get. emplace leaves an
      // existing entry alone, so with replies to run-7 at positions 4 and 6 the index stays at 4.
      replyIndex_.emplace(r.request, replies_.size());
      replies_.push_back(r);
    }
    cv_.notify_all();
    // Called after the reply is stored, so a callback that looks at Replies already finds it.
    if (observer_.reply) observer_.reply(r);
  }

  // The handlers call this before Answer, so WaitUnary sees a call even while HoldUnary keeps it
  // from being answered.
  void AddUnary(UnaryCall c) {
    {
      std::lock_guard lock(mu_);
      unary_.push_back(c);
    }
    cv_.notify_all();
    if (observer_.unary) observer_.unary(c);
  }

  grpc::Status Answer(const std::string& method, grpc::ServerContext* ctx, pb::Response* resp) {
    // A held method plays a driver manager that took the call and never answers: the call ends
    // only when the driver gives up on it (or the server shuts down and cancels it).
    while (!ctx->IsCancelled()) {
      {
        // Looked up afresh in each round and without keeping the lock during the sleep, so
        // HoldUnary can release a waiting call, which goes on after about 10 ms.
        std::lock_guard lock(mu_);
        if (!held_.count(method)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also catches a call that was cancelled before the loop began, held or not.
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
    UnaryAnswer a{true, "", "{}"};
    {
      std::lock_guard lock(mu_);
      // Read after the hold has ended, so a SetAnswer made while the call waited still applies to
      // it.
      if (auto it = answers_.find(method); it != answers_.end()) a = it->second;
    }
    resp->set_status(a.status);
    resp->set_code(a.status ? 200 : 400);
    resp->set_info(a.info);
    resp->set_result(a.result);
    // A failing answer also returns OK here: the failure travels in the response as status false
    // and code 400, not as a gRPC error.
    return grpc::Status::OK;
  }

  // Serves one stream until the driver ends it: it becomes the stream of its kind that requests
  // go to, and every message read is a reply.
  template <typename W, typename R>
  grpc::Status Serve(StreamKind kind, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw,
                     std::shared_ptr<Active<W, R>>& slot,
                     const std::function<Reply(const R&)>& toReply) {
    {
      // A refused stream leaves before anything is recorded: it is missing from the history, and
      // the observer does not hear of it.
      std::lock_guard lock(mu_);
      if (refused_.count(kind)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused");
    }
    StreamInfo info{kind, ctx->peer(), {}};
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC's metadata strings point into the context and need not end in a null byte, so they
      // are copied by length.
      info.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    auto active = std::make_shared<Active<W, R>>();
    active->rw = rw;
    {
      // The slot, open_ and history_ change under one lock, so a waiter that sees the stream in
      // open_ can send on it at once. A newer stream of the same kind replaces the older one here,
      // whose handler goes on reading.
      std::lock_guard lock(mu_);
      slot = active;
      open_[kind] = info.peer;
      history_.push_back(info);
    }
    cv_.notify_all();
    if (observer_.streamOpened) observer_.streamOpened(info);

    R msg;
    // Read blocks until a message comes and returns false once the driver has finished writing or
    // the call is broken or cancelled. The handler's thread is occupied for that long.
    while (rw->Read(&msg)) {
      Reply r = toReply(msg);
      // The toReply functions leave the kind empty, since only this method knows it for all of
      // them.
      r.kind = kind;
      AddReply(std::move(r));
      msg = R();
    }

    {
      // Waits for a Write in progress, then turns away senders that copied the slot earlier. This
      // has to happen before the return, after which rw is no longer valid.
      std::lock_guard lock(active->mu);
      active->done = true;
    }
    {
      std::lock_guard lock(mu_);
      // If the driver opened stream B before its old stream A ended, the slot already holds B when
      // A gets here, and B must stay registered.
      if (slot == active) {
        slot.reset();
        open_.erase(kind);
      }
    }
    cv_.notify_all();
    if (observer_.streamClosed) observer_.streamClosed(info);
    return grpc::Status::OK;
  }

  // The member pointer tells which slot to use. The slot is copied under mu_, but the write
  // happens without it, because Write can block and would hold up the handlers and waiters. The
  // returned id means that the request was written, not that the driver has dealt with it.
  template <typename W, typename R>
  Result<std::string> Send(StreamKind kind, std::shared_ptr<Active<W, R>> Impl::*slot, W msg) {
    std::shared_ptr<Active<W, R>> active;
    {
      std::lock_guard lock(mu_);
      active = this->*slot;
    }
    if (!active) return Fail(std::string(StreamName(kind)) + " stream is not open");
    // Drawn before the write, so a failed send uses up a number and ids can have gaps.
    std::string id = NewId(kind);
    msg.set_request(id);
    if (!active->Send(msg)) return Fail(std::string(StreamName(kind)) + " stream send failed");
    return id;
  }

  // ---- service ----
  grpc::Status HealthCheck(grpc::ServerContext* ctx, const pb::HealthCheckRequest* req,
                           pb::HealthCheckResponse* resp) override {
    HealthCall call{req->service(), req->projectid(), req->driverid(), ctx->peer()};
    {
      std::lock_guard lock(mu_);
      healthCalls_.push_back(call);
      // Cast by number, so the values of Health must match those of ServingStatus in the proto.
      // The error codes below are cast the same way.
      resp->set_status(pb::HealthCheckResponse::ServingStatus(int(health_)));
      for (const auto& [code, message] : healthErrors_) {
        auto* e = resp->add_errors();
        e->set_code(pb::Error::ErrorCode(code));
        e->set_message(message);
      }
    }
    cv_.notify_all();
    if (observer_.health) observer_.health(call);
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext* ctx, const pb::Request* req, pb::Response* resp) override {
    // The fields are positional. Event, CommandLog and UpdateTableData fill project and data and
    // leave the five that follow empty. The name given here must equal the one passed to Answer,
    // since it is what WaitUnary, SetAnswer and HoldUnary match on.
    AddUnary(UnaryCall{"Event", req->project(), req->data(), {}, {}, {}, {}, {}});
    return Answer("Event", ctx, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext* ctx, const pb::Request* req, pb::Response* resp) override {
    AddUnary(UnaryCall{"CommandLog", req->project(), req->data(), {}, {}, {}, {}, {}});
    return Answer("CommandLog", ctx, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const pb::Request* req,
                               pb::Response* resp) override {
    AddUnary(UnaryCall{"UpdateTableData", req->project(), req->data(), {}, {}, {}, {}, {}});
    return Answer("UpdateTableData", ctx, resp);
  }
  grpc::Status FindTableData(grpc::ServerContext* ctx, const pb::TableDataRequest* req,
                             pb::Response* resp) override {
    // The reverse of the other unary calls: project and data stay empty and the five id fields are
    // filled from the request.
    AddUnary(UnaryCall{"FindTableData", {}, {}, req->projectid(), req->service(), req->driverid(),
                       req->tableid(), req->tabledataid()});
    return Answer("FindTableData", ctx, resp);
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::SchemaRequest, pb::SchemaResult>* rw) override {
    // The stream handlers differ only in their types, their slot and the function that turns a
    // result into a Reply. The empty first field of that Reply is the kind, which Serve fills in.
    return Serve<pb::SchemaRequest, pb::SchemaResult>(
        StreamKind::Schema, ctx, rw, schema_,
        [](const pb::SchemaResult& m) { return Reply{{}, m.request(), m.message()}; });
  }
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<pb::StartRequest, pb::StartResult>* rw) override {
    return Serve<pb::StartRequest, pb::StartResult>(
        StreamKind::Start, ctx, rw, start_,
        [](const pb::StartResult& m) { return Reply{{}, m.request(), m.message()}; });
  }
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<pb::RunRequest, pb::RunResult>* rw) override {
    return Serve<pb::RunRequest, pb::RunResult>(
        StreamKind::Run, ctx, rw, run_,
        [](const pb::RunResult& m) { return Reply{{}, m.request(), m.message()}; });
  }
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<pb::RunRequest, pb::RunResult>* rw) override {
    // Uses the same message types as RunStream, so only the kind and the slot keep the two apart;
    // mixing them up would still compile.
    return Serve<pb::RunRequest, pb::RunResult>(
        StreamKind::WriteTag, ctx, rw, writeTag_,
        [](const pb::RunResult& m) { return Reply{{}, m.request(), m.message()}; });
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::BatchRunRequest, pb::BatchRunResult>* rw) override {
    return Serve<pb::BatchRunRequest, pb::BatchRunResult>(
        StreamKind::BatchRun, ctx, rw, batchRun_,
        [](const pb::BatchRunResult& m) { return Reply{{}, m.request(), m.message()}; });
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<pb::Debug, pb::Debug>* rw) override {
    // One message type serves both directions here, and the reply's text comes from data instead
    // of message, as it does for HttpProxy.
    return Serve<pb::Debug, pb::Debug>(
        StreamKind::Debug, ctx, rw, debug_,
        [](const pb::Debug& m) { return Reply{{}, m.request(), m.data()}; });
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::HttpProxyRequest, pb::HttpProxyResult>* rw) override {
    return Serve<pb::HttpProxyRequest, pb::HttpProxyResult>(
        StreamKind::HttpProxy, ctx, rw, httpProxy_,
        [](const pb::HttpProxyResult& m) { return Reply{{}, m.request(), m.data()}; });
  }
};

FakeDriverManager::FakeDriverManager(Observer observer)
    : impl_(std::make_unique<Impl>(std::move(observer))) {}

// The server must be down before impl_ goes, because its handlers run on that object.
FakeDriverManager::~FakeDriverManager() { Stop(); }

// Ends a running server first, so there is one at a time. Records, answers, refusals and the
// health setting live in Impl and carry over to the new server.
Result<int> FakeDriverManager::Start(const std::string& host, int port,
                                     const testsupport::ServerTls* tls) {
  Stop();
  auto creds = tls ? testsupport::GrpcServerCredentials(*tls) : grpc::InsecureServerCredentials();
  if (!creds) return Fail("driver manager cannot read its certificate or key");
  grpc::ServerBuilder builder;
  int selected = 0;
  // Port 0 asks for a free port; selected receives the one that was bound and stays 0 if binding
  // failed, which is why it is checked below.
  builder.AddListeningPort(host + ":" + std::to_string(port), creds, &selected);
  builder.RegisterService(impl_.get());
  // Schemas and configurations are large; take whatever the driver sends.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    return Fail("driver manager cannot listen on " + host + ":" + std::to_string(port));
  }
  // Handlers may already be running at this point; they read neither server_ nor port_, so both
  // can be stored late.
  std::lock_guard lock(impl_->mu_);
  impl_->server_ = std::move(server);
  impl_->port_ = selected;
  return selected;
}

void FakeDriverManager::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(impl_->mu_);
    // Taken out under the lock but shut down without it: the handlers need mu_ to finish, and
    // holding it through Shutdown and Wait would deadlock. A second Stop finds null and returns.
    server = std::move(impl_->server_);
  }
  if (!server) return;
  // Streams never end on their own; the deadline cancels them.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server->Wait();
}

int FakeDriverManager::Port() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->port_;
}

// Takes effect with the next health check and replaces the whole error list; leaving errors empty
// clears it.
void FakeDriverManager::SetHealth(Health status, std::vector<std::pair<int, std::string>> errors) {
  std::lock_guard lock(impl_->mu_);
  impl_->health_ = status;
  impl_->healthErrors_ = std::move(errors);
}

std::vector<HealthCall> FakeDriverManager::HealthCalls() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->healthCalls_;
}

// The method is one of "Event", "CommandLog", "UpdateTableData" or "FindTableData"; another name
// is stored but never looked up by a handler. The answer stays until it is replaced.
void FakeDriverManager::SetAnswer(const std::string& method, UnaryAnswer answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->answers_[method] = std::move(answer);
}

void FakeDriverManager::HoldUnary(const std::string& method, bool hold) {
  std::lock_guard lock(impl_->mu_);
  if (hold) {
    impl_->held_.insert(method);
  } else {
    impl_->held_.erase(method);
  }
}

std::vector<UnaryCall> FakeDriverManager::UnaryCalls(const std::string& method) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<UnaryCall> out;
  for (const auto& c : impl_->unary_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Counts the calls since this object was made, not since the wait began: after two Event calls,
// waiting for one more needs n = 3.
bool FakeDriverManager::WaitUnary(const std::string& method, size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : impl_->unary_) count += c.method == method;
    return count >= n;
  });
}

// Affects streams opened from now on; one that is already open keeps running.
void FakeDriverManager::RefuseStream(StreamKind kind, bool refuse) {
  std::lock_guard lock(impl_->mu_);
  if (refuse) {
    impl_->refused_.insert(kind);
  } else {
    impl_->refused_.erase(kind);
  }
}

std::map<StreamKind, std::string> FakeDriverManager::OpenStreams() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->open_;
}

// Waits until a stream of each kind is open and all come from one peer, which means one client
// connection. After a reconnect, pass the old peer as not_peer, so that streams left over from the
// old connection do not satisfy the wait.
bool FakeDriverManager::WaitAllStreams(std::chrono::milliseconds timeout,
                                       const std::string& not_peer) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    // This test comes first because begin() below needs a map that is not empty.
    if (int(impl_->open_.size()) != kStreamKinds) return false;
    const std::string& peer = impl_->open_.begin()->second;
    for (const auto& [kind, p] : impl_->open_) {
      if (p != peer) return false;
    }
    return peer != not_peer;
  });
}

std::vector<StreamInfo> FakeDriverManager::StreamHistory() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->history_;
}

Result<std::string> FakeDriverManager::SendSchema() {
  return impl_->Send(StreamKind::Schema, &Impl::schema_, pb::SchemaRequest());
}

Result<std::string> FakeDriverManager::SendStart(const std::string& config) {
  pb::StartRequest req;
  req.set_config(config);
  return impl_->Send(StreamKind::Start, &Impl::start_, std::move(req));
}

namespace {
// Shared by SendRun and SendWriteTag, whose requests have the same type. The request id is left
// unset, because Send fills it in.
pb::RunRequest MakeRun(const std::string& table, const std::string& device,
                       const std::string& serialNo, const std::string& command) {
  pb::RunRequest req;
  req.set_tableid(table);
  req.set_id(device);
  req.set_serialno(serialNo);
  req.set_command(command);
  return req;
}
}  // namespace

Result<std::string> FakeDriverManager::SendRun(const std::string& table, const std::string& device,
                                               const std::string& serialNo,
                                               const std::string& command) {
  return impl_->Send(StreamKind::Run, &Impl::run_, MakeRun(table, device, serialNo, command));
}

Result<std::string> FakeDriverManager::SendWriteTag(const std::string& table,
                                                    const std::string& device,
                                                    const std::string& serialNo,
                                                    const std::string& command) {
  return impl_->Send(StreamKind::WriteTag, &Impl::writeTag_,
                     MakeRun(table, device, serialNo, command));
}

Result<std::string> FakeDriverManager::SendBatchRun(const std::string& table,
                                                    const std::vector<std::string>& devices,
                                                    const std::string& serialNo,
                                                    const std::string& command) {
  pb::BatchRunRequest req;
  req.set_tableid(table);
  // The devices go into one repeated field in the given order, so the whole batch travels under a
  // single request id.
  for (const auto& d : devices) req.add_id(d);
  req.set_serialno(serialNo);
  req.set_command(command);
  return impl_->Send(StreamKind::BatchRun, &Impl::batchRun_, std::move(req));
}

Result<std::string> FakeDriverManager::SendDebug(const std::string& data) {
  pb::Debug req;
  req.set_data(data);
  return impl_->Send(StreamKind::Debug, &Impl::debug_, std::move(req));
}

Result<std::string> FakeDriverManager::SendHttpProxy(const std::string& type,
                                                     const std::string& headers,
                                                     const std::string& data) {
  pb::HttpProxyRequest req;
  req.set_type(type);
  req.set_headers(headers);
  req.set_data(data);
  return impl_->Send(StreamKind::HttpProxy, &Impl::httpProxy_, std::move(req));
}

// Returns the first reply to the id; later ones appear only in Replies. A reply that arrived
// before this call is found at once, since wait_for tests the condition before it sleeps.
Result<Reply> FakeDriverManager::WaitReply(const std::string& request,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  std::optional<Reply> found;
  impl_->cv_.wait_for(lock, timeout, [&] {
    auto it = impl_->replyIndex_.find(request);
    if (it == impl_->replyIndex_.end()) return false;
    // Copied while the lock is held, because replies_ may move its storage when another reply is
    // added.
    found = impl_->replies_[it->second];
    return true;
  });
  if (!found) return Fail("no reply to " + request);
  return *found;
}

std::vector<Reply> FakeDriverManager::Replies() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->replies_;
}

}  // namespace tsd::testing
