#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace {

// A parked GPU thread wakes nobody: the kicker looks again at this pace.
constexpr auto kKickPoll = std::chrono::milliseconds(100);

}  // namespace

void JolvoService::defer_dg_destroy(int dg_id) { dg_destroy_pending.push_back(dg_id); }

std::vector<int> JolvoService::take_deferred_dg_destroys() {
  std::vector<int> out;
  out.swap(dg_destroy_pending);
  return out;
}

bool JolvoService::gpu_asserted() const {
  if (gpu_thread_stranded) return true;
  return ipc && (ipc_load(ipc->gpu_asserted) != 0 || ipc_load(ipc->assert_handled) != 0);
}

bool JolvoService::gpu_thread_parked() const { return kernel_runner && kernel_runner->parked(); }

bool JolvoService::dgs_idle() {
  if (!adaptive_gpu_kernel) return false;
  for (auto& [id, dg] : dgs) {
    if (dg_id_valid(id) && ipc_load(ipc->current_dg(id).cc_policy) != 0) return false;
    switch (dg->state) {
      case jvapi::DGS_RECOVERY:
      case jvapi::DGS_INIT:
      case jvapi::DGS_RESYNC:
      case jvapi::DGS_RESCUE:
        return false;
      default:
        break;
    }
  }
  return true;
}

namespace {

// Jobs that fill queue pairs side by side: each its own entries and queue memory, zeroed (the
// longest step of a start); only the set of changed entries is shared.
class QueuePairJobs {
 public:
  explicit QueuePairJobs(std::set<int>& qps) : qps_(qps) {}
  void add(std::function<void(std::set<int>&)> job) {
    tasks_.add([this, job = std::move(job)] {
      std::set<int> mine;
      // A platform error ends this drive's or group's steps; the others go on.
      platform_error_as_result("Queue pair set-up failed", [&] {
        job(mine);
        return 0;
      });
      std::lock_guard lock(mutex_);
      qps_.merge(mine);
      return 0;
    });
  }
  void wait() { tasks_.wait_all(); }

 private:
  std::set<int>& qps_;
  std::mutex mutex_;
  TaskGroup tasks_;
};

}  // namespace

bool JolvoService::set_up_queue_pairs(const std::vector<JolvoDriveGroup*>& starting, std::set<int>& qps) {
  QueuePairJobs jobs(qps);
  for (auto* dg : starting) {
    dg->reset_dg();
    jobs.add([this, dg](std::set<int>& mine) { dg->setup_queue_pairs(*dma, mine); });
  }
  for (auto& pd : attach_pending) {
    jobs.add([pd](std::set<int>& mine) {
      pd->disable();
      pd->map_doorbell();
      pd->reset();
      pd->reset_qps(mine);
    });
  }
  jobs.wait();
  // A drive that failed a step is missing and got no queue pairs. Like a drive the GPU reports
  // missing, its doorbell goes once this run has ended; the destructor of a missing drive would
  // leave it mapped.
  bool lost = false;
  for (auto& pd : attach_pending) {
    if (pd->state != jvapi::PDS_MISSING) continue;
    detach_pending.push_back(pd);
    lost = true;
  }
  attach_pending.clear();
  return lost;
}

void JolvoService::sync_dgs_to_gpu() {
  for (auto& [id, dg] : dgs) {
    dg->sync_to_gpu();
    config->update_dg(dg->view());
    if (!is_dg_state_active(dg->state)) continue;
    for (auto& pd : dg->members)
      if (pd && is_pd_state_active(pd->state) && (min_queue_len == 0 || pd->nrq < min_queue_len))
        min_queue_len = pd->nrq;
  }
  save_config(false);
}

