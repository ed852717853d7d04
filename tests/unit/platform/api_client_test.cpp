/*
 * Exercises the platform client against an etcd server and fake core services, pinning down
 * configuration loading, discovery, tokens, table calls and error texts. The fixture tests publish
 * instance records in etcd; the client finds an instance there, obtains a token, then sends the
 * table call, and the fake logs what reached it for the test to count and inspect. Discovery
 * catches up asynchronously, so tests poll until a first call succeeds before they assert exact
 * counts. The fixture's etcd is shared between tests and wiped before each one, while the plain
 * tests at the top need no server.
 */
#include "platform/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/strings.h"
#include "etcd_fixture.h"
#include "fake_platform_core.h"
#include "memory_store.h"
#include "platform/registry.h"
#include "shared_etcd_test.h"

namespace tsd::platform {
namespace {

using testsupport::EtcdServer;
using testsupport::FakeCall;
using testsupport::FakePlatformCore;
using testsupport::FakeReply;

// Sleeps up to 200 times 25 ms, about 5 s plus the time cond itself takes, then tries once more.
// The condition may run many times, so its side effects, such as calls logged by a fake, add up.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

class ApiClientTest : public testsupport::SharedEtcdTest {
 protected:
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    // The server is shared, so instances and configuration documents left by an earlier test would
    // otherwise be discovered by this one.
    ASSERT_TRUE(etcd_->DeletePrefix("/"));
    core_ = FakePlatformCore::Start();
    ASSERT_NE(core_, nullptr);
    EtcdConfig ec;
    ec.Endpoints = {etcd_->endpoint()};
    ec.DialTimeout = std::chrono::seconds(5);
    auto c = EtcdClient::New(ec);
    ASSERT_TRUE(c) << c.error().Text();
    etcd_client_ = *c;
  }

  // A client for the "project" key type with the fake core registered.
  std::shared_ptr<Client> NewProjectClient(Config cfg = {}) {
    // Only settings the test left empty get a default, so a test can override one field, such as
    // Type, and keep the rest.
    if (cfg.Type.empty()) cfg.Type = "project";
    if (cfg.AK.empty()) cfg.AK = "ak1";
    if (cfg.SK.empty()) cfg.SK = "sk1";
    cfg.Timeout = cfg.Timeout ? cfg.Timeout : 5;
    auto c = NewClient(etcd_client_, cfg, store_);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    // Holds one cleanup only. A test that builds a second client through this helper must run
    // clean_ first, or the first client's cleanup is lost.
    clean_ = c->second;
    return c->first;
  }
  void Register(const std::string& id, const FakePlatformCore& f, const std::string& service = "core",
                const std::map<std::string, std::string>& md = {}) {
    // ASSERT_TRUE returns from this helper alone: a failed Put marks the test as failed, but its
    // body carries on.
    ASSERT_TRUE(etcd_->Put("/microservices/" + service + "/" + id, f.RegistryRecord(id, service, md)));
  }
  void TearDown() override {
    // Cleanup happens here, while store_, core_ and the etcd client still exist, and not during
    // member destruction.
    if (clean_) clean_();
  }

