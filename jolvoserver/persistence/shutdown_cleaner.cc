#include "jolvoserver/persistence/shutdown_cleaner.h"

ShutdownCleaner::~ShutdownCleaner() { run(); }

void ShutdownCleaner::add(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_front(std::move(callback));
}

void ShutdownCleaner::run() {
  // Taken out first so that a throwing step does not leave the finished ones to run again, and
  // run without the mutex: a step may wait for a lock whose holder is adding to this cleaner.
  std::list<std::function<void()>> steps;
  {
    std::lock_guard lock(mutex_);
    steps.swap(callbacks_);
  }
  for (auto& step : steps) step();
}

void ShutdownCleaner::dismiss() {
  std::lock_guard lock(mutex_);
  callbacks_.clear();
}
