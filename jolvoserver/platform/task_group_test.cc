#include "jolvoserver/platform/task_group.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, SummaryIsTheLastNonZeroInOrderOfAddition) {
  struct Row {
    std::vector<int> results;
    std::vector<int> delays_ms;  // the later ones finish first where it matters
    int summary;
  } table[] = {
      {{}, {}, 0},
      {{0, 0, 0}, {0, 0, 0}, 0},
      {{-13, 0}, {0, 0}, -13},
      {{-13, -22}, {0, 0}, -22},
      {{-13, -22}, {0, 50}, -22},   // -22 finishes last
      {{-13, -22}, {50, 0}, -22},   // -22 finishes first
      {{0, -5, 0, -2}, {30, 0, 10, 0}, -2},
      {{-5, 0, 0}, {0, 20, 0}, -5},
  };
  for (auto& r : table) {
    TaskGroup group;
    for (size_t i = 0; i < r.results.size(); ++i)
      group.add([v = r.results[i], d = r.delays_ms[i]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
        return v;
      });
    EXPECT_EQ(group.wait_all(), r.summary);
    EXPECT_EQ(group.wait_all(), 0);  // empty again
  }
}

TEST(TaskGroupTest, RunsInParallelAndKeepsEarlyResults) {
  TaskGroup group;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    group.add([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
      return 0;
    });
  group.add([] { return -7; });
  // All four run at once: none can finish before the others have started.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 4);
  std::this_thread::sleep_for(20ms);  // the -7 task has long ended
  release = true;
  EXPECT_EQ(group.wait_all(), -7);
  // A new batch after the wait.
  group.add([] { return -1; });
  EXPECT_EQ(group.wait_all(), -1);
}

TEST(TaskGroupTest, DestructorWaitsForTasks) {
  std::atomic<bool> done{false};
  {
    TaskGroup group;
    group.add([&] {
      std::this_thread::sleep_for(50ms);
      done = true;
      return 0;
    });
  }
  EXPECT_TRUE(done.load());
}

// A finished job's thread takes the next job instead of a new thread being started.
TEST(TaskGroupTest, ALaterGroupRunsOnThreadsOfEarlierJobs) {
  std::mutex mutex;
  std::condition_variable arrived;
  int running = 0;
  std::set<std::thread::id> first, later;
  auto record = [&](std::set<std::thread::id>& into, int together) {
    return [&, together] {
      std::unique_lock lock(mutex);
      into.insert(std::this_thread::get_id());
      // The first four wait for one another, so each runs on a thread of its own (the waiter
      // may take one of them).
      ++running;
      arrived.notify_all();
      EXPECT_TRUE(arrived.wait_for(lock, 10s, [&] { return running >= together; }));
      return 0;
    };
  };
  TaskGroup group;
  for (int i = 0; i < 4; ++i) group.add(record(first, 4));
  ASSERT_EQ(group.wait_all(), 0);
  EXPECT_EQ(first.size(), 4u);
  // A thread goes back to wait for work just after its job has reported.
  std::this_thread::sleep_for(100ms);
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  group.add(record(later, 0));
  ASSERT_EQ(group.wait_all(), 0);
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(threads(), before);  // the job went to a waiting thread, none was started for it
}

// The threads waiting for jobs stay behind in the parent: a forked child starts its own.
TEST(TaskGroupTest, AForkedChildRunsItsJobs) {
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) group.add([] { return 0; });
    ASSERT_EQ(group.wait_all(), 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a job handed to a thread the child does not have would never end
    TaskGroup group;
    group.add([] { return -4; });
    group.add([] { return 0; });
    _exit(group.wait_all() == -4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// Jobs may be run by the waiter when their thread comes late, and wakes are passed on between
// threads: every job still runs exactly once, every group ends, and what the jobs hold is let
// go by the time the wait returns (not later, on a thread that came late).
TEST(TaskGroupTest, EveryJobRunsOnceInBackToBackGroups) {
  constexpr int kJobs = 32;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> runs[kJobs] = {};
    auto held = std::make_shared<int>(0);
    TaskGroup group;
    for (int i = 0; i < kJobs; ++i)
      group.add([&runs, i, held] {
        runs[i].fetch_add(1);
        return i == 7 ? -7 : (i == 20 ? -20 : 0);
      });
    ASSERT_EQ(group.wait_all(), -20) << "round " << round;
    ASSERT_EQ(held.use_count(), 1) << "round " << round;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i << " in round " << round;
  }
}

namespace {

// Runs `body` in a forked child that must exit 0 within 20 s: a group that waits for ever fails
// the case instead of hanging it, and one whose job's throw ends the process fails it too.
void in_child_with_deadline(const std::function<int()>& body) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Jobs that throw, on their own threads and on the waiter's: the wait ends once every job has,
// throws the first of them in order of addition once, and neither a second wait nor the
// destructor waits again.
TEST(TaskGroupTest, AJobThatThrowsEndsTheWaitWithItsException) {
  struct Row {
    const char* name;
    std::vector<int> throws;    // 1: the job throws
    std::vector<int> delay_ms;  // later ones end first where it matters
    int first;                  // the index whose exception comes out, or -1
    int summary;                // without an exception
  } const table[] = {
      {"one that throws at once", {1}, {0}, 0, 0},
      {"one that throws late", {1}, {100}, 0, 0},
      {"the first thrown is not the first to end", {0, 1, 0, 1}, {0, 80, 0, 0}, 1, 0},
      {"many, some run by the waiter", std::vector<int>(32, 1), std::vector<int>(32, 0), 0, 0},
      {"results beside a throw", {0, 0, 1}, {0, 0, 30}, 2, 0},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    in_child_with_deadline([&] {
      std::atomic<int> runs{0};
      int code = 0;
      {
        TaskGroup group;
        for (size_t i = 0; i < r.throws.size(); ++i)
          group.add([&runs, i, t = r.throws[i], d = r.delay_ms[i]]() -> int {
            std::this_thread::sleep_for(std::chrono::milliseconds(d));
            ++runs;
            if (t) throw std::runtime_error("job " + std::to_string(i));
            return -3;
          });
        try {
          group.wait_all();
          code = r.first < 0 ? 0 : 2;
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) != "job " + std::to_string(r.first)) code = 3;
        }
        if (runs.load() != static_cast<int>(r.throws.size())) code = 4;
        if (group.wait_all() != 0) code = 5;
        group.add([] { return -9; });
        if (group.wait_all() != -9) code = 6;
        group.add([]() -> int { throw std::runtime_error("left to the destructor"); });
      }
      return code;
    });
  }
}

TEST(TaskGroupTest, APlatformErrorBecomesTheJobsResult) {
  std::string why;
  EXPECT_EQ(platform_error_as_result("PD3", [] { return -22; }, &why), -22);
  EXPECT_EQ(why, "");
  EXPECT_EQ(platform_error_as_result("PD3", []() -> int { throw std::runtime_error("lock held"); }, &why), -5);
  EXPECT_EQ(why, "lock held");
  EXPECT_THROW(platform_error_as_result("PD3", []() -> int { throw 7; }), int);
}

}  // namespace
