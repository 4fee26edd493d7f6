// Int-returning jobs run in parallel, one thread each (of a small stack), with one summary result.
#pragma once

#include <pthread.h>

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the job's thread at once; a thread that cannot start throws std::system_error.
  void add(std::function<int()> callable);
  // Waits for every job in order of addition; the last non-zero result in that order, or 0.
  int wait_all();

 private:
  struct Entry {
    std::function<int()> callable;
    std::promise<int> promise;
    std::future<int> future;
    pthread_t thread{};
  };
  std::mutex mutex_;
  std::list<std::unique_ptr<Entry>> entries_;
};
