// The driver-manager link: the driver dials the driver manager, which then sends its requests
// (schema, start, run, write-tag, batch-run, debug, http-proxy) on seven long-lived bidirectional
// streams. Every request is handled in a task of its own and answered on its stream with a
// GrpcResult JSON tagged with the request's identifier.
//
// Connection cycles: dial, open the seven streams, health-check until the driver manager stops
// answering, no longer knows this driver or fewer than seven streams are open; then close the
// connection and start over after WaitTime. The driver keeps its last configuration throughout.
//
// Request handling never belongs to a cycle: a request in flight runs to completion (or to its
// Timeout deadline) even when its cycle ends; its reply is then lost and logged.
//
// Threads: one link loop, per cycle seven stream loops (each also receiving on its stream), and a
// fixed pool of `Workers` threads that carry out the requests, plus one thread for start requests
// so that starts run one at a time in arrival order and never wait behind commands. Requests the
// pool cannot take yet wait in arrival order; one whose Timeout passed while it waited is answered
// with the deadline error instead of being run.
//
// Locks: `lock_` (connection) is never held while calling the driver or waiting on the network; a
// stream's write lock is taken only to send one reply or to close the stream. No two link locks
// are ever held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "sdk/config.h"
#include "sdk/driver.h"
#include "sdk/entity.h"
#include "sdk/link_pool.h"
#include "sdk/points.h"
#include "sdk/readiness.h"

namespace tsd::sdk {

class App;

// The reply to every stream request: {"code", "error", "result"}, all three always present.
struct GrpcResult {
  int Code = 200;
  std::string Error;
  Json Result;  // null on failure
};
std::string EncodeGrpcResult(const GrpcResult& r);
// 200 with the value, or 400 with the error's text and a null result.
GrpcResult ToGrpcResult(const Result<Json>& r);

// The identity every stream is opened with: lower-case keys, values as lower-case hexadecimal of
// their UTF-8 bytes (gRPC metadata values must be printable ASCII; names may be Chinese).
std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Config& cfg);

// What a start request's configuration tells the link itself; the rest belongs to the driver.
struct InstanceDevice {
  std::string Id;
};
struct InstanceTable {
  std::string Id;
  std::vector<InstanceDevice> Devices;
};
struct Instance {
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<InstanceTable> Tables;
};
// Lenient: keys in any letter case, unknown keys ignored, a value of the wrong type fails.
Result<Instance> DecodeInstance(std::string_view config);

// Header map of an http-proxy request: a JSON object from header name to list of values.
Result<std::map<std::string, std::vector<std::string>>> DecodeProxyHeaders(std::string_view headers);

// Which tables the last well-formed start request listed each device under. A start request
// replaces the whole content at once: readers see either the old or the new lists, never a mix.
class LinkTableCache final : public TableCache {
 public:
  struct Snapshot {
    std::map<std::string, std::string, std::less<>> latest;           // device -> last table
    std::map<std::string, std::set<std::string>, std::less<>> all;    // device -> every table
  };

  // Lists every device under its tables, in order; a device listed twice maps to the later table.
  void Replace(const std::vector<InstanceTable>& tables);

  std::optional<std::string> TableOf(std::string_view device) const override;
  size_t TableCount(std::string_view device) const override;
  std::set<std::string> TablesOf(std::string_view device) const;

 private:
  std::shared_ptr<const Snapshot> Current() const EXCLUDES(mu_);

  mutable Mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_) = std::make_shared<Snapshot>();
};

class Client {
 public:
  // `cfg` is the process settings record; its group id is replaced by start requests. `tables`
  // lets the publishing services hold the caches before the link exists; one is made if absent.
  // `readiness` learns whether all streams are open (absent: ProcessReadiness()).
  explicit Client(Config& cfg, std::shared_ptr<LinkTableCache> tables = nullptr,
                  Readiness* readiness = nullptr);
  // Stops the link and waits for the requests still queued or running.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the request threads and the link loop in the background and returns at once. Call once.
  void Start(App& app, Driver& driver) EXCLUDES(clean_mu_);
  // Ends the link loop and closes the current connection. Requests in flight finish on their own.
  void Stop() EXCLUDES(clean_mu_, lock_);

  // The driver manager's unary services. They carry no identity metadata and honour the caller's
  // deadline; a caller without one (a script reporting a command, a work-table update) gets the
  // link's Timeout, so a driver manager that accepts a call and never answers costs an error, not
  // a thread.
  Status RunLog(const Context& ctx, const Log& l) const;
  Status WriteEvent(const Context& ctx, const Event& e) const;
  // Looks a device record up and decodes the record's JSON into `dest`.
  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                    Json& dest) const;
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const std::map<std::string, Value>& data) const;

  // The table caches, for the publishing services.
  std::shared_ptr<const LinkTableCache> Tables() const { return tables_; }
  // Streams open at this moment.
  int32_t StreamCount() const { return streamCount_.load(); }

  // Requests waiting for a request thread now (start requests included).
  size_t QueuedRequests() const;

  struct Conn;
  struct StreamDef;
  struct Request;
  using Sender = std::function<Status(const std::string&)>;

 private:
  // The seven streams, in the order their loops are started.
  static const std::vector<StreamDef>& Streams();

  void loop(Context runCtx);
  Status run(const Context& runCtx);
  Status connDriver() EXCLUDES(lock_);
  void close() EXCLUDES(lock_);
  void healthCheck(const Context& cycle);
  void streamLoop(const StreamDef& def, const Context& cycle);
  std::shared_ptr<Conn> conn() const EXCLUDES(lock_);
  // Records that a stream opened (+1) or ended (-1) for the gauge and the readiness.
  void streamsChanged(int32_t delta) EXCLUDES(ready_mu_);
  Context withGroup(const Context& ctx) const;

  // How a stream ended: why, and whether it was our own closing of the connection (a stop, the
  // end of a cycle) that cancelled it rather than a failure.
  struct StreamEnd {
    Error error;
    bool cancelledByUs = false;
  };
  // Opens one stream and receives on it until it ends; `T` describes the stream's messages.
  template <typename T>
  StreamEnd serveStream(const StreamDef& def, const Context& sctx);
  // The start request's own steps, run on arrival: false when it was refused and answered.
  bool admitStart(const StreamDef& def, const std::string& config, const Sender& send);
  // Queues a request; it runs under a deadline of Timeout counted from now.
  void submit(const StreamDef& def, bool start, Request req, Sender send);
  // Runs the driver call, turns its outcome into a GrpcResult and sends it with `send`.
  void handle(const StreamDef& def, const Context& ctx, const Request& req, const Sender& send);
  void reply(const StreamDef& def, const Context& ctx, const GrpcResult& result,
             const Sender& send);

  Config& cfg_;
  App* app_ = nullptr;
  Driver* driver_ = nullptr;

  mutable SharedMutex lock_;  // held for writing while the connection is dialled or closed
  std::shared_ptr<Conn> conn_ GUARDED_BY(lock_);

  Mutex clean_mu_;
  Context::CancelFunc clean_ GUARDED_BY(clean_mu_);
  std::jthread loop_;

  std::shared_ptr<LinkTableCache> tables_;
  std::atomic<int32_t> streamCount_{0};
  Readiness* readiness_;
  // Serialises readiness updates so that the last one always reflects the latest stream count.
  Mutex ready_mu_;
  bool connectedOnce_ = false;  // link loop only
  // Made by Start before the link loop exists and kept until the destructor has drained them.
  std::unique_ptr<RequestPool> requests_;
  std::unique_ptr<RequestPool> starts_;
};

}  // namespace tsd::sdk
