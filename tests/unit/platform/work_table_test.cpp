// The work-table functions from a script, against the fake core service found through etcd.
#include "script/api/work_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <thread>

#include "common/strings.h"
#include "fake_platform_core.h"
#include "platform/client.h"
#include "script/engine/jsc.h"
#include "script/engine/runtime.h"
#include "shared_etcd_test.h"

namespace tsd::script::api {
namespace {

using testsupport::FakeCall;
using testsupport::FakePlatformCore;
using testsupport::FakeReply;

class NullStore final : public platform::SettingsStore {
 public:
  Status MergeConfigMap(const Json&) override { return Ok(); }
  Json Get(std::string_view) const override { return nullptr; }
};

class WorkTableTest : public testsupport::SharedEtcdTest {
 protected:
  static void SetUpTestSuite() {
    SharedEtcdTest::SetUpTestSuite();
    ASSERT_NE(etcd_, nullptr);
    core_ = FakePlatformCore::Start().release();
    ASSERT_NE(core_, nullptr);
    ASSERT_TRUE(etcd_->Put("/microservices/core/c1", core_->RegistryRecord("c1", "core")));
    platform::EtcdConfig ec;
    ec.Endpoints = {etcd_->endpoint()};
    auto etcd = platform::EtcdClient::New(ec);
    ASSERT_TRUE(etcd) << etcd.error().Text();
    platform::Config cfg;
    cfg.Type = "project";
    cfg.Timeout = 2;  // seconds: the deadline of every platform call
    NullStore store;
    auto c = platform::NewClient(*etcd, cfg, store);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = new std::shared_ptr<platform::Client>(c->first);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete core_;
    SharedEtcdTest::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NE(client_, nullptr);
    rt_ = std::make_shared<Runtime>(std::make_shared<Group>());
    JSObjectRef obj = JSObjectMake(rt_->ctx(), nullptr, nullptr);
    auto api = NewScriptApiClient(Context::Background(), "proj-1", *client_, *rt_);
    ASSERT_TRUE(api->Attach(obj));
    ASSERT_TRUE(SetProperty(rt_->ctx(), rt_->global(), "client", obj));
    // The handler holds the reply by shared ownership, not through the fixture: a call the test
    // held may be answered after the fixture is gone.
    core_->SetTableHandler([box = reply_](const FakeCall&) {
      std::lock_guard lock(box->mu);
      return box->reply;
    });
    // The registry watch may still be on its first read.
    SetReply(FakeReply::Success("[]"));
    for (int i = 0; i < 200 && !Run("client.queryWorkTable('t', {a: 1}).success").starts_with("true"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    core_->Clear();
    SetReply(FakeReply::Success("{}"));
  }

  // The script's result as JSON text; an error object's message shows as {"error": text}.
  std::string Run(const std::string& expr) {
    const std::string src =
        "(function(){ var r = " + expr +
        "; return JSON.stringify(r, function(k, v) { return v instanceof Error ? {error: v.message} : v; }); })()";
    auto v = rt_->Evaluate(src, "test");
    if (!v) return "threw: " + v.error().Text();
    return ValueToString(rt_->ctx(), *v);
  }

  static FakePlatformCore* core_;
  static std::shared_ptr<platform::Client>* client_;
  std::shared_ptr<Runtime> rt_;
  struct ReplyBox {
    std::mutex mu;
    FakeReply reply = FakeReply::Success("{}");
  };
  void SetReply(FakeReply r) {
    std::lock_guard lock(reply_->mu);
    reply_->reply = std::move(r);
  }
  std::shared_ptr<ReplyBox> reply_ = std::make_shared<ReplyBox>();
};
FakePlatformCore* WorkTableTest::core_ = nullptr;
std::shared_ptr<platform::Client>* WorkTableTest::client_ = nullptr;

TEST_F(WorkTableTest, ValidationComesFirstAndNeverCallsThePlatform) {
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"client.queryWorkTable('  ', {a: 1})", R"({"success":false,"message":"工作表ID不能为空"})"},
      {"client.queryWorkTable('t')", R"({"success":false,"message":"查询条件不能为空"})"},
      {"client.queryWorkTable('t', NaN)", R"({"success":false,"message":"查询条件不能为空"})"},
      {"client.queryWorkTable('t', 'a=1')", R"({"success":false,"message":"查询条件格式不正确, 必须为 JSON 对象"})"},
      {"client.queryWorkTable('t', [1])", R"({"success":false,"message":"查询条件不是有效对象"})"},
      {"client.queryWorkTable('t', {})", R"({"success":false,"message":"查询条件不能为空"})"},
      {"client.saveWorkTableRow('', {a: 1})", R"({"success":false,"message":"工作表ID不能为空"})"},
      {"client.saveWorkTableRow('t', null)", R"({"success":false,"message":"记录信息不能为空"})"},
      {"client.saveWorkTableRow('t', 5)", R"({"success":false,"message":"记录信息格式不正确, 必须为 JSON 对象"})"},
      {"client.updateWorkTableRowById(' ', ' ', {})", R"({"success":false,"message":"工作表ID不能为空"})"},
      {"client.updateWorkTableRowById('t', '  ', {a: 1})", R"({"success":false,"message":"更新工作表[t], 记录ID不能为空"})"},
      {"client.updateWorkTableRowById('t', null, {a: 1})", R"({"success":false,"message":"更新工作表[t], 记录ID不能为空"})"},
      {"client.updateWorkTableRowById('t', 'r1')", R"({"success":false,"message":"更新工作表[t], 工作表更新内容不能为空"})"},
      {"client.updateWorkTableRowById('t', 'r1', 'x')", R"({"success":false,"message":"更新工作表[t], 工作表更新内容格式不正确, 必须为 JSON 对象"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.expr), c.want) << c.expr;
  EXPECT_TRUE(core_->Calls().empty());
}

TEST_F(WorkTableTest, QueryReturnsRowsAndSendsTheProject) {
  SetReply(FakeReply::Success(R"([{"id":"r1","v":1},{"id":"r2","v":2}])", 2));
  EXPECT_EQ(Run("client.queryWorkTable(' t1 ', {v: {$gt: 0}})"),
            R"({"success":true,"message":"OK","data":[{"id":"r1","v":1},{"id":"r2","v":2}]})");
  auto calls = core_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].table, "t1");
  EXPECT_EQ(calls[0].body, R"({"v":{"$gt":0}})");
  EXPECT_EQ(calls[0].Meta("x-request-project"), "proj-1");
}

TEST_F(WorkTableTest, SaveNeedsInsertedID) {
  SetReply(FakeReply::Success(R"({"InsertedID":"new-1"})"));
  EXPECT_EQ(Run("client.saveWorkTableRow('t', {a: 1})"), R"({"success":true,"message":"OK","data":"new-1"})");
  SetReply(FakeReply::Success(R"({"ok":1})"));
  EXPECT_EQ(Run("client.saveWorkTableRow('t', [{a: 1}])"),
            R"({"success":false,"message":"未从返回结果中找到 InsertedID 字段"})");
  EXPECT_EQ(core_->Calls().back().body, R"([{"a":1}])");
}

TEST_F(WorkTableTest, UpdateReportsTheErrorRecordOrTheFailure) {
  SetReply(FakeReply::Success("{}"));
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 0, {a: 1})"), R"({"success":true,"message":"OK"})");
  EXPECT_EQ(core_->Calls().back().id, "0");

