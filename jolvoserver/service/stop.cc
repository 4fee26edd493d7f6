#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/service/service.h"

bool JolvoService::prepare_shutdown() {
  auto log = jolvo_log();
  std::lock_guard lock(service_mutex);
  if (!ready) return true;
  if (gpu_asserted()) {
    log->warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  for (auto& [dg_id, dg] : dgs) {
    for (auto& [vd_id, vd] : dg->vds) {
      if (dg->check_vd(vd_id) < 0) {
        log->warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
    }
  }
  return true;
}

void JolvoService::stop() {
  auto log = jolvo_log();
  std::unique_lock lock(service_mutex);
  if (!ready) return;
  if (gpu_asserted()) {
    // The kernels will not come back: the threads stay, and the process ends around them.
    log->warn("GPU Asserted: Force shutdown required.");
    return;
  }
  if (adaptive_gpu_kernel) {
    // The VDs flush through the kernels: have them running.
    adaptive_request = true;
    if (gpu_kernel_stopped) kick_gpu_thread(false);
  }
  for (auto& [dg_id, dg] : dgs)
    for (auto& [vd_id, vd] : dg->vds) set_disk_offline(vd.get_dev_path(), true);

  // Each worker cycle takes the service mutex: join it without.
  lock.unlock();
  stop_worker();
  lock.lock();

  for (JolvoVirtualDrive* backend : cached_vds()) {
    double progress = 0;
    if (backend->remove_stripe_cache(true, &progress) != 0)
      log->warn("Failed to remove cache of DG{}/VD{}", backend->dg_id, backend->vd_id);
  }
  if (!stop_gpu_thread()) {
    // The kernels asserted while the stop ran: the GPU thread works on all that follows and
    // cannot be ended. Leave everything as it is; the report the worker can no longer write is
    // written here.
    log->warn("GPU Asserted: Force shutdown required.");
    lock.unlock();
    handle_gpu_assertion();
    return;
  }

  for (auto& [dg_id, dg] : dgs) {
    for (auto& [vd_id, vd] : dg->vds) dg->stop_vd_by_id(vd_id);
    dg->stop_dg();
  }
  for (auto& [dg_id, dg] : dgs) {
    if (!(dg->flags & jvapi::DGF_INCONSISTENT)) dg->flags &= ~static_cast<uint32_t>(jvapi::DGF_DIRTY);
    config->update_dg(dg->view());
  }
  if (cc_manager) cc_manager->save_current_task();
  save_config(false);

  dgs.clear();
  // Nothing else may hold a drive, so that each task's drop runs the drive's own clean-up.
  attach_pending.clear();
  detach_pending.clear();
  hotspares = HotspareManager(storage);
  {
    TaskGroup tasks;
    for (auto& [guid, pd] : pds) {
      tasks.add([held = std::move(pd)]() mutable {
        held.reset();
        return 0;
      });
    }
    pds.clear();
    tasks.wait_all();
  }
  ready = false;
  service_cleaner.run();
}
