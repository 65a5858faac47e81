/*
 * Loads the echo test module through a real Loader and checks what comes back, what is thrown and
 * how often the module's initialisation ran. The fixture shares one capturing Logger and one
 * HostNamespace. A case that needs a successful load adds `config` first, and the captured lines
 * then tell whether the entry point got as far as logging.
 */
#include "host/modules/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/logger/logger.hpp"

namespace host {
namespace {
using testing::ElementsAre;
using testing::HasSubstr;

// Each case loads the test module into a process of its own (ctest runs every case alone), so
// the module's load-once state starts fresh.
class LoaderTest : public testing::Test {
 protected:
  LoaderTest() {
    log.capture();
    // Stored as a reference wrapper because the module asks for exactly that type; an object of
    // another type is an ImportError.
    host.add("logger").set_object("logger", std::ref(log));
  }
  // Members are destroyed in reverse order, so the logger outlives the namespace that refers to
  // it.
  Logger log{LogLevel::debug};
  HostNamespace host;
  Loader loader{default_modules_dir(), host};
};

TEST_F(LoaderTest, RepeatedLoadReturnsTheFirstModuleObjectAndRunsNothingAgain) {
  host.add("config").set("GREETING", "hello");
  const auto first = loader.load("handlers.test.echo");
  const auto second = loader.load("handlers.test.echo");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->path, "handlers.test.echo");
  EXPECT_NE(first->router, nullptr);
  // One line after two loads shows a single run; the quotes come from serialising the greeting as
  // JSON.
  EXPECT_THAT(log.captured(), ElementsAre("debug Greeting: \"hello\""));
}

TEST_F(LoaderTest, FailedInitialisationDoesNotCountAndALaterLoadRunsItAgain) {
  host.add("config");
  try {
    loader.load("handlers.test.echo");
    FAIL() << "the load should fail";
  } catch (const ImportError& e) {
    // The module reads GREETING before it sets its `initialised` flag, so this failure leaves the
    // flag false and the next load can succeed.
    EXPECT_STREQ(e.what(), "cannot import name 'GREETING' from 'config'");
  }
  host.add("config").set("GREETING", 42);
  EXPECT_NE(loader.load("handlers.test.echo"), nullptr);
  EXPECT_THAT(log.captured(), ElementsAre("debug Greeting: 42"));
}

TEST_F(LoaderTest, SecondInitialisationIntoAnotherModuleObjectIsRefused) {
  host.add("config").set("GREETING", "hi");
  loader.load("handlers.test.echo");
  Loader other(default_modules_dir(), host);
  // The second Loader runs the entry point for a new module object, but the module's own flag is
  // already set in this process. It throws before it logs, so the count below stays 1.
  EXPECT_THROW(other.load("handlers.test.echo"), std::runtime_error);
  EXPECT_EQ(log.captured().size(), 1u);
}

TEST_F(LoaderTest, MissingHostModuleOrModuleFileOrBadPathIsAnImportError) {
  try {
    loader.load("handlers.test.echo");
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_STREQ(e.what(), "No module named 'config'");
  }
  EXPECT_THAT(
      [&] { loader.load("handlers.test.absent"); },
      testing::ThrowsMessage<ImportError>(HasSubstr("No module named 'handlers.test.absent'")));
  EXPECT_THROW(loader.load("handlers/../../etc"), ImportError);
  EXPECT_THROW(loader.load(".hidden"), ImportError);
}

TEST(HostNamespace, ObjectOfAnotherTypeIsAnImportErrorNamingIt) {
  HostNamespace host;
  host.add("database").set_object("get_key_count", 5);
  EXPECT_EQ(host.import("database").object<int>("get_key_count"), 5);
  EXPECT_THAT([&] { host.import("database").object<std::string>("get_key_count"); },
              testing::ThrowsMessage<ImportError>(HasSubstr("'get_key_count' from 'database'")));
  // An entry set as an object cannot be read as a plain value either.
  EXPECT_THAT([&] { host.import("database").value("get_key_count"); },
              testing::ThrowsMessage<ImportError>(HasSubstr("cannot import name 'get_key_count'")));
}

}  // namespace
}  // namespace host