  std::shared_ptr<EtcdClient> etcd_client_;
  std::unique_ptr<FakePlatformCore> core_;
  MemoryStore store_;
  std::function<void()> clean_;
};

// The table fixes the direction of the match: with a non-empty filter, the instance needs metadata
// and each of its entries must equal the filter's. So {a:1, b:2} fails filter {a:1} because of the
// extra b, while {a:1} passes filter {a:1, b:2}. An empty filter accepts whatever the instance
// carries.
TEST(InstanceFilter, MetadataRules) {
  const StringMap a1{{"a", "1"}};
  struct Case {
    StringMap filter, metadata;
    bool passes;
  } cases[] = {
      {a1, {{"a", "1"}}, true},
      {a1, {{"a", "1"}, {"b", "2"}}, false},
      {a1, {}, false},
      {a1, {{"a", "2"}}, false},
      {{{"a", "1"}, {"b", "2"}}, {{"a", "1"}}, true},  // filter entries the instance lacks don't matter
      {{}, {{"a", "1"}}, true},
      {{}, {{"a", "1"}, {"b", "2"}}, true},
      {{}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(InstancePasses(c.filter, c.metadata), c.passes);
}

TEST(CopyByJsonTest, RefusesAbsentSides) {
  Json v = 1;
  EXPECT_EQ(CopyByJson(nullptr, &v).error().Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&v, nullptr).error().Text(), "src cannot be nil");
  Json dst, src = Json{{"a", "<b>"}};
  ASSERT_TRUE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst, src);
}

TEST(ErrorBodies, DecodeOrBecomeTheMessage) {
  // The Code in the body and the HTTP status are kept apart: 7 comes from the JSON, 403 from the
  // argument.
  auto body = ParseBody(403, R"({"Code": 7, "message": "no"})");
  EXPECT_EQ(body.Code, 7);
  EXPECT_EQ(body.Message, "no");
  EXPECT_EQ(body.StatusCode, 403);
  // Text that is not JSON is not reported as a decoding failure; the whole body becomes the
  // message.
  EXPECT_EQ(ParseBody(502, "bad gateway").Message, "bad gateway");
}

TEST_F(ApiClientTest, ConfigCentreMergesUnderTheEnvironmentAndFillsEmptySettings) {
  ASSERT_TRUE(etcd_->Put("/kelvos/config/pro.json",
                         R"({"App": {"API": {"ak": "centre-ak", "sk": "centre-sk", "projectId": "p9",
                                    "timeout": 30}},
                             "shared": {"a": "etcd", "b": "etcd"}})"));
  // This key lies under the main document's key and is merged as well: shared.c comes from here,
  // while shared.b from the main document survives.
  ASSERT_TRUE(etcd_->Put("/kelvos/config/pro.json/extra.json", R"({"shared": {"c": "extra"}})"));
  // The leading underscore is dropped to form the store key, so _shared.a sets shared.a and wins
  // over the value "etcd".
  setenv("_shared.a", "env", 1);
  Config local;
  local.SK = "local-sk";  // kept: not empty
  local.Type = "project";
  auto c = NewClient(etcd_client_, local, store_);
  // The environment belongs to the whole process, so the variable is removed before the first
  // ASSERT that could leave the test early and leak it into others.
  unsetenv("_shared.a");
  ASSERT_TRUE(c) << c.error().Text();
  c->second();

  EXPECT_EQ(store_.Get("shared.a"), "env");
  EXPECT_EQ(store_.Get("shared.b"), "etcd");
  EXPECT_EQ(store_.Get("shared.c"), "extra");
  const Config& cfg = c->first->GetConfig();
  EXPECT_EQ(cfg.AK, "centre-ak");
  EXPECT_EQ(cfg.SK, "local-sk");
  EXPECT_EQ(cfg.ProjectId, "p9");
  EXPECT_EQ(cfg.Timeout, 30u);
  // The test never set this field; the client filled in the key it loaded from.
  EXPECT_EQ(cfg.EtcdConfig, "/kelvos/config/pro.json");
}

