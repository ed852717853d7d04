// Every metric the driver exposes, with its name and help text, and the handles that count them.
//
// Labels take fixed sets of values only (a reason, a handler kind, a transport, a call), never a
// device, table or connection: the number of series stays the same however many devices connect,
// and nothing that identifies a device reaches the metrics endpoint.
//
// Handles for the enumerated labels are made when Families() is first called, so every series is
// exposed (at zero) from the start. Code on the hot path keeps the reference it needs:
//
//   metrics::Counter& received_ = metrics::Families().bytes_received;   // at set-up
//   received_.Inc(n);                                                   // per read
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common/metrics.h"

namespace tsd::metrics {

// Bucket bounds, in seconds, of the run-time and latency histograms: from 100 µs (a short script,
// an MQTT publish) to 10 s (a script near its time limit, a Kafka broker that is slow to
// acknowledge).
inline constexpr std::array<double, 16> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};

struct Def {
  std::string_view name;
  std::string_view help;
};

// ---- Device connections ----
inline constexpr Def kConnectionsOpen{"tcp_driver_connections_open",
                                      "Device connections open now."};
inline constexpr Def kConnectionsAccepted{"tcp_driver_connections_accepted_total",
                                          "Device connections accepted."};
inline constexpr Def kConnectionsClosed{
    "tcp_driver_connections_closed_total",
    "Device connections closed, by reason: peer_closed (the device ended the connection or it "
    "broke), split_failure (the split script failed), buffer_overflow (the receive buffer filled "
    "without a packet), driver_stop (a driver start or stop closed it)."};
inline constexpr Def kBytesReceived{"tcp_driver_received_bytes_total",
                                    "Bytes received from devices."};
inline constexpr Def kBytesSent{"tcp_driver_sent_bytes_total", "Bytes sent to devices."};
inline constexpr Def kPacketsCut{"tcp_driver_packets_cut_total",
                                 "Packets the split script cut from device byte streams."};
inline constexpr Def kRecordsParsed{"tcp_driver_records_parsed_total",
                                    "Records returned by the data-processing script."};

// ---- Publishing ----
inline constexpr Def kPointsPublished{
    "tcp_driver_points_published_total",
    "Data-point messages published, by transport (mqtt, kafka, rabbit)."};
inline constexpr Def kPointsFailed{
    "tcp_driver_points_failed_total",
    "Data-point messages not published, by transport and reason: invalid (rejected before "
    "publishing: no table, no device or no usable value), publish (the transport failed or timed "
    "out)."};
inline constexpr Def kPublishSeconds{
    "tcp_driver_publish_latency_seconds",
    "Time the transport took to publish one message (points, warnings, driver logs), by "
    "transport."};

// ---- Scripts ----
inline constexpr Def kScriptRuns{
    "tcp_driver_script_runs_total",
    "Handler script runs, by handler kind (split, parse, command, connection, timer)."};
inline constexpr Def kScriptFailures{"tcp_driver_script_failures_total",
                                     "Handler script runs that ended with an error, by handler "
                                     "kind (time-limit interruptions included)."};
inline constexpr Def kScriptTimeouts{"tcp_driver_script_time_limit_interruptions_total",
                                     "Handler script runs ended by the per-call time limit, by "
                                     "handler kind."};
inline constexpr Def kScriptSeconds{"tcp_driver_script_run_seconds",
                                    "Run time of handler scripts, by handler kind."};

// ---- Commands ----
inline constexpr Def kCommandsReceived{
    "tcp_driver_commands_received_total",
    "Commands received from the driver manager, by kind (run, write_tag, batch_run; a batch "
    "counts once per device)."};
inline constexpr Def kCommandsRouted{"tcp_driver_commands_routed_total",
                                     "Commands handed to the connection that serves the device."};
inline constexpr Def kCommandsFailed{
    "tcp_driver_commands_failed_total",
    "Commands answered with an error, except those for a device without a connection."};
inline constexpr Def kCommandsNoConnection{
    "tcp_driver_commands_no_connection_total",
    "Commands refused because no open connection serves the device."};

// ---- Timers ----
inline constexpr Def kTimerTicks{"tcp_driver_timer_ticks_total", "Timer script runs started."};
inline constexpr Def kTimerOverlaps{
    "tcp_driver_timer_overlaps_skipped_total",
    "Timer ticks skipped because the previous run of the same timer was still going."};

// ---- Platform ----
inline constexpr Def kLinkStreamsOpen{"tcp_driver_link_streams_open",
                                      "Driver-manager streams open now (seven when healthy)."};