void JolvoService::gpu_thread() {
  auto log = jolvo_log();
  log->info("gpu thread: started");
  gpu->select();
  std::set<int> qps;
  std::unique_lock lock(gpu_mutex);
  for (;;) {
    if (!gpu_thread_enabled) {
      gpu_answer_count++;
      done_cv.notify_all();
      log->info("gpu thread: exited");
      return;
    }
    uint64_t requested = ipc_load(ipc->ipc_ver_requested), launched = ipc_load(ipc->ipc_ver_launched);
    if (launched == requested) {
      log->debug("gpu thread: ipc version {}={}, waiting...", requested, launched);
      gpu->flush_unmaps();
      kick_cv.wait(lock);
      continue;
    }
    // A platform error ends this run only: the thread waits for the next kick, and a kicker
    // of this run is left to its deadline.
    try {
      log->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", launched, requested);

      sync_dgs_to_gpu();

      std::vector<JolvoDriveGroup*> starting;
      for (int slot = 0; slot < kDgSlots; ++slot) {
        if (ipc->current_dg(slot).member_count != 0 || ipc->staged_dg(slot).member_count == 0) continue;
        if (auto it = dgs.find(slot); it != dgs.end()) starting.push_back(it->second.get());
      }
      std::memcpy(ipc->dg_current, ipc->dg_staged, sizeof ipc->dg_staged);
      ipc_store(ipc->ipc_ver_launched, requested);

      qps.clear();
      if (set_up_queue_pairs(starting, qps)) {
        // The descriptors still name the lost drives as live members: a run would use their queue
        // pairs, which were never set up. Described again, their groups run without them.
        sync_dgs_to_gpu();
        std::memcpy(ipc->dg_current, ipc->dg_staged, sizeof ipc->dg_staged);
      }

      gpu_kernel_stopped = false;
      bool idle = dgs_idle();
      log->info("gpu thread: launch gpu kernel");
      // The run is prepared: the kicker may go on once this thread lets go of the GPU mutex.
      gpu_answer_count++;
      kernel_runner->run(lock, {.dirty = qps,
                                .queue_count = min_queue_len,
                                .dgs_idle = idle,
                                .adaptive_request = adaptive_request.load()});
      log->info("gpu thread: gpu kernel exited");
      gpu_kernel_stopped = true;
      // Kernels that ended after their kicker gave up: the maps are not this thread's until a
      // kicker waits again; a stop that gave up leaves nothing more to do.
      kick_cv.wait(lock, [&] { return gpu_kickers_waiting > 0 || !gpu_thread_enabled; });
      if (gpu_kickers_waiting == 0) {
        log->info("gpu thread: exited");
        return;
      }

      {
        // Each group flushes its own drives.
        TaskGroup flushes;
        for (auto& [id, dg] : dgs)
          flushes.add("Failed to flush DG" + std::to_string(id), [dg = dg.get()] { return dg->flush_vwc(); });
        flushes.wait_all();
      }
      for (auto& pd : detach_pending) pd->unmap_doorbell();
      detach_pending.clear();
      gpu->flush_unmaps();
    } catch (const std::exception& e) {
      if (!lock.owns_lock()) lock.lock();
      log->error("gpu thread: the run failed: {}", e.what());
      gpu_kernel_stopped = true;
      ipc_store(ipc->ipc_ver_launched, ipc_load(ipc->ipc_ver_requested));
    }
  }
}

bool JolvoService::kick_gpu_thread(bool shutdown) {
  auto log = jolvo_log();
  std::unique_lock lock(gpu_mutex);
  if (!gpu_thread_enabled) return false;
  if (gpu_asserted()) {
    // The kernels will not come back; nobody would answer.
    log->warn("kick gpu thread: GPU asserted, not kicked");
    return false;
  }
  log->debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_thread_enabled = false;

  uint64_t answers = gpu_answer_count.load();
  ++gpu_kickers_waiting;
  ipc_store(ipc->ipc_ver_requested, ipc_load(ipc->ipc_ver_requested) + 1);
  kick_cv.notify_one();
  auto deadline = std::chrono::steady_clock::now() + kick_deadline;
  bool answered = false, parked = false;
  for (;;) {
    answered = gpu_answer_count.load() != answers;
    parked = gpu_thread_parked() || gpu_asserted();
    if (answered || parked) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    done_cv.wait_until(lock, std::min(deadline, now + kKickPoll));
  }
  --gpu_kickers_waiting;
  if (!answered && !parked)
    log->error("kick gpu thread: no answer within {} ms", kick_deadline.count());
  else if (!answered)
    log->warn("kick gpu thread: GPU asserted while waiting for the gpu thread");

  // A run that did not answer may still serve a group that goes: its destroy waits, as the
  // doorbell unmaps do, for a kick that is answered (or for kernels that will not come back).
  if (answered || parked)
    for (int dg_id : take_deferred_dg_destroys()) ioctl_dg_destroy(driver, dg_id);
  if (!shutdown && answered) bring_up_after_relaunch();
  log->debug("kick gpu thread End");
  return answered;
}

void JolvoService::bring_up_after_relaunch() {
  for (auto& [id, dg] : dgs) {
    bool active = is_dg_state_active(dg->state);
    // Once per DG, also one without VDs: the driver holds its I/O until it is resumed.
    if (active) dg->resume_dg();
    for (auto& [vd_id, vd] : dg->vds) {
      if (active) {
        if (vd.started) vd.resume_vd();
        else vd.start_vd();
      } else if (vd.started) {
        vd.stop_vd();
      }
    }
  }
  for (JolvoVirtualDrive* backend : cached_vds())
    if (backend->started && backend->cache_vd->started) backend->setup_stripe_cache(false);
}

void JolvoService::start_threads() {
  {
    std::lock_guard lock(gpu_mutex);
    gpu_thread_enabled = true;
  }
  ipc_store(ipc->gpu_asserted, 0);
  ipc_store(ipc->assert_handled, 0);
  try {
    if (before_thread_start) before_thread_start("gpu");
    gpu_thread_handle = std::thread(&JolvoService::gpu_thread, this);
  } catch (...) {
    std::lock_guard lock(gpu_mutex);
    gpu_thread_enabled = false;
    throw;
  }
  running = true;
  try {
    if (before_thread_start) before_thread_start("worker");
    worker_handle = std::thread(&JolvoService::worker_thread, this);
  } catch (...) {
    running = false;
    throw;
  }
}

bool JolvoService::stop_gpu_thread() {
  if (!gpu_thread_handle.joinable()) return true;
  // A parked thread never returns; the process ends around it. An assertion may also come while
  // the shutdown kick waits: the thread then parks instead of ending. A thread that did not
  // answer by the deadline waits for kernels that do not end: it is left the same way.
  const bool answered = !gpu_asserted() && kick_gpu_thread(true);
  if (gpu_asserted() || gpu_thread_parked() || !answered) {
    gpu_thread_stranded = true;
    return false;
  }
  gpu_thread_handle.join();
  return true;
}
