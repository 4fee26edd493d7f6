#include "jolvoserver/persistence/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "port/sim/builder.h"

namespace {

TEST(ShutdownCleaner, RunsNewestFirstOnceAndOnDestruction) {
  std::string order;
  {
    ShutdownCleaner cleaner;
    for (char c : std::string("abc")) cleaner.add([&order, c] { order += c; });
    cleaner.run();
    EXPECT_EQ(order, "cba");
    cleaner.run();
    EXPECT_EQ(order, "cba");
    cleaner.add([&order] { order += 'x'; });
    cleaner.dismiss();
    cleaner.add([&order] { order += 'd'; });
  }
  EXPECT_EQ(order, "cbad");

  ShutdownCleaner broken;
  broken.add(std::function<void()>());
  EXPECT_THROW(broken.run(), std::bad_function_call);
}

TEST(ShutdownCleaner, TheStoresRegisterTheirResetWithTheProcessCleaner) {
  sim::TestMachine machine{sim::MachineBuilder()};
  JolvoConfig::reset_instance();
  JolvoEventDB::reset_instance();
  ShutdownCleaner cleaner;
  set_process_shutdown_cleaner(&cleaner);
  auto config = JolvoConfig::instance();
  auto events = JolvoEventDB::instance();
  ASSERT_TRUE(config && events);
  EXPECT_EQ(JolvoConfig::instance(), config);
  cleaner.run();
  set_process_shutdown_cleaner(nullptr);
  EXPECT_NE(JolvoConfig::instance(), config);
  EXPECT_NE(JolvoEventDB::instance(), events);
  JolvoConfig::reset_instance();
  JolvoEventDB::reset_instance();
}

}  // namespace
