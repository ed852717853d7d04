/*
 * Checks how flags, environment, YAML and built-in defaults combine into one typed Config, and how
 * the result is printed. Store wires a Settings object to its own flag set and to a map that
 * replaces the process environment; a test adds entries to that map and then calls Fill, which
 * reads the YAML and converts the merged settings. A failure in either step comes back as an
 * error, whose text is part of what is tested. The flag parser, the file lookup and the address
 * formatting are also exercised directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "sdk/config.h"
#include "sdk/settings.h"

namespace tsd::sdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A settings store with its own environment and flags, the way process initialisation builds it.
struct Store {
  // Keys are the upper-case dotted path of the setting: driver.id is looked up as DRIVER.ID.
  // Nothing here touches the real environment, so tests cannot disturb one another.
  std::map<std::string, std::string> env;
  FlagSet flags{"tcp-server-driver"};
  Settings settings;

  explicit Store(std::vector<std::string> args = {}) {
    flags.String("project", "default", "项目id");
    flags.String("serviceId", "", "服务id");
    flags.String("groupId", "", "组id");
    flags.String("config", "./etc/", "配置文件");
    // An EXPECT and not an ASSERT, because fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(flags.Parse(args), FlagSet::ParseOutcome::Ok) << flags.error();
    // The callback captures this and the flag binding below keeps to &flags, so a Store has to
    // stay where it was built; a copy or a moved one would still refer to the old object. nullopt
    // means the variable is unset, while an empty string is passed on for Settings to judge.
    settings.SetEnvLookup([this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    SetDefaults(settings);
    for (const char* name : {"project", "serviceId", "groupId", "config"})
      settings.BindFlag(name, &flags, name);
  }

  // The text is read before the conversion because keys found in the file become open to
  // environment overrides. Bad YAML stops at the first step, a value of the wrong type at the
  // second.
  Result<Config> Fill(std::string_view yaml) {
    if (auto st = settings.ReadConfigText(yaml); !st) return Fail(st.error());
    Config cfg;
    if (auto st = FillConfig(settings, cfg); !st) return Fail(st.error());
    return cfg;
  }
};

// Each block builds a fresh Store and takes away the strongest source of the block before, so the
// next one in line must win: from-flag, then from-env, then from-file.
TEST(Settings, PrecedenceIsFlagThenEnvironmentThenFileThenDefault) {
  const char* yaml = "serviceId: from-file\ngroupId: g-file\ndriver:\n  id: d1\n  name: n1\n";
  {
    Store s({"-serviceId", "from-flag"});
    s.env["SERVICEID"] = "from-env";
    auto cfg = s.Fill(yaml);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ServiceID, "from-flag");
  }
  {
    Store s;
    s.env["SERVICEID"] = "from-env";
    s.env["DRIVER.ID"] = "d-env";     // known from the file, so the environment may override it
    s.env["DRIVER.VERSION"] = "x";    // known nowhere: ignored
    s.env["GROUPID"] = "";            // empty values do not override
    auto cfg = s.Fill(yaml);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ServiceID, "from-env");
    EXPECT_EQ(cfg->Driver.ID, "d-env");
    EXPECT_EQ(cfg->GroupID(), "g-file");
    // An environment entry can override a known key but not create one, so the version must not
    // appear among the settings either.
    EXPECT_FALSE(s.settings.AllSettings()["driver"].contains("version"));
  }
  {
    Store s;
    auto cfg = s.Fill(yaml);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ServiceID, "from-file");
    EXPECT_EQ(cfg->Project, "default");  // no source at all: the flag's default
    EXPECT_EQ(cfg->DriverGrpc.Port, 9224);
    EXPECT_EQ(cfg->DriverGrpc.Timeout, 600s);
    EXPECT_EQ(cfg->MQ.MQTT.Port, 1883);
    EXPECT_EQ(cfg->Log.Level, 4u);
  }
  {
    // A built-in default loses to the environment, keys in any letter case.
    Store s;
    s.env["DRIVERGRPC.HEALTH.RETRY"] = "7";
    s.env["MQ.TYPE"] = "Kafka";
    auto cfg = s.Fill("DriverGRPC:\n  WaitTime: 2s\n  LIMIT: 4\n");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->DriverGrpc.Health.Retry, 7);
    // Letter case is ignored in keys only; the value keeps its capital.
    EXPECT_EQ(cfg->MQ.Type, "Kafka");
    EXPECT_EQ(cfg->DriverGrpc.WaitTime, 2s);
    // The limit is given in units of 1024 × 1024 bytes: 4 × 1048576 = 4194304.
    EXPECT_EQ(cfg->DriverGrpc.LimitBytes(), 4194304);
  }
}

TEST(Settings, MetricsListenerIsOffUntilSwitchedOnEvenFromTheEnvironmentAlone) {
  {
    Store s;
    auto cfg = s.Fill("serviceId: s\n");
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->Metrics.Enable);
    EXPECT_EQ(cfg->Metrics.Host, "");
    EXPECT_EQ(cfg->Metrics.Port, 9225);
  }
  {
    // No metrics section in the file: the defaults make the keys known to the environment.
    Store s;
    s.env["METRICS.ENABLE"] = "true";
    s.env["METRICS.PORT"] = "19100";
    s.env["METRICS.HOST"] = "127.0.0.1";
    auto cfg = s.Fill("serviceId: s\n");
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->Metrics.Enable);
    EXPECT_EQ(cfg->Metrics.Port, 19100);
    EXPECT_EQ(cfg->Metrics.Host, "127.0.0.1");
  }
}

// Nearly every value is written in another type than its field has, from the file as well as from
// the environment, where everything is text.
TEST(Settings, WeakTypingConvertsTextNumbersDurationsAndLists) {
  Store s;
  s.env["DRIVERGRPC.PORT"] = "9300";
  s.env["MQ.MQTT.MAXQUEUEDBYTES"] = "1024";
  auto cfg = s.Fill(R"(
driverGrpc:
  timeout: 1500000000
  health:
    requestTime: "3s"
    retry: "5"
mq:
  kafka:
    brokers: "k1:9092,k2:9092"
    partition: "2"
  mqtt:
    keepAlive: "30"
    offlineBufferBytes: "0"
pprof:
  enable: "true"
  port: 6060
log:
  level: "5"
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->DriverGrpc.Port, 9300);
  // A bare number for a duration counts nanoseconds: 1500000000 is 1.5 s. Text needs a unit, as in
  // "3s".
  EXPECT_EQ(cfg->DriverGrpc.Timeout, 1500ms);
  EXPECT_EQ(cfg->DriverGrpc.Health.RequestTime, 3s);
  EXPECT_EQ(cfg->DriverGrpc.Health.Retry, 5);
  // One string is split at its commas to fill a list.
  EXPECT_EQ(cfg->MQ.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(cfg->MQ.Kafka.Partition, 2);
  // The field is optional, so "not configured" stays distinct from an explicit false.
  EXPECT_FALSE(cfg->MQ.Kafka.AutoCommit.has_value());
  EXPECT_EQ(cfg->MQ.MQTT.KeepAlive, 30u);
  EXPECT_EQ(cfg->MQ.MQTT.MaxQueuedBytes, 1024u);
  EXPECT_EQ(cfg->MQ.MQTT.OfflineBufferBytes, 0u);
  // This key and the next are not in the YAML, though other mqtt keys are. Setting part of a
  // section must leave the rest at its defaults.
  EXPECT_EQ(cfg->MQ.MQTT.WriteTimeout, 30u);
  EXPECT_EQ(cfg->MQ.MQTT.MaxReconnectInterval, 5u);
  EXPECT_TRUE(cfg->Pprof.Enable);
  EXPECT_EQ(cfg->Pprof.Port, "6060");
  EXPECT_EQ(cfg->Log.Level, 5u);
}

// The messages are compared in full, in the wording of Go's strconv and time packages. Each names
// the dotted path of the setting, and the unit in the first case keeps its leading space because
// everything after the digits counts as the unit.
TEST(Settings, UnconvertibleValuesNameTheSettingAndTheReason) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"driverGrpc:\n  waitTime: 5 parsecs\n",
       "1 error(s) decoding:\n\n* error decoding 'driverGrpc.waitTime': time: unknown unit \" "
       "parsecs\" in duration \"5 parsecs\""},
      {"driverGrpc:\n  port: abc\n",
       "1 error(s) decoding:\n\n* cannot parse 'driverGrpc.port' as int: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax"},
      {"pprof:\n  enable: maybe\n",
       "1 error(s) decoding:\n\n* cannot parse 'pprof.enable' as bool: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {"serviceId:\n  nested: map\n",
       "1 error(s) decoding:\n\n* 'serviceId' expected type 'string', got unconvertible type "
       "'map[string]interface {}', value: 'map[nested:map]'"},
  };
  for (const auto& c : cases) {
    Store s;
    auto cfg = s.Fill(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
  Store s;
  auto bad_yaml = s.settings.ReadConfigText("a: [1, 2\nb: {");
  ASSERT_FALSE(bad_yaml);
  // Only the prefix is checked, as the rest is the YAML parser's own wording.
  EXPECT_TRUE(bad_yaml.error().Text().starts_with("While parsing config, yaml:"))
      << bad_yaml.error().Text();
}

TEST(Settings, ConfigFileIsFoundByExtensionOrderAndReadAsYaml) {
  // The process id keeps parallel test processes apart, and the removal that follows clears
  // anything left by an earlier process with the same id.
  const fs::path dir = fs::temp_directory_path() / ("tsd-settings-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before anything reads it.
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  {
    Store s;
    auto missing = s.settings.ReadInConfig(dir.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "Config File \"config\" Not Found in \"[" + dir.string() + "]\"");
  }
  write("config", "serviceId: bare\n");
  // Both files exist from here on, and config.yml must win over the bare name. Once config.json is
  // added below, it wins over both.
  write("config.yml", "serviceId: yml\n");
  {
    Store s;
    ASSERT_TRUE(s.settings.ReadInConfig(dir.string()));
    EXPECT_EQ(s.settings.Get("serviceid"), "yml");
  }
  write("config.json", "serviceId: json-but-yaml\n");  // YAML content whatever the extension
  {
    Store s;
    ASSERT_TRUE(s.settings.ReadInConfig(dir.string()));
    EXPECT_EQ(s.settings.Get("serviceId"), "json-but-yaml");
    EXPECT_EQ(s.settings.ConfigFileUsed(), (dir / "config.json").string());
  }
  fs::remove_all(dir);
}

TEST(Flags, GoStyleFormsErrorsAndUsage) {
  // One command line and its outcome, with the exact error text. A value may follow as the next
  // argument or after "=", and one or two dashes mean the same. Parsing stops at the first
  // argument that is not a flag, so "positional -serviceId z" succeeds and leaves serviceId empty.
  struct Case {
    std::vector<std::string> args;
    FlagSet::ParseOutcome outcome;
    const char* service;
    const char* error;
    const char* version = "false";
  } cases[] = {
      {{"-serviceId", "a"}, FlagSet::ParseOutcome::Ok, "a", ""},
      {{"--serviceId", "b"}, FlagSet::ParseOutcome::Ok, "b", ""},
      {{"-serviceId=c"}, FlagSet::ParseOutcome::Ok, "c", ""},
      {{"--serviceId="}, FlagSet::ParseOutcome::Ok, "", ""},
      {{"-unknown", "x"},
       FlagSet::ParseOutcome::Error,
       "",
       "flag provided but not defined: -unknown"},
      {{"-serviceId"}, FlagSet::ParseOutcome::Error, "", "flag needs an argument: -serviceId"},
      {{"---x"}, FlagSet::ParseOutcome::Error, "", "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::ParseOutcome::Help, "", ""},
      {{"positional", "-serviceId", "z"}, FlagSet::ParseOutcome::Ok, "", ""},
      // A bool flag never takes the next argument as its value.
      {{"-version", "-serviceId", "v"}, FlagSet::ParseOutcome::Ok, "v", "", "true"},
      {{"--version=0"}, FlagSet::ParseOutcome::Ok, "", "", "false"},
      {{"-version=maybe"},
       FlagSet::ParseOutcome::Error,
       "",
       "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    FlagSet f("prog");
    f.String("serviceId", "", "服务id");
    f.String("project", "default", "项目id");
    f.Bool("version", "版本");
    EXPECT_EQ(f.Parse(c.args), c.outcome) << c.args[0];
    EXPECT_EQ(f.Value("serviceId"), c.service) << c.args[0];
    EXPECT_EQ(f.error(), c.error);
    // The version is compared only after a successful parse; the rows for errors and help leave it
    // open.
    if (c.outcome == FlagSet::ParseOutcome::Ok) {
      EXPECT_EQ(f.Value("version"), c.version) << c.args[0];
    }
  }
  FlagSet f("prog");
  f.String("serviceId", "", "服务id");
  f.String("project", "default", "项目id");
  // Flags are listed by name and not in order of registration: project comes before serviceId. A
  // default is shown only when it is not empty.
  EXPECT_EQ(f.Usage(),
            "Usage of prog:\n  -project string\n    \t项目id (default \"default\")\n"
            "  -serviceId string\n    \t服务id\n");

  // English beneath the Chinese, a bool flag without a type, and the subcommands last.
  FlagSet g("prog");
  g.String("config", "./etc/", "配置文件", "settings directory");
  g.Bool("version", "打印版本", "print the version");
  g.Subcommand("replay FILE", "重放", "replay a recording");
  EXPECT_EQ(g.Usage(),
            "Usage of prog:\n"
            "  -config string\n    \t配置文件 (default \"./etc/\")\n    \tsettings directory\n"
            "  -version\n    \t打印版本\n    \tprint the version\n"
            "\nSubcommands:\n  prog replay FILE\n    \t重放\n    \treplay a recording\n");
}

TEST(Config, PrintsWithFieldNamesAndMaskedPasswords) {
  Store s;
  auto cfg = s.Fill("serviceId: s1\nmq:\n  mqtt:\n    password: hunter2\n    username: u\n");
  ASSERT_TRUE(cfg);
  // The output has the shape of Go's %+v, so names and order of the fields matter, and the 600 s
  // timeout reads 10m0s.
  const std::string text = PlusV(cfg->ToGoValue());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("Username:u Password:******"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{ServiceID:s1 GroupID: Project:default Driver:{ID: Name:} "
                               "DriverGrpc:{Host:driver-manager Port:9224 Health:{RequestTime:10s "
                               "Retry:3} WaitTime:5s Timeout:10m0s Limit:100}"))
      << text;
  // The raw settings are a second way for the password to reach a log, and they go through a
  // masking step of their own.
  const std::string all = PlusV(GoValue::FromJson(MaskSecrets(s.settings.AllSettings())));
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
}

// An IPv6 host contains colons itself, so it needs brackets to keep the port recognisable. The
// extra parentheses stop the macro from splitting its arguments at the commas inside the braces.
TEST(Pprof, AddressBracketsIpv6Hosts) {
  EXPECT_EQ((PprofConfig{true, "127.0.0.1", "6060"}.Address()), "127.0.0.1:6060");
  EXPECT_EQ((PprofConfig{true, "::1", "6060"}.Address()), "[::1]:6060");
  EXPECT_EQ((PprofConfig{true, "", "6060"}.Address()), ":6060");
}

}  // namespace
}  // namespace tsd::sdk
