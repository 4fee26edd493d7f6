#include <chrono>
#include <cstring>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace {

std::mutex g_deferred_mutex;
std::vector<int> g_deferred_dg_destroys;

// A parked GPU thread wakes nobody: the kicker looks again at this pace.
constexpr auto kKickPoll = std::chrono::milliseconds(100);

}  // namespace

void defer_dg_destroy(int dg_id) {
  std::lock_guard lock(g_deferred_mutex);
  g_deferred_dg_destroys.push_back(dg_id);
}

std::vector<int> take_deferred_dg_destroys() {
  std::lock_guard lock(g_deferred_mutex);
  std::vector<int> out;
  out.swap(g_deferred_dg_destroys);
  return out;
}

bool JolvoService::gpu_asserted() const {
  return ipc && (ipc_load(ipc->gpu_asserted) != 0 || ipc_load(ipc->assert_handled) != 0);
}

bool JolvoService::dgs_idle() {
  if (!adaptive_gpu_kernel) return false;
  for (auto& [id, dg] : dgs) {
    (void)dg;
    if (dg_id_valid(id) && ipc->dg_current[id][5] != 0) return false;
  }
  return true;
}

void JolvoService::attach_pending_pds(std::set<int>& qps) {
  if (attach_pending.empty()) return;
  TaskGroup tasks;
  std::mutex local;
  for (auto& pd : attach_pending) {
    tasks.add([pd, &qps, &local] {
      pd->disable();
      pd->map_doorbell();
      pd->reset();
      std::lock_guard lock(local);
      pd->reset_qps(qps);
      return 0;
    });
  }
  tasks.wait_all();
  attach_pending.clear();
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
    log->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", launched, requested);

    PdViewMap views;
    for (auto& [guid, pd] : pds) views.emplace(guid, JolvoPhysicalDrive::view_of(pd));
    config->save(&views);
    notifier->notify({jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC});

    std::memcpy(ipc->dg_current, ipc->dg_staged, sizeof ipc->dg_staged);
    ipc_store(ipc->ipc_ver_launched, requested);

    qps.clear();
    attach_pending_pds(qps);

    gpu_kernel_stopped = false;
    bool idle = dgs_idle();
    log->info("gpu thread: launch gpu kernel");
    // The run is prepared: the kicker may go on once this thread lets go of the GPU mutex.
    gpu_answer_count++;
    run_gpu_kernels(gpu, dma, lock, kick_cv, done_cv, ipc_region, cpu_count, min_queue_len, qps, idle,
                    adaptive_request.load());
    log->info("gpu thread: gpu kernel exited");
    gpu_kernel_stopped = true;

    for (auto& pd : detach_pending) pd->unmap_doorbell();
    detach_pending.clear();
    gpu->flush_unmaps();
  }
}

void JolvoService::kick_gpu_thread(bool shutdown) {
  auto log = jolvo_log();
  std::unique_lock lock(gpu_mutex);
  if (!gpu_thread_enabled) return;
  if (gpu_asserted()) {
    // The kernels will not come back; nobody would answer.
    log->warn("kick gpu thread: GPU asserted, not kicked");
    return;
  }
  log->debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_thread_enabled = false;

  uint64_t answers = gpu_answer_count.load();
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
  if (!answered && !parked)
    log->error("kick gpu thread: no answer within {} ms", kick_deadline.count());
  else if (!answered)
    log->warn("kick gpu thread: GPU asserted while waiting for the gpu thread");

  for (int dg_id : take_deferred_dg_destroys()) ioctl_dg_destroy(driver, dg_id);
  log->debug("kick gpu thread End");
}

void JolvoService::start_threads() {
  {
    std::lock_guard lock(gpu_mutex);
    gpu_thread_enabled = true;
  }
  ipc_store(ipc->gpu_asserted, 0);
  ipc_store(ipc->assert_handled, 0);
  gpu_thread_handle = std::thread(&JolvoService::gpu_thread, this);
}

void JolvoService::stop_gpu_thread() {
  if (!gpu_thread_handle.joinable()) return;
  // A parked thread never returns; the process ends around it.
  if (gpu_asserted()) return;
  kick_gpu_thread(true);
  gpu_thread_handle.join();
}
