// TLS to the gRPC peers of the platform side: etcd started with certificates made by a test CA,
// and the platform's core service found through the registry. Certificates are made with openssl
// when the suite starts and removed with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "etcd_fixture.h"
#include "fake_platform_core.h"
#include "memory_store.h"
#include "platform/client.h"
#include "platform/etcd_client.h"
#include "platform/grpc_tls.h"
#include "tls_certs.h"

namespace tsd::platform {
namespace {

using testsupport::TestCa;

class CaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ca_ = TestCa::Make(&why).release();
    ASSERT_NE(ca_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  static TlsConfig Trusting(std::string caFile) {
    TlsConfig t;
    t.Enable = true;
    t.CaFile = std::move(caFile);
    return t;
  }
  static inline TestCa* ca_ = nullptr;
};

using PrivateKeyTest = CaTest;

TEST_F(PrivateKeyTest, EncryptedKeysAreDecryptedInMemoryAndFailuresSayWhy) {
  const std::string plain = TestCa::Read(ca_->ClientKey());
  const std::string encrypted = TestCa::Read(ca_->ClientKeyEncrypted());
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);

  auto same = PlainPrivateKey(plain, "");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(*same, plain);
  // A passphrase a plain key does not need changes nothing.
  EXPECT_EQ(PlainPrivateKey(plain, "unused").value_or(""), plain);

