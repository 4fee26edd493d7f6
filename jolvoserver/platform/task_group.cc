#include "jolvoserver/platform/task_group.h"

#include <system_error>

namespace {

// Jobs wait on I/O and keep little on their stacks. The default 8 MiB stack of every job is
// more than the C library keeps for reuse, so each group would map fresh stacks; these stay
// in its cache across groups.
constexpr size_t kJobStackBytes = 1 << 20;

}  // namespace

TaskGroup::~TaskGroup() { wait_all(); }

void TaskGroup::add(std::function<int()> callable) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_unique<Entry>();
  entry->callable = std::move(callable);
  entry->future = entry->promise.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kJobStackBytes);
  int rc = pthread_create(
      &entry->thread, &attr,
      [](void* arg) -> void* {
        auto* e = static_cast<Entry*>(arg);
        e->promise.set_value(e->callable());
        return nullptr;
      },
      entry.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "TaskGroup job thread");
  entries_.push_back(std::move(entry));
}

int TaskGroup::wait_all() {
  std::lock_guard lock(mutex_);
  int result = 0;
  for (auto& e : entries_) {
    int r = e->future.get();
    pthread_join(e->thread, nullptr);
    if (r != 0) result = r;
  }
  entries_.clear();
  return result;
}