TEST_F(ApiClientTest, ConstructionFailuresAndDefaults) {
  // No document at all: nothing to merge, the time-out default applies.
  auto c = NewClient(etcd_client_, Config{}, store_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->first->GetConfig().Timeout, 120u);
  c->second();

  ASSERT_TRUE(etcd_->Put("/kelvos/config/pro.json", "{not json"));
  // Each case below changes etcd and builds a new client, because the documents are read during
  // construction.
  auto bad = NewClient(etcd_client_, Config{}, store_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("加载配置中心错误, ")) << bad.error().Text();

  ASSERT_TRUE(etcd_->Put("/kelvos/config/pro.json", "{}"));
  // The format is taken from the key's ending, so "jsonx" is rejected even though the content is
  // valid JSON.
  ASSERT_TRUE(etcd_->Put("/kelvos/config/pro.jsonx", "{}"));  // under the prefix, format unknown
  auto format = NewClient(etcd_client_, Config{}, store_);
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().Text(), "加载配置中心错误, unsupported key: /kelvos/config/pro.jsonx format: jsonx");
  // Left in place, this key would make the next case fail with the same format error before its
  // timeout was ever converted.
  ASSERT_TRUE(etcd_->Delete("/kelvos/config/pro.jsonx"));

  // This document parses and merges, but "soon" is no number, so the failure comes from the later
  // step that copies settings into Config and has a different prefix.
  ASSERT_TRUE(etcd_->Put("/kelvos/config/pro.json", R"({"App": {"API": {"timeout": "soon"}}})"));
  auto typed = NewClient(etcd_client_, Config{}, store_);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().Text().starts_with("复制结构配置错误, ")) << typed.error().Text();
}

TEST_F(ApiClientTest, DiscoveryFollowsInstancesThatComeAndGo) {
  auto second = FakePlatformCore::Start();
  ASSERT_NE(second, nullptr);
  // The client is built before any instance exists. Construction still succeeds, and the lack of
  // an instance only shows in the first call.
  auto client = NewProjectClient();
  ASSERT_NE(client, nullptr);
  const Json query = {{"a", 1}};
  Json rows;

  auto none = client->QueryTableData(Context::Background(), "p", "t1", &query, &rows);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("获取客户端错误,")) << none.error().Text();

  Register("i1", *core_);
  ASSERT_TRUE(Eventually([&] { return bool(client->QueryTableData(Context::Background(), "p", "t1", &query, &rows)); }));
  Register("i2", *second);
  // The query's own result is ignored, since it may land on either instance; what counts is that
  // the second one has been reached.
  ASSERT_TRUE(Eventually([&] {
    (void)client->QueryTableData(Context::Background(), "p", "t1", &query, &rows);
    return second->CountOf("Query") > 0;
  }));
  // Both instances take calls in turn.
  core_->Clear();
  second->Clear();
  // Six calls over two instances in turn give three each, whichever instance comes first.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->QueryTableData(Context::Background(), "p", "t1", &query, &rows));
  EXPECT_EQ(core_->CountOf("Query"), 3);
  EXPECT_EQ(second->CountOf("Query"), 3);

  ASSERT_TRUE(etcd_->Delete("/microservices/core/i1"));
  // The log is cleared on each attempt because calls may still reach i1 until its removal is
  // noticed. Four calls in turn over both instances would hit it twice, so zero means it is gone.
  ASSERT_TRUE(Eventually([&] {
    core_->Clear();
    for (int i = 0; i < 4; ++i) (void)client->QueryTableData(Context::Background(), "p", "t1", &query, &rows);
    return core_->CountOf("Query") == 0;
  }));
  // A service whose name merely begins with "core" is not the core service.
  ASSERT_TRUE(etcd_->Delete("/microservices/core/i2"));
  // The record points at a working fake, so if discovery matched the bare text
  // "/microservices/core", the queries below would succeed.
  Register("i3", *core_, "core-x");
  ASSERT_TRUE(Eventually([&] {
    return !client->QueryTableData(Context::Background(), "p", "t1", &query, &rows);
  }));
  // The wait above may end as soon as i2 disappears, before i3 has been noticed. The pause gives
  // that event time to arrive, and the last query must still fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(client->QueryTableData(Context::Background(), "p", "t1", &query, &rows));
}

