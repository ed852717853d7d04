// A stand-in for the platform's core and spm services: table-data calls and both token methods on
// one gRPC server on a free loopback port. Records every call with its metadata; answers are set
// by the test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpc_server_tls.h"

namespace tsd::testsupport {

// The platform's uniform response record.
struct FakeReply {
  bool status = true;
  int code = 0;
  std::string info;
  std::string detail;
  std::string result;  // JSON text
  int64_t count = 0;

  static FakeReply Success(std::string result, int64_t count = 0) {
    FakeReply r;
    r.result = std::move(result);
    r.count = count;
    return r;
  }
  static FakeReply Refused(std::string info, std::string detail) {
    FakeReply r;
    r.status = false;
    r.info = std::move(info);
    r.detail = std::move(detail);
    return r;
  }
};

struct FakeCall {
  std::string method;  // "Query", "Create", "Update", "AppToken", "UserToken"
  std::string table;
  std::string id;
  std::string body;  // query or data JSON; "ak:sk" for token calls
  std::multimap<std::string, std::string> metadata;

  std::string Meta(const std::string& key) const {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  }
  bool HasMeta(const std::string& key) const { return metadata.count(key) > 0; }
};

class FakePlatformCore {
 public:
  // Plain TCP, or TLS with `tls`.
  static std::unique_ptr<FakePlatformCore> Start(const ServerTls* tls = nullptr);
  ~FakePlatformCore();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The registry record of this instance, as the platform's services publish it.
  std::string RegistryRecord(const std::string& id, const std::string& name,
                             const std::map<std::string, std::string>& metadata = {}) const;

  // Answers of the table-data methods; by default {status true, result "{}"}.
  void SetTableHandler(std::function<FakeReply(const FakeCall&)> h);
  // While held, table-data calls are taken and never answered (token calls still are); each ends
  // when the caller's deadline cancels it.
  void HoldTableCalls(bool hold);
  // Answers of both token methods; by default a token "tok-<n>" valid for an hour.
  void SetTokenHandler(std::function<FakeReply(const FakeCall&)> h);
  std::vector<FakeCall> Calls() const;
  int CountOf(const std::string& method) const;
  void Clear();

  struct Impl;

 private:
  FakePlatformCore() = default;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsd::testsupport
