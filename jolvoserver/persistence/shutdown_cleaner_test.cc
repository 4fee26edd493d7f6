#include "jolvoserver/persistence/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "jolvoserver/persistence/event_db.h"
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

// A store that registers while holding its own lock, as a reset step waits for that lock: the
// step must not run under the cleaner's mutex.
TEST(ShutdownCleaner, AStepMayWaitForALockWhoseHolderAddsAStep) {
  auto cleaner = std::make_shared<ShutdownCleaner>();
  auto store = std::make_shared<std::mutex>();
  auto step_running = std::make_shared<std::promise<void>>();
  cleaner->add([store, step_running] {
    step_running->set_value();
    std::lock_guard lock(*store);
  });
  std::unique_lock held(*store);
  std::thread runner([cleaner] { cleaner->run(); });
  step_running->get_future().wait();
  auto added = std::async(std::launch::async, [cleaner] { cleaner->add([] {}); });
  // Before the store lets go: a wait here would be for ever at exit.
  EXPECT_EQ(added.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  held.unlock();
  runner.join();
  added.get();
}

}  // namespace
