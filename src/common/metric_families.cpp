/*
 * Registers the driver's metric families in the default registry and resolves their series into
 * handles that counting code can keep. Families() builds the whole bundle once through Make();
 * ForTransport() and SetBuildInfo() call it first, then ask the registry for their families again
 * by name. That second request returns the existing family only if help, labels and buckets repeat
 * exactly, so the definitions written there must stay identical to those in Make().
 */
#include "common/metric_families.h"

#include <string>

#include "common/process_metrics.h"
#include "common/strings.h"

namespace tsd::metrics {

namespace {

std::string S(std::string_view v) { return std::string(v); }

CounterFamily& CounterOf(const Def& d, std::vector<std::string> labels = {}) {
  return DefaultRegistry().Counter(S(d.name), S(d.help), labels);
}
GaugeFamily& GaugeOf(const Def& d) { return DefaultRegistry().Gauge(S(d.name), S(d.help)); }
HistogramFamily& HistogramOf(const Def& d, std::vector<std::string> labels) {
  return DefaultRegistry().Histogram(S(d.name), S(d.help), labels,
                                     {kLatencyBuckets.begin(), kLatencyBuckets.end()});
}

// One series per label value of `labels`, in enum order.
template <size_t N>
std::array<Counter*, N> Each(CounterFamily& f, const std::array<std::string_view, N>& labels) {
  // Storing addresses works because a family keeps every series it has made, at a fixed address,
  // for its whole life.
  std::array<Counter*, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = &f.With({S(labels[i])});
  return out;
}

DriverMetrics Make() {
  auto& closed = CounterOf(kConnectionsClosed, {"reason"});
  auto& runs = CounterOf(kScriptRuns, {"handler"});
  auto& failures = CounterOf(kScriptFailures, {"handler"});
  auto& timeouts = CounterOf(kScriptTimeouts, {"handler"});
  auto& seconds = HistogramOf(kScriptSeconds, {"handler"});
  // Indexed by HandlerKind, so kHandlerLabels must follow the enum's order: kCommand is 2 and
  // kHandlerLabels[2] is "command".
  std::array<const ScriptMetrics*, size_t(HandlerKind::kCount)> scripts{};
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::vector<std::string> kind{S(kHandlerLabels[i])};
    // Lives as long as the registry: never destroyed.
    scripts[i] = new ScriptMetrics{runs.With(kind), failures.With(kind), timeouts.With(kind),
                                   seconds.With(kind)};
  }
  // The transport-labelled families exist from the start, their series once a transport is built.
  CounterOf(kPointsPublished, {"transport"});
  // The order of these names is part of the definition: ForTransport() repeats it and passes its
  // values in the same order, transport first.
  CounterOf(kPointsFailed, {"transport", "reason"});
  HistogramOf(kPublishSeconds, {"transport"});
  DefaultRegistry().Gauge(S(kBuildInfo.name), S(kBuildInfo.help), {"version"});
  AddProcessCollector(DefaultRegistry());

  // With() without arguments passes an empty value list, which fits only a family without labels
  // and yields its single series.
  return DriverMetrics{
      .connections_open = GaugeOf(kConnectionsOpen).With(),
      .connections_accepted = CounterOf(kConnectionsAccepted).With(),
      .connections_closed = Each(closed, kCloseReasonLabels),
      .bytes_received = CounterOf(kBytesReceived).With(),
      .bytes_sent = CounterOf(kBytesSent).With(),
      .packets_cut = CounterOf(kPacketsCut).With(),
      .records_parsed = CounterOf(kRecordsParsed).With(),
      .scripts = scripts,
      .commands_received = Each(CounterOf(kCommandsReceived, {"kind"}), kCommandLabels),
      .commands_routed = CounterOf(kCommandsRouted).With(),
      .commands_failed = CounterOf(kCommandsFailed).With(),
      .commands_no_connection = CounterOf(kCommandsNoConnection).With(),
      .timer_ticks = CounterOf(kTimerTicks).With(),
      .timer_overlaps_skipped = CounterOf(kTimerOverlaps).With(),
      .link_streams_open = GaugeOf(kLinkStreamsOpen).With(),
      .link_reconnects = CounterOf(kLinkReconnects).With(),
      .etcd_failures = Each(CounterOf(kEtcdFailures, {"call"}), kEtcdCallLabels),
      .platform_failures = Each(CounterOf(kPlatformFailures, {"call"}), kPlatformCallLabels),
  };
}

}  // namespace

const DriverMetrics& Families() {
  // Initialization of a local static runs once even when threads race here, so Make() is not
  // repeated. The object is never deleted, which keeps handles usable during process exit.
  static const DriverMetrics* m = new DriverMetrics(Make());
  return *m;
}

TransportMetrics ForTransport(std::string_view type) {
  // Ensures the full set is registered even when a transport is built before anything else asks
  // for metrics.
  Families();
  // Label values are compared exactly, so "MQTT" and "mqtt" would otherwise become two series.
  const std::string t = ToLower(std::string(type));
  auto& reg = DefaultRegistry();
  auto& failed = reg.Counter(S(kPointsFailed.name), S(kPointsFailed.help), {"transport", "reason"});
  return TransportMetrics{
      .points_published =
          &reg.Counter(S(kPointsPublished.name), S(kPointsPublished.help), {"transport"}).With({t}),
      .points_invalid = &failed.With({t, "invalid"}),
      .points_publish_failed = &failed.With({t, "publish"}),
      .publish_seconds = &reg.Histogram(S(kPublishSeconds.name), S(kPublishSeconds.help),
                                        {"transport"},
                                        {kLatencyBuckets.begin(), kLatencyBuckets.end()})
                              .With({t}),
  };
}

void SetBuildInfo(std::string_view version) {
  Families();
  // A later call with another version would add a second series and leave the first at 1.
  DefaultRegistry().Gauge(S(kBuildInfo.name), S(kBuildInfo.help), {"version"}).With({S(version)}).Set(1);
}

}  // namespace tsd::metrics
