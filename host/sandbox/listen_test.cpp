/*
 * Checks loopback_listen from three sides: accepted values are split into address and port, port 0
 * becomes a real port number, and refused values throw std::invalid_argument with a message that
 * quotes the input.
 */
#include "host/sandbox/listen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace host::sandbox {
namespace {

using ::testing::HasSubstr;

TEST(SandboxListen, TakesLoopbackAddresses) {
  const struct {
    std::string listen;
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"127.0.0.2:9000", "127.0.0.2", 9000},
      {"localhost:8081", "127.0.0.1", 8081},
      {"[::1]:8082", "::1", 8082},
  };
  for (const auto& c : cases) {
    const auto where = loopback_listen(c.listen);
    EXPECT_EQ(where.address, c.address) << c.listen;
    EXPECT_EQ(where.port, c.port) << c.listen;
  }
  // The address is kept without brackets, so base_url() has to put them back for IPv6; otherwise
  // the port could not be told from the address.
  EXPECT_EQ(loopback_listen("[::1]:8082").base_url(), "http://[::1]:8082");
  EXPECT_EQ(loopback_listen("localhost:8081").listen(), "127.0.0.1:8081");
}

TEST(SandboxListen, PicksAPortForPortZero) {
  const auto where = loopback_listen("127.0.0.1:0");
  EXPECT_NE(where.port, 0);
  EXPECT_EQ(where.base_url(), "http://127.0.0.1:" + std::to_string(where.port));
}

TEST(SandboxListen, RefusesWhatOtherMachinesReach) {
  // The first four name a host that is not loopback. The last three are refused for their form: no
  // port, a port that is not a number, and no host.
  for (const std::string listen : {"0.0.0.0:8080", "[::]:8080", "192.168.1.10:8080",
                                   "example.com:8080", "127.0.0.1", "127.0.0.1:http", ":8080"}) {
    try {
      loopback_listen(listen);
      ADD_FAILURE() << listen << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("[http] listen '" + listen + "'"));
      EXPECT_THAT(e.what(), HasSubstr("loopback address such as 127.0.0.1:8080"));
    }
  }
}

}  // namespace
}  // namespace host::sandbox
