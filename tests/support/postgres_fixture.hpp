#pragma once
// A GoogleTest fixture that gives each test a PostgreSQL server of its own.
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/postgres_server.hpp"

namespace testing_support {

// Skips the test, saying why, when the PostgreSQL 15 server programs are not installed; on a
// machine set up by scripts/setup.sh they are, and the test runs.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostgresServer::available()) {
      GTEST_SKIP() << "PostgreSQL 15 is not installed (no " << PostgresServer::kBinDir
                   << "/initdb); scripts/setup.sh installs postgresql-15";
    }
    server_.emplace(options());
  }

  // What the test's server is made with; a fixture may ask for more.
  virtual PostgresServer::Options options() const { return {}; }

  PostgresServer& server() { return *server_; }

 private:
  std::optional<PostgresServer> server_;
};

}  // namespace testing_support
