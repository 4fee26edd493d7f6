// Int-returning jobs run in parallel, one thread each (of a small stack), with one summary result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for jobs not yet waited for; what they threw is logged, not thrown.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the job on a thread of its own at once (a finished job's thread, or a new one); a
  // thread that cannot start throws std::system_error.
  void add(std::function<int()> callable);
  // A drive's job: a platform error it throws is its result (platform_error_as_result, below).
  void add(std::string what, std::function<int()> job);
  // Waits for every job in order of addition; the last non-zero result in that order, or 0.
  // When jobs threw, the first of them in that order is thrown again, once every job has ended;
  // the group is empty either way.
  int wait_all();

 private:
  struct Entry {
    std::function<int()> callable;
    int result = 0;
    std::exception_ptr error;  // what the job threw
    std::atomic<bool> claimed{false};  // by its thread, or by the waiter when it gets there first
  };
  // Runs the job and hands its result, or what it threw, to the waiter.
  void run(Entry& e);

  std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> entries_;
  // Guards the entries' results; the job's thread signals under it, so that the group may go
  // as soon as the last result is in.
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  int running_ = 0;  // jobs added whose result is not in yet
};

// The result of a drive's job, or kErrIo (-5) when the job throws a std::exception, which is how
// a platform call that failed comes back (a lock of the machine held past its bound, say): logged
// at error level after `what`, its text put in `why` when given. Other exceptions pass.
int platform_error_as_result(const std::string& what, const std::function<int()>& job, std::string* why = nullptr);
