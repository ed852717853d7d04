// A test suite whose tests share one etcd, started once for the suite and stopped after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "etcd_fixture.h"

namespace tsd::testsupport {

class SharedEtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    etcd_ = EtcdServer::Start(&why).release();
    ASSERT_NE(etcd_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  static inline EtcdServer* etcd_ = nullptr;
};

}  // namespace tsd::testsupport