inline constexpr Def kLinkReconnects{
    "tcp_driver_link_reconnects_total",
    "New connections to the driver manager after the first (a health check failed, the driver "
    "manager did not know this driver, or too few streams were open)."};
inline constexpr Def kEtcdFailures{
    "tcp_driver_etcd_failures_total",
    "Failed etcd calls, by call (dial, authenticate, range, watch, member_list, status)."};
inline constexpr Def kPlatformFailures{
    "tcp_driver_platform_api_failures_total",
    "Failed platform API calls, by call (query, create, update, token)."};

// ---- Readiness: what /readyz answers, as gauges set at every scrape, for alerting rules ----
inline constexpr Def kReady{"tcp_driver_ready",
                            "1 while /readyz answers 200 (broker connected, all driver-manager "
                            "streams open, a device server listening), else 0."};
inline constexpr Def kBrokerConnected{"tcp_driver_broker_connected",
                                      "1 while the broker connection is up, else 0."};

inline constexpr Def kBuildInfo{"tcp_driver_build_info",
                                "Always 1; the version label names the running build."};

// ---- Label values ----

enum class CloseReason : size_t { kPeerClosed, kSplitFailure, kBufferOverflow, kDriverStop, kCount };
enum class HandlerKind : size_t { kSplit, kParse, kCommand, kConnection, kTimer, kCount };
enum class CommandKind : size_t { kRun, kWriteTag, kBatchRun, kCount };
enum class EtcdCall : size_t { kDial, kAuthenticate, kRange, kWatch, kMemberList, kStatus, kCount };
enum class PlatformCall : size_t { kQuery, kCreate, kUpdate, kToken, kCount };

inline constexpr std::array<std::string_view, size_t(CloseReason::kCount)> kCloseReasonLabels = {
    "peer_closed", "split_failure", "buffer_overflow", "driver_stop"};
inline constexpr std::array<std::string_view, size_t(HandlerKind::kCount)> kHandlerLabels = {
    "split", "parse", "command", "connection", "timer"};
inline constexpr std::array<std::string_view, size_t(CommandKind::kCount)> kCommandLabels = {
    "run", "write_tag", "batch_run"};
inline constexpr std::array<std::string_view, size_t(EtcdCall::kCount)> kEtcdCallLabels = {
    "dial", "authenticate", "range", "watch", "member_list", "status"};
inline constexpr std::array<std::string_view, size_t(PlatformCall::kCount)> kPlatformCallLabels = {
    "query", "create", "update", "token"};

// ---- Handles ----

// What the publishing path counts for one transport; resolved once when the transport is built.
// Pointers (never null) so that settings records holding it stay assignable.
struct TransportMetrics {
  Counter* points_published;
  Counter* points_invalid;
  Counter* points_publish_failed;
  Histogram* publish_seconds;
};

struct ScriptMetrics {
  Counter& runs;
  Counter& failures;
  Counter& timeouts;
  Histogram& seconds;
};

struct DriverMetrics {
  Gauge& connections_open;
  Counter& connections_accepted;
  std::array<Counter*, size_t(CloseReason::kCount)> connections_closed;
  Counter& bytes_received;
  Counter& bytes_sent;
  Counter& packets_cut;
  Counter& records_parsed;

  std::array<const ScriptMetrics*, size_t(HandlerKind::kCount)> scripts;

  std::array<Counter*, size_t(CommandKind::kCount)> commands_received;
  Counter& commands_routed;
  Counter& commands_failed;
  Counter& commands_no_connection;

  Counter& timer_ticks;
  Counter& timer_overlaps_skipped;

  Gauge& link_streams_open;
  Counter& link_reconnects;
  std::array<Counter*, size_t(EtcdCall::kCount)> etcd_failures;
  std::array<Counter*, size_t(PlatformCall::kCount)> platform_failures;

  Counter& ConnectionsClosed(CloseReason r) const { return *connections_closed[size_t(r)]; }
  const ScriptMetrics& Script(HandlerKind k) const { return *scripts[size_t(k)]; }
  Counter& CommandsReceived(CommandKind k) const { return *commands_received[size_t(k)]; }
  Counter& EtcdFailures(EtcdCall c) const { return *etcd_failures[size_t(c)]; }
  Counter& PlatformFailures(PlatformCall c) const { return *platform_failures[size_t(c)]; }
};

// The driver's metrics in DefaultRegistry(), registered on first call.
const DriverMetrics& Families();

// The publishing metrics of a transport type ("mqtt", "kafka", "rabbit"; any letter case), made in
// DefaultRegistry() on first call for that type.
TransportMetrics ForTransport(std::string_view type);

// Sets the build-info series for `version` (once, at start-up).
void SetBuildInfo(std::string_view version);

}  // namespace tsd::metrics
