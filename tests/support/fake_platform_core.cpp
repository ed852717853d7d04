/*
 * Answers table-data and token calls from an in-process gRPC server and records them for the test
 * to inspect. The three service classes turn each request into a FakeCall and pass it to
 * Impl::Handle, which logs it, waits while table calls are held and picks the answer; Fill then
 * copies that into the response. Server threads and the test share the call log and both handlers
 * under one mutex, while the hold flag and token counter are atomics.
 */
#include "fake_platform_core.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/api/core.grpc.pb.h"
#include "proto/api/spm.grpc.pb.h"

namespace tsd::testsupport {

struct FakePlatformCore::Impl {
  mutable std::mutex mu;
  std::vector<FakeCall> calls;
  std::function<FakeReply(const FakeCall&)> table;
  std::function<FakeReply(const FakeCall&)> token;
  std::atomic<int> tokens{0};
  std::atomic<bool> hold{false};

  FakeReply Handle(FakeCall call, grpc::ServerContext* ctx) {
    // gRPC hands out metadata as string_refs without a terminating zero, so the strings are built
    // from pointer and size.
    for (const auto& [k, v] : ctx->client_metadata())
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::function<FakeReply(const FakeCall&)> h;
    const bool is_token = call.method == "AppToken" || call.method == "UserToken";
    {
      std::lock_guard lock(mu);
      // Recorded before any waiting, so a test can already see a call that is still held.
      calls.push_back(call);
      // The handler is copied under the lock and run after it is released, so it may itself use
      // Calls() or CountOf() without deadlocking. A call already held keeps the handler it copied
      // here, even if the test sets another meanwhile.
      h = is_token ? token : table;
    }
    // A held table service took the call and never answers; the caller's deadline ends it.
    while (!is_token && hold && !ctx->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (h) return h(call);
    FakeReply r;
    if (is_token) {
      // expiresAt is in Unix seconds, one hour ahead. Both token methods share the counter, which
      // rises before use: the first default answer carries tok-1, the next tok-2.
      r.result = "{\"tokenType\":\"Bearer\",\"expiresAt\":" + std::to_string(std::time(nullptr) + 3600) +
                 ",\"accessToken\":\"tok-" + std::to_string(++tokens) + "\"}";
    } else {
      r.result = "{}";
    }
    return r;
  }

  // A refusal travels in these fields while the RPC itself still returns OK, so the caller sees a
  // platform answer and not a transport error.
  static void Fill(const FakeReply& r, api::Response* resp) {
    resp->set_status(r.status);
    resp->set_code(r.code);
    resp->set_info(r.info);
    resp->set_detail(r.detail);
    resp->set_result(r.result);
    resp->set_count(r.count);
  }

  struct Table final : core::TableDataService::Service {
    Impl* impl;
    grpc::Status Query(grpc::ServerContext* ctx, const core::QueryDataRequest* req,
                       api::Response* resp) override {
      Fill(impl->Handle({"Query", req->table(), "", req->query(), {}}, ctx), resp);
      return grpc::Status::OK;
    }
    grpc::Status Create(grpc::ServerContext* ctx, const core::CreateDataRequest* req,
                        api::Response* resp) override {
      Fill(impl->Handle({"Create", req->table(), "", req->data(), {}}, ctx), resp);
      return grpc::Status::OK;
    }
    grpc::Status Update(grpc::ServerContext* ctx, const core::UpdateDataRequest* req,
                        api::Response* resp) override {
      Fill(impl->Handle({"Update", req->table(), req->id(), req->data(), {}}, ctx), resp);
      return grpc::Status::OK;
    }
  } table_service;
  struct App final : core::AppService::Service {
    Impl* impl;
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                          api::Response* resp) override {
      Fill(impl->Handle({"AppToken", "", "", req->ak() + ":" + req->sk(), {}}, ctx), resp);
      return grpc::Status::OK;
    }
  } app_service;
  struct User final : spm::UserService::Service {
    Impl* impl;
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                          api::Response* resp) override {
      Fill(impl->Handle({"UserToken", "", "", req->ak() + ":" + req->sk(), {}}, ctx), resp);
      return grpc::Status::OK;
    }
  } user_service;
  // Declared last and so destroyed first, while the services and the mutex its threads use still
  // exist.
  std::unique_ptr<grpc::Server> server;
};

std::unique_ptr<FakePlatformCore> FakePlatformCore::Start(const ServerTls* tls) {
  std::unique_ptr<FakePlatformCore> f(new FakePlatformCore());
  f->impl_ = std::make_unique<Impl>();
  auto& impl = *f->impl_;
  // The back pointers must be set before BuildAndStart, since a request may arrive as soon as the
  // server runs.
  impl.table_service.impl = &impl;
  impl.app_service.impl = &impl;
  impl.user_service.impl = &impl;
  grpc::ServerBuilder b;
  auto creds = tls ? GrpcServerCredentials(*tls) : grpc::InsecureServerCredentials();
  if (!creds) return nullptr;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port to port_, which stays 0 if
  // binding fails.
  b.AddListeningPort("127.0.0.1:0", creds, &f->port_);
  b.RegisterService(&impl.table_service);
  b.RegisterService(&impl.app_service);
  b.RegisterService(&impl.user_service);
  impl.server = b.BuildAndStart();
  if (!impl.server || f->port_ == 0) return nullptr;
  return f;
}

FakePlatformCore::~FakePlatformCore() {
  // Calls still running after one second are cancelled, which also ends the wait loop of held
  // table calls. The checks cover a Start that gave up before there was a server.
  if (impl_ && impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

std::string FakePlatformCore::RegistryRecord(const std::string& id, const std::string& name,
                                             const std::map<std::string, std::string>& metadata) const {
  std::string md = "{";
  for (const auto& [k, v] : metadata) {
    // A size above 1 means an entry follows the opening brace, so a=1 and b=2 give
    // {"a":"1","b":"2"} and an empty map gives {}.
    if (md.size() > 1) md += ",";
    md += "\"" + k + "\":\"" + v + "\"";
  }
  md += "}";
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"version\":\"v1\",\"metadata\":" + md +
         ",\"endpoints\":[\"http://" + address() + "\",\"grpc://" + address() + "\"]}";
}

void FakePlatformCore::SetTableHandler(std::function<FakeReply(const FakeCall&)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->table = std::move(h);
}

// Held calls poll this flag every 10 ms, so clearing it lets them go on to be answered.
void FakePlatformCore::HoldTableCalls(bool hold) { impl_->hold = hold; }

void FakePlatformCore::SetTokenHandler(std::function<FakeReply(const FakeCall&)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(h);
}

std::vector<FakeCall> FakePlatformCore::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

int FakePlatformCore::CountOf(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& c : impl_->calls) n += c.method == method;
  return n;
}

// Drops only the recorded calls; handlers, the hold flag and the token counter keep their state.
void FakePlatformCore::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

}  // namespace tsd::testsupport