TEST_F(ApiClientTest, MetadataFilterChoosesTheInstances) {
  auto other = FakePlatformCore::Start();
  ASSERT_NE(other, nullptr);
  Config cfg;
  cfg.Metadata = {{"zone", "x"}};
  cfg.Services["core"].Metadata = {{"zone", "a"}};  // replaces the top-level filter for core
  auto client = NewProjectClient(cfg);
  ASSERT_NE(client, nullptr);
  Register("match", *core_, "core", {{"zone", "a"}});
  Register("extra", *other, "core", {{"zone", "a"}, {"rack", "2"}});
  // An instance without metadata is turned away too, because the filter for core is not empty.
  Register("bare", *other, "core", {});
  const Json query = {{"a", 1}};
  Json rows;
  ASSERT_TRUE(Eventually([&] { return bool(client->QueryTableData(Context::Background(), "p", "t", &query, &rows)); }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->QueryTableData(Context::Background(), "p", "t", &query, &rows));
  EXPECT_EQ(other->CountOf("Query"), 0);
  // One successful poll plus four calls from the loop. Polls made before discovery fail without
  // reaching the fake, so they add nothing.
  EXPECT_EQ(core_->CountOf("Query"), 5);
}

TEST_F(ApiClientTest, TokensAreCachedFetchedOnceAndSentBare) {
  Register("i1", *core_);
  Config cfg;
  cfg.ProjectId = "proj-7";
  auto client = NewProjectClient(cfg);
  ASSERT_NE(client, nullptr);
  const Json query = {{"a", 1}};
  Json rows;
  // The empty project argument is deliberate: this call should carry "default", while the token
  // request carries proj-7 from the configuration.
  ASSERT_TRUE(Eventually([&] { return bool(client->QueryTableData(Context::Background(), "", "t", &query, &rows)); }));

  std::vector<std::thread> callers;
  // The poll has already cached a token, so eight concurrent callers must reuse it. They pass
  // nullptr as the result holder, since writing to one shared rows object from several threads
  // would be a data race.
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { (void)client->QueryTableData(Context::Background(), "p2", "t", &query, nullptr); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(core_->CountOf("AppToken"), 1);

  for (const auto& call : core_->Calls()) {
    if (call.method == "AppToken") {
      // A token request cannot carry a token yet, so it identifies itself by "ak1:sk1" in the
      // body.
      EXPECT_FALSE(call.HasMeta("authorization"));
      EXPECT_EQ(call.Meta("x-request-project"), "proj-7");
      EXPECT_EQ(call.body, "ak1:sk1");
    } else {
      // The token is sent without a scheme such as "Bearer" in front.
      EXPECT_EQ(call.Meta("authorization"), "tok-1");
    }
  }
  auto calls = core_->Calls();
  auto first_query = std::find_if(calls.begin(), calls.end(), [](const FakeCall& c) { return c.method == "Query"; });
  ASSERT_NE(first_query, calls.end());
  EXPECT_EQ(first_query->Meta("x-request-project"), "default");
  // The threads are joined, so the last logged call is one of theirs and must name p2.
  EXPECT_EQ(calls.back().Meta("x-request-project"), "p2");
}

TEST_F(ApiClientTest, ExpiredTokensAreFetchedAgainAndFailuresKeepTheCache) {
  Register("i1", *core_);
  int n = 0;
  // Ten seconds in the past, so each token is already expired when it arrives and none can be
  // served from the cache.
  std::time_t expires = std::time(nullptr) - 10;
  core_->SetTokenHandler([&](const FakeCall&) {
    FakeReply r;
    r.result = R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(expires) +
               R"(,"accessToken":"t)" + std::to_string(++n) + "\"}";
    return r;
  });
  auto client = NewProjectClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Eventually([&] { return bool(client->Auth().GetToken()); }));
  // The poll may have fetched a token already, so the check is on the difference: two more calls,
  // two more fetches.
  const int before = core_->CountOf("AppToken");
  ASSERT_TRUE(client->Auth().GetToken());
  ASSERT_TRUE(client->Auth().GetToken());
  EXPECT_EQ(core_->CountOf("AppToken"), before + 2);

  core_->SetTokenHandler([](const FakeCall&) {
    FakeReply r;
    r.status = false;
    r.info = "bad key";
    r.detail = "ak unknown";
    return r;
  });
  auto failed = client->Auth().GetToken();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "响应token不成功, bad key ak unknown");
  const Json q = {{"a", 1}};
  auto call = client->QueryTableData(Context::Background(), "p", "t", &q, nullptr);
  ASSERT_FALSE(call);
  // The same token failure gains the prefix of the table call, and no query is sent without a
  // token.
  EXPECT_EQ(call.error().Text(), "请求错误, 响应token不成功, bad key ak unknown");
  EXPECT_EQ(core_->CountOf("Query"), 0);

  core_->SetTokenHandler([](const FakeCall&) {
    FakeReply r;
    // Valid JSON of the wrong shape: an array where a token object is expected.
    r.result = "[1]";
    return r;
  });
  auto undecodable = client->Auth().GetToken();
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().Text().starts_with("解析 token 请求结果错误, ")) << undecodable.error().Text();
}

