// Int-returning jobs run in parallel, one thread each (of a small stack), with one summary result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the job on a thread of its own at once (a finished job's thread, or a new one); a
  // thread that cannot start throws std::system_error.
  void add(std::function<int()> callable);
  // Waits for every job in order of addition; the last non-zero result in that order, or 0.
  int wait_all();

 private:
  struct Entry {
    std::function<int()> callable;
    int result = 0;
    std::atomic<bool> claimed{false};  // by its thread, or by the waiter when it gets there first
  };
  void finish(Entry& e, int result);

  std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> entries_;
  // Guards the entries' results; the job's thread signals under it, so that the group may go
  // as soon as the last result is in.
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  int running_ = 0;  // jobs added whose result is not in yet
};
