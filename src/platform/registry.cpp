/*
 * Keeps a live list of a service's instances from etcd and hands out gRPC channels to them.
 * ServiceWatcher lists the service's prefix once in its constructor, then its thread watches the
 * prefix and reads the whole list again on changes. ServiceConn::Pick filters a copy of that list,
 * takes the addresses in turn and caches a channel for each address. In the watcher, mu_ guards
 * the list and its revision, while stop_mu_ guards the stop flag that the thread checks between
 * watches.
 */
#include "platform/registry.h"

#include <grpcpp/grpcpp.h>

#include "log/log.h"

namespace tsd::platform {

namespace {
// Pause before re-establishing a broken registry watch.
constexpr auto kRewatchDelay = std::chrono::seconds(1);
}  // namespace

std::string Instance::Endpoint(std::string_view scheme) const {
  const std::string want = std::string(scheme) + "://";
  for (const auto& e : endpoints) {
    if (!e.starts_with(want)) continue;
    std::string rest = e.substr(want.size());
    // Drop any path or query the URL carries.
    if (auto slash = rest.find_first_of("/?"); slash != std::string::npos) rest.resize(slash);
    if (!rest.empty()) return rest;
  }
  return {};
}

bool InstancePasses(const StringMap& filter, const StringMap& metadata) {
  if (filter.empty()) return true;
  if (metadata.empty()) return false;
  // The test runs over the metadata, not the filter: each entry must appear in the filter with the
  // same value. With filter {a:1, b:2}, metadata {a:1} passes and {a:1, c:3} does not.
  for (const auto& [k, v] : metadata) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

Result<Instance> ParseInstance(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("registry record is not an object");
  Instance in;
  JsonObjectReader r(*doc, "ServiceInstance");
  if (auto st = r.ReadString("id", in.id); !st) return Fail(st.error());
  if (auto st = r.ReadString("name", in.name); !st) return Fail(st.error());
  if (auto st = r.ReadString("version", in.version); !st) return Fail(st.error());
  if (auto st = r.ReadStringList("endpoints", in.endpoints); !st) return Fail(st.error());
  // Metadata that is absent or not an object leaves the map empty, but a single non-string value
  // rejects the whole record.
  if (const Json* md = r.Find("metadata"); md && md->is_object()) {
    for (const auto& [k, v] : md->items()) {
      if (!v.is_string()) return Fail("registry record metadata values must be strings");
      in.metadata[k] = v.get<std::string>();
    }
  }
  return in;
}

ServiceWatcher::ServiceWatcher(std::shared_ptr<EtcdClient> etcd, std::string prefix)
    : etcd_(std::move(etcd)), prefix_(std::move(prefix)) {
  // Listing before the thread starts lets Instances answer as soon as the constructor returns. A
  // failure is not reported here; the thread gets the flag and tries again.
  const bool listed = Refresh().has_value();
  thread_ = std::thread([this, listed] { Run(listed); });
}

ServiceWatcher::~ServiceWatcher() { Stop(); }

std::vector<Instance> ServiceWatcher::Instances() const {
  MutexLock lock(mu_);
  return instances_;
}

// Reads and parses without holding mu_, so Instances does not wait for etcd. A failed read leaves
// the previous list and revision in place.
Status ServiceWatcher::Refresh() {
  auto kvs = etcd_->RangePrefix(prefix_);
  if (!kvs) return Fail(kvs.error());
  std::vector<Instance> found;
  for (const auto& kv : kvs->first) {
    // "<ns>/core" must not pick up the instances of "<ns>/core-x".
    if (kv.key.size() > prefix_.size() && kv.key[prefix_.size()] != '/') continue;
    auto in = ParseInstance(kv.value);
    if (!in) {
      log::Logger().Warnf("registry record {} ignored: {}", kv.key, in.error());
      continue;
    }
    found.push_back(std::move(*in));
  }
  MutexLock lock(mu_);
  instances_ = std::move(found);
  revision_ = kvs->second;
  return Ok();
}

bool ServiceWatcher::Pause() {
  MutexLock lock(stop_mu_);
  // The deadline is fixed before the loop, so a spurious wake-up does not lengthen the pause; Stop
  // ends it early.
  const auto until = std::chrono::steady_clock::now() + kRewatchDelay;
  while (!stopped_ && std::chrono::steady_clock::now() < until) stop_cv_.WaitUntil(lock, until);
  return stopped_;
}

void ServiceWatcher::Run(bool listed) {
  while (true) {
    // List, then watch from the revision of the list: a watch alone would never report the
    // instances that were already there, which is what is missing after etcd was unreachable
    // (at start or through a restart of etcd).
    if (!listed && !(listed = Refresh().has_value())) {
      if (Pause()) return;
      continue;
    }
    int64_t from;
    {
      MutexLock lock(mu_);
      // A list read at revision 41 already contains change 41, so the watch starts at 42 and
      // leaves no gap in between.
      from = revision_ ? revision_ + 1 : 0;
    }
    auto st = etcd_->WatchPrefix(prefix_, from, [this](const std::vector<WatchEvent>&) {
      // Re-reading the whole prefix keeps the list right whatever order events arrive in.
      (void)Refresh();
    }, handle_);
    {
      MutexLock lock(stop_mu_);
      // Tested before logging, so that a deliberate stop is not logged as a broken watch.
      if (stopped_ || handle_.Cancelled()) return;
    }
    if (!st) log::Logger().Debugf("registry watch of {} ended: {}", prefix_, st.error());
    if (Pause()) return;
    // Whatever happened while the watch was down is caught up by listing again.
    listed = false;
  }
}

void ServiceWatcher::Stop() {
  {
    // The flag changes under the lock so that Pause cannot miss the signal between its check and
    // its wait. The thread can block in Pause or in the watch, so both are ended before the join;
    // a repeated call finds nothing left to join.
    MutexLock lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.SignalAll();
  handle_.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ServiceWatcher> Registry::Watch(const std::string& service) const {
  return std::make_unique<ServiceWatcher>(etcd_, ns_ + "/" + service);
}

// Limit counts MiB, and zero or less means 100, or 104857600 bytes. 2048 would give 2147483648,
// one more than an int holds, so it is capped at 2147483647. A null transport means plain TCP.
ServiceConn::ServiceConn(std::string service, const Registry& registry, const Config& cfg,
                         std::shared_ptr<const GrpcTransport> transport)
    : service_(std::move(service)),
      filter_(cfg.FilterFor(service_)),
      limit_bytes_(int(std::min<int64_t>((cfg.Limit > 0 ? cfg.Limit : 100) * 1048576,
                                         std::numeric_limits<int>::max()))),
      debug_(cfg.Debug),
      transport_(transport ? std::move(transport) : std::make_shared<const GrpcTransport>()),
      watcher_(registry.Watch(service_)) {}

ServiceConn::~ServiceConn() { Close(); }

Result<std::shared_ptr<grpc::Channel>> ServiceConn::Pick() {
  const auto logger = log::Logger();
  std::vector<std::string> passing;
  for (const auto& in : watcher_->Instances()) {
    const std::string addr = in.Endpoint("grpc");
    if (debug_ && logger.Enabled(log::Level::Debug))
      logger.Debugf("client metadata nodes, Scheme: {}, Metadata: {}, Address: {}", "grpc",
                    PlusV(GoValue::FromJson(Json(in.metadata))), addr);
    if (addr.empty() || !InstancePasses(filter_, in.metadata)) continue;
    passing.push_back(addr);
  }
  if (passing.empty())
    return Fail(fmt::format("rpc error: code = Unavailable desc = no instance of service {} available",
                            service_));
  // Successive calls rotate through the list: with three addresses, counter value 4 picks index 1.
  // The empty check above also keeps the modulo from dividing by zero.
  const std::string& addr = passing[next_.fetch_add(1) % passing.size()];
  MutexLock lock(mu_);
  // Lookup and creation share one lock, so concurrent callers get the same channel for an address.
  // An entry stays cached after its instance disappears, until Close.
  auto& ch = channels_[addr];
  if (!ch) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(limit_bytes_);
    args.SetMaxReceiveMessageSize(limit_bytes_);
    transport_->Apply(args);
    ch = grpc::CreateCustomChannel(addr, transport_->Credentials(), args);
  }
  return ch;
}

void ServiceConn::Close() {
  // Joins the watcher's thread before the channels are dropped. Channels that Pick already
  // returned live on through their shared pointers.
  if (watcher_) watcher_->Stop();
  MutexLock lock(mu_);
  channels_.clear();
}

}  // namespace tsd::platform
