// A driver manager for tests and for script authors (tools/dm-sim): it serves the driver-manager
// service, answers health checks, accepts the driver's seven streams, sends requests on them and
// collects the replies, run logs, events and table updates the driver sends.
//
// The real driver manager is a separate product; this one speaks the same messages and keeps
// everything it receives in memory so that tests can wait for it and look at it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "grpc_server_tls.h"

namespace tsd::testing {

enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr int kStreamKinds = 7;
std::string_view StreamName(StreamKind kind);

// Health answers; the values are the wire values.
enum class Health { Unknown = 0, Serving = 1, NotServing = 2, ServiceUnknown = 3 };

// One stream the driver opened.
struct StreamInfo {
  StreamKind kind;
  std::string peer;                               // the driver's address, one per connection
  std::multimap<std::string, std::string> metadata;  // what the driver sent when opening it
};

// One reply of the driver: the request identifier and the GrpcResult JSON.
struct Reply {
  StreamKind kind;
  std::string request;
  std::string message;
};

// A unary call of the driver. For "FindTableData" the fields of the lookup are filled, for the
// others `project` and `data`.
struct UnaryCall {
  std::string method;  // "CommandLog", "Event", "UpdateTableData", "FindTableData"
  std::string project;
  std::string data;
  std::string projectId, service, driverId, tableId, tableDataId;
};

struct HealthCall {
  std::string service, projectId, driverId, peer;
};

// How a unary call is answered.
struct UnaryAnswer {
  bool status = true;
  std::string info;
  std::string result;
};

class FakeDriverManager {
 public:
  // Called from server threads as things happen; each may be left empty.
  struct Observer {
    std::function<void(const StreamInfo&)> streamOpened;
    std::function<void(const StreamInfo&)> streamClosed;
    std::function<void(const Reply&)> reply;
    std::function<void(const UnaryCall&)> unary;
    std::function<void(const HealthCall&)> health;
  };

  explicit FakeDriverManager(Observer observer = {});
  ~FakeDriverManager();
  FakeDriverManager(const FakeDriverManager&) = delete;
  FakeDriverManager& operator=(const FakeDriverManager&) = delete;

  // Listens on host:port (port 0: any free port) and returns the port. Can be called again after
  // Stop, for example with the same port to play a restarted driver manager. With `tls` it
  // speaks TLS only.
  Result<int> Start(const std::string& host, int port, const testsupport::ServerTls* tls = nullptr);
  // Ends every stream and stops listening. What was received is kept.
  void Stop();
  int Port() const;

  void SetHealth(Health status, std::vector<std::pair<int, std::string>> errors = {});
  std::vector<HealthCall> HealthCalls() const;

  // Answers for "CommandLog", "Event", "UpdateTableData", "FindTableData"; the default is
  // {status true, no info, result "{}"}.
  void SetAnswer(const std::string& method, UnaryAnswer answer);
  // A held method records its calls but never answers them; each ends when the driver's deadline
  // cancels it.
  void HoldUnary(const std::string& method, bool hold);
  std::vector<UnaryCall> UnaryCalls(const std::string& method) const;
  bool WaitUnary(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;

  // A refused stream kind is ended as soon as the driver opens it (a driver manager that lacks it).
  void RefuseStream(StreamKind kind, bool refuse);

  // Streams open now, and the peer of each.
  std::map<StreamKind, std::string> OpenStreams() const;
  // Waits until all seven streams are open, from one peer different from `not_peer` when given.
  bool WaitAllStreams(std::chrono::milliseconds timeout, const std::string& not_peer = "") const;
  // Every stream opened so far, in order.
  std::vector<StreamInfo> StreamHistory() const;

  // Requests on the driver's streams. Each returns the request identifier, or an error when the
  // stream is not open or the send fails.
  Result<std::string> SendSchema();
  Result<std::string> SendStart(const std::string& config);
  Result<std::string> SendRun(const std::string& table, const std::string& device,
                              const std::string& serialNo, const std::string& command);
  Result<std::string> SendWriteTag(const std::string& table, const std::string& device,
                                   const std::string& serialNo, const std::string& command);
  Result<std::string> SendBatchRun(const std::string& table, const std::vector<std::string>& devices,
                                   const std::string& serialNo, const std::string& command);
  Result<std::string> SendDebug(const std::string& data);
  Result<std::string> SendHttpProxy(const std::string& type, const std::string& headers,
                                    const std::string& data);

  // The reply to one request, waiting for it up to `timeout`.
  Result<Reply> WaitReply(const std::string& request, std::chrono::milliseconds timeout) const;
  std::vector<Reply> Replies() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsd::testing