  const std::string legacy = TestCa::Read(ca_->ClientKeyLegacyEncrypted());
  ASSERT_NE(legacy.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  for (const std::string& pem : {encrypted, legacy}) {
    auto opened = PlainPrivateKey(pem, TestCa::kKeyPassphrase);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_NE(opened->find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << *opened;
    EXPECT_EQ(opened->find("ENCRYPTED"), std::string::npos);
    // It is the client's key: its certificate goes with it.
    TlsConfig t = Trusting(ca_->CaFile());
    t.CertFile = ca_->ClientCert();
    t.KeyFile = pem == legacy ? ca_->ClientKeyLegacyEncrypted() : ca_->ClientKeyEncrypted();
    t.KeyPassword = TestCa::kKeyPassphrase;
    auto transport = GrpcTransport::New(t, "etcd.tls");
    EXPECT_TRUE(transport) << transport.error().Text();
  }

  struct Case {
    std::string pem, passphrase, want;
  } cases[] = {
      {encrypted, "", "the key is encrypted and keyPassword is empty"},
      {encrypted, "wrong-passphrase-e71", "keyPassword does not decrypt the key"},
      {legacy, "", "the key is encrypted and keyPassword is empty"},
      {legacy, "wrong-passphrase-e71", "keyPassword does not decrypt the key"},
      {"not a key", "", "no private key in PEM form"},
      {TestCa::Read(ca_->ClientCert()), "", "no private key in PEM form"},
  };
  for (const auto& c : cases) {
    auto r = PlainPrivateKey(c.pem, c.passphrase);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    if (!c.passphrase.empty()) {
      EXPECT_EQ(r.error().Text().find(c.passphrase), std::string::npos);
    }
  }
}

TEST_F(CaTest, UnusableSettingsAreRefusedNamingTheFileAndTheProblem) {
  const std::string missing = ca_->Dir() + "/missing.pem";
  struct Case {
    TlsConfig tls;
    std::string want;
  } cases[] = {
      {Trusting(missing), "etcd.tls: caFile: cannot read " + missing},
      {Trusting(ca_->ServerKey()),
       "etcd.tls: caFile " + ca_->ServerKey() + " holds no PEM certificate"},
      {[&] {
         TlsConfig t = Trusting(ca_->CaFile());
         t.CertFile = ca_->ClientCert();
         return t;
       }(),
       "etcd.tls: certFile and keyFile go together"},
      {[&] {
         TlsConfig t = Trusting(ca_->CaFile());
         t.CertFile = ca_->ClientCert();
         t.KeyFile = ca_->ServerKey();
         return t;
       }(),
       "etcd.tls: keyFile " + ca_->ServerKey() + " is not the key of certFile " +
           ca_->ClientCert()},
      {[&] {
         TlsConfig t = Trusting(ca_->CaFile());
         t.CertFile = ca_->ClientCert();
         t.KeyFile = ca_->ClientKeyEncrypted();
         t.KeyPassword = "not-it-3b2";
         return t;
       }(),
       "etcd.tls: keyFile " + ca_->ClientKeyEncrypted() + ": keyPassword does not decrypt the key"},
  };
  for (const auto& c : cases) {
    auto t = GrpcTransport::New(c.tls, "etcd.tls");
    ASSERT_FALSE(t) << c.want;
    EXPECT_TRUE(t.error().Text().starts_with(c.want)) << t.error().Text();
    EXPECT_EQ(t.error().Text().find("not-it-3b2"), std::string::npos);
  }
  // Off is off, whatever else the block holds.
  TlsConfig off = Trusting(missing);
  off.Enable = false;
  auto plain = GrpcTransport::New(off, "etcd.tls");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Tls());
}

// etcd serving TLS with authentication on, shared by the suite.
class EtcdTlsTest : public CaTest {
 protected:
  static void SetUpTestSuite() {
    CaTest::SetUpTestSuite();
    if (!ca_) return;
    testsupport::EtcdTls tls{ca_->ServerCert(), ca_->ServerKey(), ca_->CaFile(), false};
    std::string why;
    etcd_ = testsupport::EtcdServer::Start(&why, &tls).release();
    ASSERT_NE(etcd_, nullptr) << why;
    ASSERT_EQ(etcd_->Ctl({"put", "/kelvos/config/pro.json",
                          R"({"App": {"API": {"ak": "centre-ak", "type": "project"}}})"}),
              0);
    ASSERT_EQ(etcd_->Ctl({"user", "add", "root:" + std::string(kPassword)}), 0);
    ASSERT_EQ(etcd_->Ctl({"auth", "enable"}), 0);
  }
  static bool Put(const std::string& key, const std::string& value) {
    return etcd_->Ctl({"put", key, value}, "root:" + std::string(kPassword)) == 0;
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
    CaTest::TearDownTestSuite();
  }
  static EtcdConfig Config(TlsConfig tls, std::string endpoint = "") {
    EtcdConfig c;
    c.Endpoints = {endpoint.empty() ? etcd_->endpoint() : endpoint};
    c.Username = "root";
    c.Password = kPassword;
    c.Tls = std::move(tls);
    return c;
  }
  static constexpr const char* kPassword = "etcd-root-pw-91";
  static inline testsupport::EtcdServer* etcd_ = nullptr;
};

TEST_F(EtcdTlsTest, TheConfigurationDocumentIsReadOverTlsWithUserAndPassword) {
  for (const std::string& endpoint : {etcd_->endpoint(), etcd_->url()}) {
    EtcdConfig cfg = Config(Trusting(ca_->CaFile()), endpoint);
    cfg.AutoSyncInterval = std::chrono::milliseconds(100);
    auto etcd = EtcdClient::New(cfg);
    ASSERT_TRUE(etcd) << etcd.error().Text();
    MemoryStore store;
    auto api = NewClient(*etcd, platform::Config{}, store);
    ASSERT_TRUE(api) << api.error().Text();
    EXPECT_EQ(api->first->GetConfig().AK, "centre-ak");
    api->second();
    // The cluster's member list gives its https URL; the client keeps speaking TLS to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ((*etcd)->Endpoints(), std::vector<std::string>{etcd_->endpoint()});
    ASSERT_TRUE((*etcd)->RangePrefix("/kelvos"));
  }
}

TEST_F(EtcdTlsTest, CertificateProblemsFailTheClientWithTheReason) {
  TlsConfig system;
  system.Enable = true;
  TlsConfig wrongName = Trusting(ca_->CaFile());
  wrongName.ServerName = "wrong.example";
  TlsConfig rightName = Trusting(ca_->CaFile());
  rightName.ServerName = "localhost";
  TlsConfig skip = Trusting(ca_->OtherCaFile());
  skip.InsecureSkipVerify = true;
  skip.ServerName = "wrong.example";
  struct Case {
    std::string name;
    EtcdConfig cfg;
    std::vector<std::string> want;  // in the error text; none: the client works
  } cases[] = {
      {"the system's trust store does not know the test CA",
       Config(system),
       {"certificate verify failed (unable to get local issuer certificate)"}},
      {"another CA",
       Config(Trusting(ca_->OtherCaFile())),
       {"certificate verify failed (unable to get local issuer certificate)"}},
      {"another name",
       Config(wrongName),
       {"wrong.example is not in peer certificate",
        "the server's certificate is not valid for wrong.example"}},
      {"a plain client",
       Config(TlsConfig{}),
       {"speaks TLS: enable tls in the settings of this peer"}},
      {"the right name", Config(rightName), {}},
      {"no verification", Config(skip), {}},
      {"no verification, no CA",
       Config([] {
         TlsConfig t;
         t.Enable = true;
         t.InsecureSkipVerify = true;
         return t;
       }()),
       {}},
      {"an http:// endpoint with TLS on",
       Config(Trusting(ca_->CaFile()), "http://" + etcd_->endpoint()),
       {"plain http endpoint, but etcd.tls.enable is set"}},
  };
  for (const auto& c : cases) {
    auto etcd = EtcdClient::New(c.cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(etcd) << c.name << ": " << etcd.error().Text();
      EXPECT_TRUE((*etcd)->RangePrefix("/kelvos")) << c.name;
      continue;
    }
    ASSERT_FALSE(etcd) << c.name;
    for (const auto& w : c.want) {
      EXPECT_NE(etcd.error().Text().find(w), std::string::npos)
          << c.name << ": " << etcd.error().Text();
    }
  }
}

TEST_F(EtcdTlsTest, ServicesFoundInTheRegistryAreDialledWithTheClientsTls) {
  using testsupport::FakePlatformCore;
  const testsupport::ServerTls serverOnly{ca_->ServerCert(), ca_->ServerKey(), ""};
  const testsupport::ServerTls mutual{ca_->ServerCert(), ca_->ServerKey(), ca_->CaFile()};
  auto tlsCore = FakePlatformCore::Start(&serverOnly);
  auto mutualCore = FakePlatformCore::Start(&mutual);
  ASSERT_TRUE(tlsCore && mutualCore);
  auto etcd = EtcdClient::New(Config(Trusting(ca_->CaFile())));
  ASSERT_TRUE(etcd) << etcd.error().Text();

  TlsConfig withCert = Trusting(ca_->CaFile());
  withCert.CertFile = ca_->ClientCert();
  withCert.KeyFile = ca_->ClientKeyEncrypted();
  withCert.KeyPassword = TestCa::kKeyPassphrase;
  struct Case {
    std::string name;
    const FakePlatformCore* core;
    TlsConfig tls;
    std::string want;  // in the error; empty: the call succeeds
  } cases[] = {
      {"server TLS", tlsCore.get(), Trusting(ca_->CaFile()), ""},
      {"mutual TLS, encrypted key", mutualCore.get(), withCert, ""},
      {"plain client", tlsCore.get(), TlsConfig{}, "rpc error: code = Unavailable"},
      {"another CA", tlsCore.get(), Trusting(ca_->OtherCaFile()), "certificate verify failed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        etcd_->Ctl({"del", "--prefix", "/microservices/"}, "root:" + std::string(kPassword)) == 0);
    ASSERT_TRUE(Put("/microservices/core/i1", c.core->RegistryRecord("i1", "core")));
    platform::Config cfg;
    cfg.Type = "project";
    cfg.AK = "ak";
    cfg.SK = "sk";
    cfg.Timeout = 5;
    cfg.Tls = c.tls;
    MemoryStore store;
    auto api = NewClient(*etcd, cfg, store);
    ASSERT_TRUE(api) << c.name << ": " << api.error().Text();
    const Json query = {{"a", 1}};
    Json rows;
    ApiResult<int64_t> r = std::unexpected(NewMsg("not called"));
    // The registry watch sees the instance shortly after the client starts.
    for (int i = 0; i < 200; ++i) {
      r = api->first->QueryTableData(Context::Background(), "p", "t", &query, &rows);
      if (r || r.error().Text().find("no instance") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos)
          << c.name << ": " << r.error().Text();
    }
    api->second();
  }
  EXPECT_EQ(tlsCore->CountOf("Query"), 1);
  EXPECT_EQ(mutualCore->CountOf("Query"), 1);
}

// etcd that asks every client for a certificate its CA signed.
class EtcdMutualTlsTest : public CaTest {
 protected:
  static void SetUpTestSuite() {
    CaTest::SetUpTestSuite();
    if (!ca_) return;
    testsupport::EtcdTls tls{ca_->ServerCert(), ca_->ServerKey(), ca_->CaFile(), true};
    std::string why;
    etcd_ = testsupport::EtcdServer::Start(&why, &tls).release();
    ASSERT_NE(etcd_, nullptr) << why;
    ASSERT_EQ(etcd_->Ctl({"put", "/kelvos/config/pro.json", R"({"App": {"API": {"ak": "m-ak"}}})"}),
              0);
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
    CaTest::TearDownTestSuite();
  }
  static inline testsupport::EtcdServer* etcd_ = nullptr;
};

TEST_F(EtcdMutualTlsTest, AClientCertificateIsNeededAndAnEncryptedKeyServes) {
  EtcdConfig cfg;
  cfg.Endpoints = {etcd_->url()};
  cfg.Tls = Trusting(ca_->CaFile());
  auto without = EtcdClient::New(cfg);
  ASSERT_TRUE(without) << without.error().Text();  // no call is made without a dial time-out
  auto refused = (*without)->RangePrefix("/kelvos");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("the server requires a client certificate and none is set"),
            std::string::npos)
      << refused.error().Text();

  cfg.Tls.CertFile = ca_->ClientCert();
  cfg.Tls.KeyFile = ca_->ClientKeyEncrypted();
  cfg.Tls.KeyPassword = TestCa::kKeyPassphrase;
  auto with = EtcdClient::New(cfg);
  ASSERT_TRUE(with) << with.error().Text();
  MemoryStore store;
  auto api = NewClient(*with, platform::Config{}, store);
  ASSERT_TRUE(api) << api.error().Text();
  EXPECT_EQ(api->first->GetConfig().AK, "m-ak");
  api->second();
}

}  // namespace
}  // namespace tsd::platform
