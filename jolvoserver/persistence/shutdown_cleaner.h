// A list of clean-up steps run newest first: the entry's ends the logging at exit, a start's
// undoes the start-up step by step.
#pragma once

#include <functional>
#include <list>
#include <mutex>

class ShutdownCleaner {
 public:
  ShutdownCleaner() = default;
  // Runs what is left.
  ~ShutdownCleaner();
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

  // Puts the step in front of every step added earlier; throws only when memory runs out.
  void add(std::function<void()> callback);
  // Calls every step, newest first, then empties the list. Steps added meanwhile (by a step or
  // another thread) wait for the next run. An empty step throws std::bad_function_call.
  void run();
  // Empties the list without calling anything.
  void dismiss();

 private:
  std::mutex mutex_;
  std::list<std::function<void()>> callbacks_;
};
