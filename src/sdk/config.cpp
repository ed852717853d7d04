/*
 * Turns built-in defaults, command-line flags and the settings file into one typed record for the
 * process. InitProcessSettings drives the work: it parses the flags, registers the defaults, binds
 * flags to keys of the settings store, reads the file, and last has FillConfig decode a snapshot
 * of the store into ProcessConfig(). Store and record are separate, so a later change to the store
 * reaches the record only through another FillConfig. The group id sits behind a mutex that its
 * getter, its setter and the copy operations go through; the other fields are unlocked, so fill
 * them before other threads read them.
 */
#include "sdk/config.h"

#include "common/strings.h"
#include "sdk/weak_decode.h"

namespace tsd::sdk {

// A colon anywhere in the host marks it as IPv6: "::1" with port "6060" gives "[::1]:6060", while
// "localhost" gives "localhost:6060". An empty host gives ":6060".
std::string PprofConfig::Address() const {
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + Port;
  return Host + ":" + Port;
}

// Written by hand because std::mutex cannot be copied: the new record gets a mutex of its own, and
// other.GroupID() takes the source's lock for the read. A field added to Config must be added here
// and in operator=, or copies silently keep its default.
Config::Config(const Config& other)
    : ServiceID(other.ServiceID),
      Project(other.Project),
      Driver(other.Driver),
      DriverGrpc(other.DriverGrpc),
      Log(other.Log),
      MQ(other.MQ),
      Pprof(other.Pprof),
      Metrics(other.Metrics),
      group_id_(other.GroupID()) {}

Config& Config::operator=(const Config& other) {
  if (this == &other) return *this;
  ServiceID = other.ServiceID;
  Project = other.Project;
  Driver = other.Driver;
  DriverGrpc = other.DriverGrpc;
  Log = other.Log;
  MQ = other.MQ;
  Pprof = other.Pprof;
  Metrics = other.Metrics;
  // The argument is evaluated first, so the source's lock is released before this record's lock is
  // taken. The two are never held together, and two threads assigning a to b and b to a cannot
  // deadlock on them.
  SetGroupID(other.GroupID());
  return *this;
}

// Returns a copy made while the lock is held. A reference would be read after the unlock, when
// SetGroupID may already be replacing the string.
std::string Config::GroupID() const {
  std::lock_guard lock(group_mu_);
  return group_id_;
}

// The string comes in by value, so any copying is done before the lock is taken and only the move
// happens under it.
void Config::SetGroupID(std::string group) {
  std::lock_guard lock(group_mu_);
  group_id_ = std::move(group);
}

// NewApp logs this at debug level. Nothing is masked here: the log, queue and TLS records supply
// their own printable form, so a secret added directly to Config would be printed as it is.
GoValue Config::ToGoValue() const {
  std::vector<GoValue::Field> grpc{
      {"Host", DriverGrpc.Host},
      {"Port", DriverGrpc.Port},
      {"Health", GoStruct({{"RequestTime", DriverGrpc.Health.RequestTime},
                           {"Retry", DriverGrpc.Health.Retry}})},
      {"WaitTime", DriverGrpc.WaitTime},
      {"Timeout", DriverGrpc.Timeout},
      {"Limit", DriverGrpc.Limit}};
  // Shown once asked for, so that a driver without TLS prints what it always did.
  if (DriverGrpc.Tls.Enable) grpc.push_back({"Tls", DriverGrpc.Tls.ToGoValue()});
  return GoStruct({
      {"ServiceID", ServiceID},
      {"GroupID", GroupID()},
      {"Project", Project},
      {"Driver", GoStruct({{"ID", Driver.ID}, {"Name", Driver.Name}})},
      {"DriverGrpc", GoStruct(std::move(grpc))},
      {"Log", Log.ToGoValue()},
      {"MQ", MQ.ToGoValue()},
      {"Pprof", GoStruct({{"Enable", Pprof.Enable}, {"Host", Pprof.Host}, {"Port", Pprof.Port}})},
      {"Metrics",
       GoStruct({{"Enable", Metrics.Enable}, {"Host", Metrics.Host}, {"Port", Metrics.Port}})},
  });
}

// Built on the first call, which C++ makes thread-safe, and the same object from then on. That
// guarantee covers construction, not later writes to the fields.
Config& ProcessConfig() {
  static Config cfg;
  return cfg;
}

Settings& ProcessSettings() {
  static Settings settings;
  return settings;
}

// Durations are given as text such as "60s" because FillConfig reads them with Dur; sizes and
// counts are plain numbers. FillConfig does not copy the script.* and server.* keys into Config,
// so those values stay in the settings store.
void SetDefaults(Settings& s) {
  s.SetDefault("log.level", 4);
  s.SetDefault("log.format", "json");
  s.SetDefault("log.output", "stdout");
  s.SetDefault("mq.type", "mqtt");
  s.SetDefault("mq.timeout", "60s");
  // Bounds how long the transport may drain at stop. App::Start uses the larger of this and
  // mq::kMinCloseTimeout, and NewApp logs a warning when the setting is below that minimum.
  s.SetDefault("mq.closeTimeout", "10s");
  s.SetDefault("mq.mqtt.host", std::string(kDefaultMqttHost));
  s.SetDefault("mq.mqtt.port", 1883);
  s.SetDefault("mq.mqtt.keepAlive", 60);
  s.SetDefault("mq.mqtt.connectTimeout", 20);
  s.SetDefault("mq.mqtt.protocolVersion", 4);
  s.SetDefault("mq.mqtt.maxReconnectInterval", 5);
  s.SetDefault("mq.mqtt.writeTimeout", 30);
  // 8 << 20 is 8388608 bytes (8 MiB); the offline buffer below is twice that, 16777216 bytes.
  s.SetDefault("mq.mqtt.maxQueuedBytes", 8 << 20);
  s.SetDefault("mq.mqtt.offlineBufferBytes", 16 << 20);
  // TLS is off unless asked for; registered so that MQ.MQTT.TLS.ENABLE=true alone (the system's
  // trust store) switches it on from the environment.
  s.SetDefault("mq.mqtt.tls.enable", false);
  s.SetDefault("mq.rabbit.tls.enable", false);
  s.SetDefault("mq.kafka.tls.enable", false);
  s.SetDefault("mq.rabbit.host", std::string(kDefaultRabbitHost));
  s.SetDefault("mq.rabbit.port", 5672);
  // A list even for one broker, to match the StringList call that decodes it.
  s.SetDefault("mq.kafka.brokers", Json::array({std::string(kDefaultKafkaBroker)}));
  s.SetDefault("driverGrpc.host", std::string(kDefaultDriverManagerHost));
  s.SetDefault("driverGrpc.port", 9224);
  s.SetDefault("driverGrpc.health.requestTime", "10s");
  s.SetDefault("driverGrpc.health.retry", 3);
  s.SetDefault("driverGrpc.waitTime", "5s");
  s.SetDefault("driverGrpc.timeout", "600s");
  // In mebibytes: GrpcConfig::LimitBytes turns 100 into 104857600 bytes.
  s.SetDefault("driverGrpc.limit", 100);
  s.SetDefault("driverGrpc.workers", 16);
  // The metrics and health listener; registered so that METRICS.ENABLE and friends can switch it
  // on from the environment alone.
  s.SetDefault("metrics.enable", false);
  s.SetDefault("metrics.host", "");
  s.SetDefault("metrics.port", kDefaultMetricsPort);
  // Directory of the CommonJS modules scripts may require; empty refuses file modules.
  s.SetDefault("script.moduleDir", "");
  // The connection engine (see the README): socket threads (0: the core count, at least 2), the
  // script pool's ceiling, connections per script-engine group, the per-call time limit of
  // handler runs (0 turns it off), and each connection's write queue and write timeout.
  s.SetDefault("server.threads", 0);
  s.SetDefault("server.writeQueueBytes", 262144);
  s.SetDefault("server.writeTimeout", "60s");
  s.SetDefault("script.maxThreads", 64);
  s.SetDefault("script.connectionsPerGroup", 16);
  s.SetDefault("script.timeLimit", "10s");
}

namespace {

using D = WeakDecoder;

// The pointer from Child goes straight into the next Child or decoder call without a check, here
// and in the functions below, so coping with an absent section is left to WeakDecoder.
void DecodeLog(D& d, const Json* n, log::Config& c) {
  d.Uint32(D::Child(n, "Level"), "log.level", c.Level);
  d.String(D::Child(n, "Format"), "log.format", c.Format);
  d.String(D::Child(n, "Output"), "log.output", c.Output);
  d.String(D::Child(n, "OutputFile"), "log.outputFile", c.OutputFile);
  d.Int(D::Child(n, "MaxAge"), "log.maxAge", c.MaxAge);
  d.Int(D::Child(n, "RotationTime"), "log.rotationTime", c.RotationTime);
  d.Int(D::Child(n, "RotationSize"), "log.rotationSize", c.RotationSize);
  d.Uint(D::Child(n, "RotationCount"), "log.rotationCount", c.RotationCount);
  const Json* sys = D::Child(n, "Syslog");
  // NewApp overwrites both syslog values before it starts the logger: the project id with
  // cfg.Project, the service name with project, service id and driver id joined by dashes, as in
  // "default-s1-d1". What is decoded here lasts only until then.
  d.String(D::Child(sys, "ServiceName"), "log.syslog.serviceName", c.Syslog.ServiceName);
  d.String(D::Child(sys, "ProjectId"), "log.syslog.projectId", c.Syslog.ProjectId);
}

// All three broker sections are decoded whatever mq.type says, so a value in an unused section
// still goes through the decoder.
void DecodeMQ(D& d, const Json* n, mq::Config& c) {
  d.String(D::Child(n, "type"), "mq.type", c.Type);
  d.Dur(D::Child(n, "timeout"), "mq.timeout", c.Timeout);
  d.Dur(D::Child(n, "closeTimeout"), "mq.closeTimeout", c.CloseTimeout);
  const Json* m = D::Child(n, "mqtt");
  d.String(D::Child(m, "host"), "mq.mqtt.host", c.MQTT.Host);
  d.Int(D::Child(m, "port"), "mq.mqtt.port", c.MQTT.Port);
  d.String(D::Child(m, "username"), "mq.mqtt.username", c.MQTT.Username);
  d.String(D::Child(m, "password"), "mq.mqtt.password", c.MQTT.Password);
  // Unlike mq.timeout above, the MQTT intervals and timeouts are read as plain unsigned integers,
  // not as duration text.
  d.Uint(D::Child(m, "keepAlive"), "mq.mqtt.keepAlive", c.MQTT.KeepAlive);
  d.Uint(D::Child(m, "connectTimeout"), "mq.mqtt.connectTimeout", c.MQTT.ConnectTimeout);
  d.Uint(D::Child(m, "protocolVersion"), "mq.mqtt.protocolVersion", c.MQTT.ProtocolVersion);
  d.Uint(D::Child(m, "maxReconnectInterval"), "mq.mqtt.maxReconnectInterval",
         c.MQTT.MaxReconnectInterval);
  d.Uint(D::Child(m, "writeTimeout"), "mq.mqtt.writeTimeout", c.MQTT.WriteTimeout);
  d.Uint(D::Child(m, "maxQueuedBytes"), "mq.mqtt.maxQueuedBytes", c.MQTT.MaxQueuedBytes);
  d.Uint(D::Child(m, "offlineBufferBytes"), "mq.mqtt.offlineBufferBytes",
         c.MQTT.OfflineBufferBytes);
  d.Tls(D::Child(m, "tls"), "mq.mqtt.tls", c.MQTT.Tls);
  const Json* r = D::Child(n, "rabbit");
  d.String(D::Child(r, "host"), "mq.rabbit.host", c.Rabbit.Host);
  d.Int(D::Child(r, "port"), "mq.rabbit.port", c.Rabbit.Port);
  d.String(D::Child(r, "username"), "mq.rabbit.username", c.Rabbit.Username);
  d.String(D::Child(r, "password"), "mq.rabbit.password", c.Rabbit.Password);
  d.String(D::Child(r, "vHost"), "mq.rabbit.vHost", c.Rabbit.VHost);
  d.String(D::Child(r, "exchange"), "mq.rabbit.exchange", c.Rabbit.Exchange);
  d.String(D::Child(r, "queue"), "mq.rabbit.queue", c.Rabbit.Queue);
  d.Tls(D::Child(r, "tls"), "mq.rabbit.tls", c.Rabbit.Tls);
  const Json* k = D::Child(n, "kafka");
  d.StringList(D::Child(k, "Brokers"), "mq.kafka.Brokers", c.Kafka.Brokers);
  d.String(D::Child(k, "Version"), "mq.kafka.Version", c.Kafka.Version);
  d.String(D::Child(k, "GroupID"), "mq.kafka.GroupID", c.Kafka.GroupID);
  d.String(D::Child(k, "ClientID"), "mq.kafka.ClientID", c.Kafka.ClientID);
  d.Int(D::Child(k, "MaxOpenRequests"), "mq.kafka.MaxOpenRequests", c.Kafka.MaxOpenRequests);
  d.String(D::Child(k, "Balancer"), "mq.kafka.Balancer", c.Kafka.Balancer);
  d.Optional(D::Child(k, "Partition"), "mq.kafka.Partition", c.Kafka.Partition);
  d.Optional(D::Child(k, "AutoCommit"), "mq.kafka.AutoCommit", c.Kafka.AutoCommit);
  d.Tls(D::Child(k, "Tls"), "mq.kafka.Tls", c.Kafka.Tls);
  const Json* sasl = D::Child(k, "Sasl");
  d.String(D::Child(sasl, "Mechanism"), "mq.kafka.Sasl.Mechanism", c.Kafka.Sasl.Mechanism);
  d.String(D::Child(sasl, "Username"), "mq.kafka.Sasl.Username", c.Kafka.Sasl.Username);
  d.String(D::Child(sasl, "Password"), "mq.kafka.Sasl.Password", c.Kafka.Sasl.Password);
}

}  // namespace

// No step stops the decoding; the caller gets one Status at the end. The fields are written in
// place along the way, so after a failure cfg may be partly updated and should not be used.
Status FillConfig(const Settings& settings, Config& cfg) {
  // The pointers that Child returns lead into this snapshot, so it has to stay alive until the
  // last decode.
  const Json all = settings.AllSettings();
  D d;
  d.String(D::Child(&all, "serviceId"), "serviceId", cfg.ServiceID);
  // The decoder needs a string to write to, and the real one is private behind the mutex. Starting
  // from the current id keeps it when the decoder writes nothing.
  std::string group = cfg.GroupID();
  d.String(D::Child(&all, "groupId"), "groupId", group);
  cfg.SetGroupID(group);
  d.String(D::Child(&all, "project"), "project", cfg.Project);
  // Empty values are not rejected here. NewApp refuses an empty service id, driver id or driver
  // name with exit code 2.
  const Json* drv = D::Child(&all, "driver");
  d.String(D::Child(drv, "id"), "driver.id", cfg.Driver.ID);
  d.String(D::Child(drv, "name"), "driver.name", cfg.Driver.Name);
  const Json* g = D::Child(&all, "driverGrpc");
  d.String(D::Child(g, "host"), "driverGrpc.host", cfg.DriverGrpc.Host);
  d.Int(D::Child(g, "port"), "driverGrpc.port", cfg.DriverGrpc.Port);
  const Json* h = D::Child(g, "health");
  d.Dur(D::Child(h, "requestTime"), "driverGrpc.health.requestTime", cfg.DriverGrpc.Health.RequestTime);
  d.Int(D::Child(h, "retry"), "driverGrpc.health.retry", cfg.DriverGrpc.Health.Retry);
  d.Dur(D::Child(g, "waitTime"), "driverGrpc.waitTime", cfg.DriverGrpc.WaitTime);
  d.Dur(D::Child(g, "timeout"), "driverGrpc.timeout", cfg.DriverGrpc.Timeout);
  d.Int(D::Child(g, "limit"), "driverGrpc.limit", cfg.DriverGrpc.Limit);
  d.Int(D::Child(g, "workers"), "driverGrpc.workers", cfg.DriverGrpc.Workers);
  d.Tls(D::Child(g, "tls"), "driverGrpc.tls", cfg.DriverGrpc.Tls);
  DecodeLog(d, D::Child(&all, "log"), cfg.Log);
  DecodeMQ(d, D::Child(&all, "mq"), cfg.MQ);
  const Json* p = D::Child(&all, "pprof");
  d.Bool(D::Child(p, "enable"), "pprof.enable", cfg.Pprof.Enable);
  d.String(D::Child(p, "host"), "pprof.host", cfg.Pprof.Host);
  // Kept as text because PprofConfig::Address joins it to the host; metrics.port below is an
  // integer.
  d.String(D::Child(p, "port"), "pprof.port", cfg.Pprof.Port);
  const Json* m = D::Child(&all, "metrics");
  d.Bool(D::Child(m, "enable"), "metrics.enable", cfg.Metrics.Enable);
  d.String(D::Child(m, "host"), "metrics.host", cfg.Metrics.Host);
  d.Int(D::Child(m, "port"), "metrics.port", cfg.Metrics.Port);
  return d.Result();
}

// On failure the exit code tells the cause: 0 when help was asked for, 2 for bad flags, 1 for a
// settings file that cannot be read or decoded. Only the last two kinds of failure set `dated`.
std::expected<void, InitFailure> InitProcessSettings(const std::vector<std::string>& args,
                                                     const std::string& program) {
  // The flag set lives as long as the process: the settings store reads flags through it.
  static FlagSet flags(program);
  // The flag set is static, so a second call meets the flags already declared; this guard keeps
  // them from being declared again. For the same reason `program` counts only on the first call.
  static bool declared = false;
  if (!declared) {
    flags.String("project", "default", "项目id", "project id: the second segment of every topic");
    flags.String("serviceId", "", "服务id",
                 "service id of this driver process (required, here or in the settings file)");
    flags.String("groupId", "", "组id",
                 "group id (a start request from the platform may replace it)");
    flags.String("config", "./etc/", "配置文件",
                 "the directory that holds the settings file config.yaml");
    // Answered by the program entry before the settings are read; declared so that -h lists it.
    flags.Bool("version", "打印版本和提交后退出", "print the version and the commit, then exit");
    flags.Subcommand("replay --instance FILE [options] [RECORDING]",
                     "用记录的设备数据运行实例的脚本, 不连接平台 (replay -h 查看选项)",
                     "run an instance's scripts on recorded device bytes, without broker or "
                     "platform (replay -h for its options)");
    flags.Subcommand("check-config [-config DIR]", "检查配置文件, 打印生效的配置和发现的问题",
                     "check the settings without starting: print the effective settings and "
                     "every problem found");
    declared = true;
  }
  // Comes before the store is touched, so a help request or a mistyped flag ends here without
  // reading the settings file.
  switch (flags.Parse(args)) {
    case FlagSet::ParseOutcome::Help: return std::unexpected(InitFailure{0, flags.Usage()});
    case FlagSet::ParseOutcome::Error:
      return std::unexpected(InitFailure{2, flags.error() + "\n" + flags.Usage()});
    case FlagSet::ParseOutcome::Ok: break;
  }

  Settings& settings = ProcessSettings();
  SetDefaults(settings);
  // Binding is how a flag reaches Config: FillConfig looks at the store, not at the flag set. A
  // new flag that should act as a setting needs its name in this list.
  for (const char* name : {"project", "serviceId", "groupId", "config"})
    settings.BindFlag(name, &flags, name);

  // The directory comes from the flag itself, since the file cannot say where it is to be found.
  if (auto st = settings.ReadInConfig(flags.Value("config")); !st)
    return std::unexpected(InitFailure{1, "读取配置错误, " + st.error().Text(), true});

  // Has to come last: FillConfig works on a snapshot, so anything put into the store afterwards
  // would be missing from the record.
  if (auto st = FillConfig(settings, ProcessConfig()); !st)
    return std::unexpected(InitFailure{1, "配置解析错误:  " + st.error().Text(), true});
  return {};
}

}  // namespace tsd::sdk
