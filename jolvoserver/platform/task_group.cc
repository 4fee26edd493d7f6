#include "jolvoserver/platform/task_group.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace {

// Jobs wait on I/O and keep little on their stacks. The default 8 MiB stack of every job is
// more than the C library keeps for reuse, so each group would map fresh stacks.
constexpr size_t kJobStackBytes = 1 << 20;
// How long a finished job's thread waits for the next job before it ends.
constexpr auto kIdleLimit = std::chrono::seconds(30);

// The threads of finished jobs wait here for the next one: starting a thread costs tens of
// microseconds, and a configuration save starts one job per drive. Never destroyed, so that
// the end of the process neither waits for a waiting thread nor pulls its state away.
class JobThreads {
 public:
  static JobThreads& get() {
    static JobThreads* threads = [] {
      auto* t = new JobThreads;
      // A child of fork() has none of the parent's threads: it starts with an empty list.
      pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); },
                     [] {
                       get().idle_.clear();
                       get().mutex_.unlock();
                     });
      return t;
    }();
    return *threads;
  }

  void run(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->cv.notify_one();
        return;
      }
    }
    auto* first = new std::function<void()>(std::move(job));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kJobStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &JobThreads::main, first);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete first;
      throw std::system_error(rc, std::generic_category(), "TaskGroup job thread");
    }
  }

 private:
  struct Worker {
    std::function<void()> job;
    std::condition_variable cv;
  };

  static void* main(void* arg) {
    Worker w;
    std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
    w.job = std::move(*first);
    first.reset();
    JobThreads& pool = get();
    for (;;) {
      w.job();
      w.job = nullptr;
      std::unique_lock lock(pool.mutex_);
      pool.idle_.push_back(&w);
      if (!w.cv.wait_for(lock, kIdleLimit, [&] { return static_cast<bool>(w.job); })) {
        pool.idle_.erase(std::remove(pool.idle_.begin(), pool.idle_.end(), &w), pool.idle_.end());
        return nullptr;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;
};

}  // namespace

TaskGroup::~TaskGroup() { wait_all(); }

void TaskGroup::add(std::function<int()> callable) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_unique<Entry>();
  entry->callable = std::move(callable);
  Entry* e = entry.get();
  JobThreads::get().run([this, e] {
    int result = e->callable();
    std::lock_guard done(done_mutex_);
    e->result = result;
    e->done = true;
    done_cv_.notify_all();
  });
  entries_.push_back(std::move(entry));
}

int TaskGroup::wait_all() {
  std::lock_guard lock(mutex_);
  int result = 0;
  for (auto& e : entries_) {
    std::unique_lock done(done_mutex_);
    done_cv_.wait(done, [&] { return e->done; });
    if (e->result != 0) result = e->result;
  }
  entries_.clear();
  return result;
}
