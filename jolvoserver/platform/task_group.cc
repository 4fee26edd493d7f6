#include "jolvoserver/platform/task_group.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "jolvoserver/platform/errors.h"
#include "jolvoserver/platform/log.h"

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
      // A child of fork() has none of the parent's threads: it starts with empty lists.
      pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); },
                     [] {
                       get().idle_.clear();
                       get().unwoken_.clear();
                       get().spreading_ = 0;
                       get().mutex_.unlock();
                     });
      return t;
    }();
    return *threads;
  }

  void run(std::function<void()> job) {
    {
      std::unique_lock lock(mutex_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        // A wake costs the waker a system call of several microseconds, and the woken thread
        // as long again to come round: the adding thread wakes the first few itself and
        // leaves the rest to them, so that a save's 32 wakes run side by side.
        if (spreading_ >= kDirectWakes) {
          unwoken_.push_back(w);
          return;
        }
        w->woken = true;
        ++spreading_;
        lock.unlock();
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
    bool woken = false;
    std::condition_variable cv;
  };

  // The adding thread wakes a thread itself while fewer than this many woken ones have yet to
  // pass wakes on; each woken thread wakes up to kFanOut more before it runs its job.
  static constexpr int kDirectWakes = 2;
  static constexpr size_t kFanOut = 4;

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
      w.woken = false;
      pool.idle_.push_back(&w);
      while (!w.cv.wait_for(lock, kIdleLimit, [&] { return w.woken; })) {
        // Taken for a job but not woken yet: the wake is on its way.
        auto it = std::find(pool.idle_.begin(), pool.idle_.end(), &w);
        if (it == pool.idle_.end()) continue;
        pool.idle_.erase(it);
        return nullptr;
      }
      --pool.spreading_;
      Worker* next[kFanOut];
      size_t n = 0;
      while (n < kFanOut && !pool.unwoken_.empty()) {
        next[n] = pool.unwoken_.back();
        pool.unwoken_.pop_back();
        next[n]->woken = true;
        ++pool.spreading_;
        ++n;
      }
      lock.unlock();
      for (size_t i = 0; i < n; ++i) next[i]->cv.notify_one();
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;
  // Threads handed a job whose wake is left to a thread woken before them.
  std::vector<Worker*> unwoken_;
  // Threads woken that have yet to pass wakes on: while there is one, unwoken_ gets emptied.
  int spreading_ = 0;
};

}  // namespace

TaskGroup::~TaskGroup() {
  // A group left without a wait (its caller threw) still lets its jobs end before what they
  // use goes; what they threw is only logged here, as a destructor may not throw.
  try {
    wait_all();
  } catch (const std::exception& e) {
    jolvo_log()->error("A task of a group that was not waited for failed: {}", e.what());
  } catch (...) {
    jolvo_log()->error("A task of a group that was not waited for failed");
  }
}

void TaskGroup::add(std::string what, std::function<int()> job) {
  add([what = std::move(what), job = std::move(job)] { return platform_error_as_result(what, job); });
}

void TaskGroup::add(std::function<int()> callable) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Entry>();
  entry->callable = std::move(callable);
  {
    std::lock_guard done(done_mutex_);
    ++running_;
  }
  try {
    // The thread holds the entry: the waiter may have run the job and the group gone by the
    // time a late thread gets to it.
    JobThreads::get().run([this, entry] {
      if (!entry->claimed.exchange(true)) run(*entry);
    });
  } catch (...) {
    std::lock_guard done(done_mutex_);
    --running_;
    throw;
  }
  entries_.push_back(std::move(entry));
}

void TaskGroup::run(Entry& e) {
  // Whatever the job throws is kept for the waiter: a job that left without its result would
  // leave the waiter waiting for ever, and one that left its thread would end the process.
  int result = 0;
  std::exception_ptr error;
  try {
    result = e.callable();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard done(done_mutex_);
  e.result = result;
  e.error = error;
  // Only the last one wakes the waiter, which would otherwise check again after every job.
  if (--running_ == 0) done_cv_.notify_all();
}

int TaskGroup::wait_all() {
  std::lock_guard lock(mutex_);
  // A job whose thread has not come round yet runs here, where the waiter would only wait: a
  // thread's wake-up takes longer than a drive's metadata write. The newest are the likeliest.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (!(*it)->claimed.exchange(true)) run(**it);
  int result = 0;
  std::exception_ptr error;
  std::unique_lock done(done_mutex_);
  done_cv_.wait(done, [&] { return running_ == 0; });
  for (auto& e : entries_) {
    if (e->result != 0) result = e->result;
    if (e->error && !error) error = e->error;
  }
  done.unlock();
  // What the jobs hold (drives, say) goes here, as the group is waited for, and not whenever
  // a late thread lets go of its entry. The group is empty before anything is thrown, so that
  // no later wait (the destructor's) waits for these jobs again.
  for (auto& e : entries_) e->callable = nullptr, e->error = nullptr;
  entries_.clear();
  if (error) std::rethrow_exception(error);
  return result;
}

int platform_error_as_result(const std::string& what, const std::function<int()>& job, std::string* why) {
  try {
    return job();
  } catch (const std::exception& e) {
    jolvo_log()->error("{}: {}", what, e.what());
    if (why) *why = e.what();
    return kErrIo;
  }
}
