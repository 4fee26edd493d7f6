#include "jolvoserver/platform/task_group.h"

TaskGroup::~TaskGroup() { wait_all(); }

void TaskGroup::add(std::function<int()> callable) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_unique<Entry>();
  entry->callable = std::move(callable);
  entry->future = entry->promise.get_future();
  Entry* e = entry.get();
  e->thread = std::thread([e] { e->promise.set_value(e->callable()); });
  entries_.push_back(std::move(entry));
}

int TaskGroup::wait_all() {
  std::lock_guard lock(mutex_);
  int result = 0;
  for (auto& e : entries_) {
    int r = e->future.get();
    e->thread.join();
    if (r != 0) result = r;
  }
  entries_.clear();
  return result;
}
