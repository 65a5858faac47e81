#include <gtest/gtest.h>

#include <thread>

namespace testing_support {
namespace {

TEST(SingleThreaded, AThreadStartedInAMarkedTestEndsIt) {
  EXPECT_DEATH(std::thread([] {}).join(), "marked SINGLE_THREADED, but it started a thread");
}

}  // namespace
}  // namespace testing_support
