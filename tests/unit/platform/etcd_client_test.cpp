#include "platform/etcd_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "etcd_fixture.h"
#include "shared_etcd_test.h"

namespace tsd::platform {
namespace {

using testsupport::EtcdServer;

class EtcdClientTest : public testsupport::SharedEtcdTest {};

TEST(EtcdConfig, CreationRefusesMissingOrUnsupportedEndpoints) {
  for (const auto& eps : std::vector<std::vector<std::string>>{{}, {" "}, {"https://127.0.0.1:1"}}) {
    EtcdConfig cfg;
    cfg.Endpoints = eps;
    auto c = EtcdClient::New(cfg);
    ASSERT_FALSE(c) << eps.size();
  }
  EtcdConfig cfg;
  EXPECT_EQ(EtcdClient::New(cfg).error().Text(), "etcdclient: no available endpoints");
}

TEST(EtcdConfig, PrintsWithThePasswordMasked) {
  EtcdConfig cfg;
  cfg.Endpoints = {"127.0.0.1:2379"};
  cfg.Username = "root";
  cfg.Password = "s3cret";
  const std::string text = PlusV(cfg.ToGoValue());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Password:******"), std::string::npos) << text;
  EXPECT_NE(text.find("Endpoints:[127.0.0.1:2379]"), std::string::npos) << text;
}

TEST(EtcdConfig, PrefixRangeEndIncrementsTheLastByteThatCanBe) {
  EXPECT_EQ(PrefixRangeEnd("/a"), "/b");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixRangeEnd(""), std::string(1, '\0'));
}

TEST_F(EtcdClientTest, DialTimeoutFailsCreationWhenNothingAnswers) {
  EtcdConfig cfg;
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};
  cfg.DialTimeout = std::chrono::milliseconds(300);
  auto c = EtcdClient::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context deadline exceeded");
}

TEST_F(EtcdClientTest, RangeReadsThePrefixAndWatchSeesChanges) {
  ASSERT_TRUE(etcd_->Put("/t/range/a", "1"));
  ASSERT_TRUE(etcd_->Put("/t/range/b", "2"));
  ASSERT_TRUE(etcd_->Put("/t/rangex", "not under the prefix's slash but under its bytes"));
  ASSERT_TRUE(etcd_->Put("/t/other", "3"));

  EtcdConfig cfg;
  // A dead endpoint first: the client moves on to the live one.
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()),
                   "http://" + etcd_->endpoint()};
  cfg.DialTimeout = std::chrono::seconds(5);
  cfg.AutoSyncInterval = std::chrono::milliseconds(100);
  auto c = EtcdClient::New(cfg);
  ASSERT_TRUE(c) << c.error().Text();

  auto r = (*c)->RangePrefix("/t/range");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->first.size(), 3u);
  EXPECT_EQ(r->first[0].key, "/t/range/a");
  EXPECT_EQ(r->first[0].value, "1");
  EXPECT_EQ(r->first[2].key, "/t/rangex");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchEvent> seen;
  WatchHandle handle;
  std::thread watcher([&] {
    auto st = (*c)->WatchPrefix("/t/range/", r->second + 1, [&](const std::vector<WatchEvent>& evs) {
      std::lock_guard lock(mu);
      seen.insert(seen.end(), evs.begin(), evs.end());
      cv.notify_all();
    }, handle);
    EXPECT_TRUE(st) << st.error().Text();
  });
  ASSERT_TRUE(etcd_->Put("/t/range/c", "3"));
  ASSERT_TRUE(etcd_->Delete("/t/range/a"));
  ASSERT_TRUE(etcd_->Put("/t/other", "4"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0].type, WatchEvent::Type::Put);
    EXPECT_EQ(seen[0].kv.key, "/t/range/c");
    EXPECT_EQ(seen[1].type, WatchEvent::Type::Delete);
    EXPECT_EQ(seen[1].kv.key, "/t/range/a");
  }
  handle.Cancel();
  watcher.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 2u);  // nothing from outside the prefix

  // The member list replaces the configured endpoints with the cluster's own client URL.
  for (int i = 0; i < 100 && (*c)->Endpoints().size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*c)->Endpoints(), std::vector<std::string>{etcd_->endpoint()});
}

}  // namespace
}  // namespace tsd::platform