TEST_F(ApiClientTest, KeyTypesPickTheTokenService) {
  Register("c1", *core_);
  auto spm = FakePlatformCore::Start();
  ASSERT_NE(spm, nullptr);
  Register("s1", *spm, "spm");
  Config tenant;
  // A tenant key gets its token from spm through UserToken, and core sees no AppToken request even
  // though it is registered.
  tenant.Type = "tenant";
  auto client = NewProjectClient(tenant);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Eventually([&] { return bool(client->Auth().GetToken()); }));
  EXPECT_EQ(spm->CountOf("UserToken"), 1);
  EXPECT_FALSE(spm->Calls()[0].HasMeta("x-request-project"));
  EXPECT_EQ(core_->CountOf("AppToken"), 0);
  // Run by hand, because the next NewProjectClient call overwrites clean_.
  clean_();

  Config odd;
  // An unknown key type does not stop construction; it is refused when a call needs a token.
  odd.Type = "user";
  auto other = NewProjectClient(odd);
  ASSERT_NE(other, nullptr);
  const Json q = {{"a", 1}};
  auto r = other->QueryTableData(Context::Background(), "p", "t", &q, nullptr);
  ASSERT_TRUE(Eventually([&] {
    r = other->QueryTableData(Context::Background(), "p", "t", &q, nullptr);
    return !r && r.error().Text() != "获取客户端错误,";
  }));
  EXPECT_EQ(r.error().Text(), "请求错误, 未知ak、sk类型");
}