  SetReply(FakeReply::Success(R"({"error":{"code":1001,"message":"行不存在"}})"));
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 'r9', {a: 1})"),
            R"({"success":false,"code":1001,"message":"行不存在"})");
  SetReply(FakeReply::Success(R"({"error":{"code":7}})"));
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 'r9', {a: 1})"),
            R"({"success":false,"code":7,"message":null})");
  SetReply(FakeReply::Success(R"({"error":"locked"})"));
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 'r9', {a: 1})"),
            R"({"success":false,"message":"\"locked\""})");

  // A refused call: the message is an Error carrying the client's text.
  SetReply(FakeReply::Refused("无权限", "no access"));
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 'r9', {a: 1})"),
            R"({"success":false,"message":{"error":"响应不成功, no access"}})");
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 'r9', {a: 1}).message instanceof Error"), "true");
}

TEST_F(WorkTableTest, APlatformThatNeverAnswersCostsTheScriptAnErrorNotItsThread) {
  core_->HoldTableCalls(true);
  const std::string expired = "请求错误, rpc error: code = DeadlineExceeded desc = Deadline Exceeded";
  for (const char* expr : {"client.queryWorkTable('t', {a: 1})", "client.saveWorkTableRow('t', {a: 1})",
                           "client.updateWorkTableRowById('t', 'r1', {a: 1})"}) {
    EXPECT_EQ(Run(expr), R"({"success":false,"message":{"error":")" + expired + R"("}})") << expr;
  }
  core_->HoldTableCalls(false);
  EXPECT_EQ(Run("client.updateWorkTableRowById('t', 'r1', {a: 1})"), R"({"success":true,"message":"OK"})");
}

}  // namespace
}  // namespace tsd::script::api
