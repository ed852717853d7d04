#include "common/secrets.h"

#include <gtest/gtest.h>

namespace tsd {
namespace {

TEST(Secrets, KeyNamesThatHoldSecrets) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      // the platform API client's key pair: the secret half only
      {"sk", true},
      {"SK", true},
      {"secretKey", true},
      {"SECRET_KEY", true},
      {"accessKeySecret", true},
      {"ak", false},
      {"accessKey", false},
      {"access_key_id", false},
      // passwords however spelt
      {"password", true},
      {"Password", true},
      {"mqttPassword", true},
      {"passwd", true},
      {"pwd", true},
      {"PWD", true},
      {"pass", true},
      {"passphrase", true},
      // tokens and other credentials
      {"token", true},
      {"accessToken", true},
      {"refresh-token", true},
      {"credential", true},
      {"Credentials", true},
      {"apiKey", true},
      {"api_key", true},
      {"privateKey", true},
      {"Authorization", true},
      // names that merely contain the letters
      {"task", false},
      {"disk", false},
      {"bypass", false},
      {"username", false},
      {"user", false},
      {"key", false},
      {"customID", false},
      {"host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.name), c.secret) << c.name;
}

TEST(Secrets, SettingsTreesAreMaskedAtAnyDepthWholeValuesIncluded) {
  const Json in = Json::parse(R"({
    "grpcclient": {"ak": "AK1", "sk": "SK-VALUE"},
    "mq": {"rabbit": {"username": "u", "password": "p@ss"}},
    "etcd": {"password": ""},
    "devices": [{"settings": {"customID": "M1", "Token": 12345, "credentials": {"user": "x", "key": "y"}}}],
    "empty": {"secret": {}, "pwd": null}
  })");
  const Json m = MaskSecrets(in);
  EXPECT_EQ(m["grpcclient"]["ak"], "AK1");
  EXPECT_EQ(m["grpcclient"]["sk"], "******");
  EXPECT_EQ(m["mq"]["rabbit"]["username"], "u");
  EXPECT_EQ(m["mq"]["rabbit"]["password"], "******");
  EXPECT_EQ(m["etcd"]["password"], "");  // nothing to hide: shows that it is not set
  EXPECT_EQ(m["devices"][0]["settings"]["customID"], "M1");
  EXPECT_EQ(m["devices"][0]["settings"]["Token"], "******");
  EXPECT_EQ(m["devices"][0]["settings"]["credentials"], "******");
  EXPECT_EQ(m["empty"]["secret"], Json::object());
  EXPECT_TRUE(m["empty"]["pwd"].is_null());
}

TEST(Secrets, JsonTextKeepsEverythingButTheSecretValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"password":"p","b":[1,2]})", R"({"a":1,"password":"******","b":[1,2]})"},
      // layout, key order and other members stay as they came
      {"{ \"z\" : 2 ,\n  \"sk\" :  \"k\" , \"ak\":\"A\" }",
       "{ \"z\" : 2 ,\n  \"sk\" :  \"******\" , \"ak\":\"A\" }"},
      // numbers, objects and arrays under a secret key are hidden whole
      {R"({"pwd":123456,"token":{"v":"t","n":[1]},"secret":["x","y"]})",
       R"({"pwd":"******","token":"******","secret":"******"})"},
      // escapes inside a secret and escapes in its key
      {R"({"password":"a\"b\\","x":"y"})", R"({"password":"******","x":"y"})"},
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"******"})"},
      // empty values show that nothing is set
      {R"({"password":"","sk":null,"secret":{ }})", R"({"password":"","sk":null,"secret":{ }})"},
      // a secret-looking text that is a value, not a key, stays
      {R"({"name":"password","list":["token",":"]})", R"({"name":"password","list":["token",":"]})"},
      // scripts carry quotes and colons inside their strings
      {R"({"script":"var o = {\"password\": 1}; // a:b","k":"v"})",
       R"({"script":"var o = {\"password\": 1}; // a:b","k":"v"})"},
      // not JSON: what can be read is still masked
      {R"({"password":"p", broken)", R"({"password":"******", broken)"},
      {R"({"password":"unterminated)", R"({"password":"******")"},
      {R"({"token":)", R"({"token":)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsInJsonText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tsd