TEST_F(ApiClientTest, TableCallsCheckArgumentsInOrder) {
  auto client = NewProjectClient();  // no instance registered: the checks come before the channel
  ASSERT_NE(client, nullptr);
  const Json row = {{"a", 1}};
  // A JSON null counts as missing data, just like a null pointer.
  const Json null;
  const auto bg = Context::Background();
  // Each case leaves out one more thing than the check before it needs: the table name is tested
  // first, then the data, then the id. With both table and data missing, the error names the
  // table.
  struct Case {
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {[&] { return client->UpdateTableData(bg, "p", "", "", nullptr, nullptr).error().Text(); }, "表为空"},
      {[&] { return client->UpdateTableData(bg, "p", "t", "", nullptr, nullptr).error().Text(); }, "更新数据为空"},
      {[&] { return client->UpdateTableData(bg, "p", "t", "", &null, nullptr).error().Text(); }, "更新数据为空"},
      {[&] { return client->UpdateTableData(bg, "p", "t", "", &row, nullptr).error().Text(); }, "id为空"},
      {[&] { return client->CreateTableData(bg, "p", "", nullptr, nullptr).error().Text(); }, "表为空"},
      {[&] { return client->CreateTableData(bg, "p", "t", nullptr, nullptr).error().Text(); }, "插入数据为空"},
      {[&] { return client->QueryTableData(bg, "p", "", &row, nullptr).error().Text(); }, "表为空"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want);
  // With complete arguments the same client gets as far as looking for an instance, which shows
  // that the errors above came earlier.
  auto no_channel = client->CreateTableData(bg, "p", "t", &row, nullptr);
  EXPECT_TRUE(no_channel.error().Text().starts_with("获取客户端错误,rpc error: code = Unavailable"))
      << no_channel.error().Text();
  // Not even a token request may have gone out.
  EXPECT_EQ(core_->Calls().size(), 0u);
}

TEST_F(ApiClientTest, ResponsesBecomeResultsAndErrors) {
  Register("i1", *core_);
  auto client = NewProjectClient();
  ASSERT_NE(client, nullptr);
  const auto bg = Context::Background();
  const Json row = {{"name", "<x>"}};
  FakeReply reply;
  // The handler reads reply by reference and returns a copy of its current value, so assigning to
  // reply sets the answer for the calls that follow.
  core_->SetTableHandler([&](const FakeCall&) { return reply; });
  Json holder = "untouched";
  ASSERT_TRUE(Eventually([&] { return bool(client->QueryTableData(bg, "p", "t", &row, &holder)); }));

  // Query: empty result bytes leave the holder alone and still give the count.
  reply = FakeReply::Success("", 42);
  auto count = client->QueryTableData(bg, "p", "t", &row, &holder);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 42);
  EXPECT_EQ(holder, "untouched");
  EXPECT_EQ(core_->Calls().back().body, R"({"name":"\u003cx\u003e"})");

  reply.result = R"([{"id": 1}])";
  ASSERT_TRUE(client->QueryTableData(bg, "p", "t", &row, &holder, ResultShape::ObjectList));
  EXPECT_EQ(holder, Json::parse(R"([{"id": 1}])"));
  // A single object is refused when the caller asked for a list, although it is valid JSON.
  reply.result = R"({"id": 1})";
  auto shape = client->QueryTableData(bg, "p", "t", &row, &holder, ResultShape::ObjectList);
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().Text().starts_with("解析请求结果错误, ")) << shape.error().Text();

  // Create: the result bytes are always decoded, so none is an error.
  reply = FakeReply::Success("");
  auto created = client->CreateTableData(bg, "p", "t", &row, &holder);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Text().starts_with("解析请求结果错误, ")) << created.error().Text();
  // Only the result changes; the reply is still a success, so the update can decode it.
  reply.result = R"({"InsertedID": "r1"})";
  ASSERT_TRUE(client->UpdateTableData(bg, "p", "t", "r1", &row, &holder));
  EXPECT_EQ(core_->Calls().back().id, "r1");

  // Refused: the message is the info text, the error reads as the detail.
  reply = FakeReply::Refused("表不存在", "table t missing");
  auto refused = client->UpdateTableData(bg, "p", "t", "r1", &row, &holder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "表不存在");
  EXPECT_EQ(refused.error().Text(), "响应不成功, table t missing");
  EXPECT_EQ(refused.error().Code, 0);
}

TEST_F(ApiClientTest, AServiceThatNeverAnswersCostsTheCallerAnErrorNotAThread) {
  Register("c1", *core_);
  Config cfg;
  cfg.Timeout = 1;
  auto c = NewProjectClient(cfg);
  ASSERT_NE(c, nullptr);
  const Json row = {{"a", 1}};
  // The registry watch may still be on its first read.
  ASSERT_TRUE(Eventually([&] { return c->QueryTableData(Context::Background(), "p", "t", &row, nullptr).has_value(); }));
  // Held only after one call has succeeded: the instance is known and the token cached, so the
  // one-second limit can only run out in the table call itself.
  core_->HoldTableCalls(true);
  const std::string expired = "请求错误, rpc error: code = DeadlineExceeded desc = Deadline Exceeded";
  Json result;
  auto q = c->QueryTableData(Context::Background(), "p", "t", &row, &result);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), expired);
  auto created = c->CreateTableData(Context::Background(), "p", "t", &row, &result);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), expired);
  auto updated = c->UpdateTableData(Context::Background(), "p", "t", "r1", &row, &result);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Text(), expired);
  // None of the three failed calls may have written to the caller's holder.
  EXPECT_TRUE(result.is_null());
  core_->HoldTableCalls(false);
}

TEST_F(ApiClientTest, ACallerDeadlineShorterThanTheTimeoutWins) {
  Register("c1", *core_);
  Config cfg;
  // Ten minutes, so an expiry seen by this test can only come from the caller's 300 ms.
  cfg.Timeout = 600;
  auto c = NewProjectClient(cfg);
  ASSERT_NE(c, nullptr);
  const Json row = {{"a", 1}};
  ASSERT_TRUE(Eventually([&] { return c->QueryTableData(Context::Background(), "p", "t", &row, nullptr).has_value(); }));
  core_->HoldTableCalls(true);
  auto [ctx, release] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto q = c->QueryTableData(ctx, "p", "t", &row, nullptr);
  release();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "请求错误, rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // An ended context makes no call at all.
  auto [done, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = c->QueryTableData(done, "p", "t", &row, nullptr);
  ASSERT_FALSE(r);
  // There is no "rpc error" in this text, unlike the expiry above: the cancelled context is caught
  // before a request is made.
  EXPECT_EQ(r.error().Text(), "请求错误, context canceled");
  core_->HoldTableCalls(false);
}

TEST_F(ApiClientTest, DiscoveryAndTokensRecoverWhenEtcdComesBack) {
  // An etcd of its own, to be restarted.
  std::string why;
  // Stopping the shared server would break the other tests that use it.
  auto own = EtcdServer::Start(&why);
  ASSERT_NE(own, nullptr) << why;
  ASSERT_TRUE(own->Put("/microservices/core/c1", core_->RegistryRecord("c1", "core")));
  EtcdConfig ec;
  ec.Endpoints = {own->endpoint()};
  ec.DialTimeout = std::chrono::seconds(5);
  auto etcd = EtcdClient::New(ec);
  ASSERT_TRUE(etcd) << etcd.error().Text();
  Config cfg;
  cfg.Type = "project";
  cfg.AK = "ak1";
  cfg.SK = "sk1";
  cfg.Timeout = 2;
  // Built directly because NewProjectClient uses the shared etcd. clean_ is therefore not set, and
  // the test must run the cleanup itself at the end.
  auto built = NewClient(*etcd, cfg, store_);
  ASSERT_TRUE(built) << built.error().Text();
  auto client = built->first;
  const Json query = {{"a", 1}};

  // etcd goes away before the core service was ever needed: no instance can be found.
  own->Stop();
  auto down = client->QueryTableData(Context::Background(), "p", "t", &query, nullptr);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("获取客户端错误,")) << down.error().Text();
  // Finding an instance comes before fetching a token, so the failed call left no trace at the
  // fake.
  EXPECT_EQ(core_->CountOf("AppToken"), 0);

  // Back with the same data: the registry is read again, a token is fetched and the call goes
  // through, without anything written to etcd meanwhile.
  ASSERT_TRUE(own->Restart(&why)) << why;
  EXPECT_TRUE(Eventually([&] {
    return client->QueryTableData(Context::Background(), "p", "t", &query, nullptr).has_value();
  }));
  // Exactly one of each: polling stops at the first success, and the attempts before it failed
  // without reaching the fake.
  EXPECT_EQ(core_->CountOf("AppToken"), 1);
  EXPECT_EQ(core_->CountOf("Query"), 1);
  built->second();
}

}  // namespace
}  // namespace tsd::platform
