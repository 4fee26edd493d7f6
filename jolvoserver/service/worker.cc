#include <chrono>
#include <ctime>
#include <thread>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/resource_notifier.h"

void JolvoService::worker_thread() {
  auto log = jolvo_log();
  log->info("worker thread: started");
  gpu->select();
  std::time_t last = std::time(nullptr);
  while (running) {
    // A platform error ends this round only: the next one looks again.
    try {
      std::unique_lock lock(service_mutex, std::try_to_lock);
      if (!lock.owns_lock() && std::time(nullptr) - last > 3) lock.lock();
      if (lock.owns_lock()) {
        last = std::time(nullptr);
        run_passes();
        lock.unlock();
      }
      handle_gpu_assertion();
    } catch (const std::exception& e) {
      log->error("worker thread: a round failed: {}", e.what());
    }
    // One second, looked at in slices so that a stop does not wait for a whole one.
    for (int i = 0; i < 10 && running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    worker_round++;
  }
}

void JolvoService::stop_worker() {
  running = false;
  if (worker_handle.joinable()) worker_handle.join();
}

void JolvoService::adaptive_check() {
  bool idle = dgs_idle();
  if (!adaptive_gpu_kernel) return;
  adaptive_request = false;
  if (gpu_asserted()) {
    jolvo_log()->debug("adaptive gpu kernel: GPU asserted, nothing to start or stop");
    return;
  }
  bool stopped = gpu_kernel_stopped, work = ipc_load(ipc->pending_work) != 0;
  if ((stopped && work) || (!stopped && !work && idle)) kick_gpu_thread(false);
}

void JolvoService::run_passes() {
  // Every pass runs; any of them may ask for the relaunch.
  bool relaunch = handle_gpu_pd_failure();
  relaunch |= update_rebuild_progress();
  relaunch |= replace_failed_pds();
  relaunch |= schedule_cc();
  relaunch |= check_smart();
  relaunch |= handle_internal_io_failure();
  if (relaunch)
    kick_gpu_thread(false);
  else
    adaptive_check();
  // The trim waits for the event log's check at open: not under the mutex every call needs.
  if (worker_round % 8 == 0 && event_db && event_db->checked() && event_db->count_events() > 1000)
    event_db->purge_events(0, -1);
  // Events a full disk held back go in as soon as it has room, not with the next event.
  if (event_db) event_db->write_held();
  // A change whose save failed is in effect but not in the file: try again until it gets there.
  if (config_unsaved()) save_config();
}

bool JolvoService::handle_gpu_pd_failure() {
  auto log = jolvo_log();
  bool changed = false;
  for (auto& [guid, pd] : pds) {
    if (pd->dg_id < 0 || !is_pd_state_active(pd->state) || !drive_number_valid(pd->drive_number)) continue;
    const int inst = pd->drive_number;
    switch (ipc_load(ipc->pd_state[inst])) {
      case jvapi::PDS_FAILED: {
        log->warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id, pd->pd_id, inst);
        if (pd->set_marker(jvapi::PDM_BAD) == 0) break;
        if (auto dg = dgs.find(pd->dg_id); dg != dgs.end()) dg->second->sync_to_gpu();
        config->update_pd(JolvoPhysicalDrive::view_of(pd));
        save_config();
        changed = true;
        break;
      }
      case jvapi::PDS_MISSING: {
        log->warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id, pd->pd_id, inst);
        if (int rc = pd->hot_removed(); rc != 0) {
          log->warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id, inst, rc);
          break;
        }
        log->info("PD{}(Inst:{}): hot-removed", pd->pd_id, inst);
        detach_pending.push_back(pd);
        config->update_pd(JolvoPhysicalDrive::view_of(pd));
        save_config();
        changed = true;
        break;
      }
      default:
        break;
    }
  }
  return changed;
}

bool JolvoService::update_rebuild_progress() {
  auto log = jolvo_log();
  // A report caught while it switched to another DG would move this one's members to that one's
  // position: it waits for the next pass.
  ProgressReport report;
  if (!read_progress_report(*ipc, report)) return false;
  auto it = dgs.find(report.dg);
  if (it == dgs.end()) return false;
  JolvoDriveGroup& dg = *it->second;
  const uint64_t done = report.done, total = report.total;
  switch (dg.state) {
    case jvapi::DGS_RECOVERY: {
      std::vector<PhysicalDrivePtr> rebuilt;
      for (int i = 0; i < report.rebuild_count; ++i) {
        const int inst = report.rebuild_pds[i];
        auto pd = dg.find_member_pd(inst);
        if (!pd) {
          log->error("PDInst{}: failed to get rebuild pd", inst);
          continue;
        }
        log->debug("PD{}: rebuild {}/{}", pd->pd_id, done, total);
        if (done == total) pd->complete_rebuild();
        else pd->update_rebuild_progress(done);
        rebuilt.push_back(pd);
      }
      notifier->notify({jvapi::JOLVO_PD, jvapi::JOLVO_DG});
      if (done != total) return false;
      dg.sync_to_gpu();
      for (auto& pd : rebuilt) config->update_pd(JolvoPhysicalDrive::view_of(pd));
      save_config();
      return true;
    }
    case jvapi::DGS_INIT:
    case jvapi::DGS_RESYNC: {
      log->debug("DG{}: {} {}/{}", dg.dg_id, dg.state == jvapi::DGS_INIT ? "init" : "resync", done, total);
      if (!dg.resync_restart) dg.sync_pos = done;
      notifier->notify({jvapi::JOLVO_DG});
      if (done != total) return false;
      dg.finish_dg_rebuild();
      dg.sync_to_gpu();
      config->update_dg(dg.view());
      save_config();
      return true;
    }
    default:
      return false;
  }
}

bool JolvoService::schedule_cc() {
  if (!cc_manager || !cc_manager->poll_tasks(dgs, ipc, gpu)) return false;
  save_config();
  return true;
}

bool JolvoService::check_smart() {
  if (worker_round % 16 != 0) return false;
  bool changed = false;
  for (auto& [guid, pd] : pds) {
    if (!pd->check_smart()) continue;
    changed = true;
    // A read that never came back made the drive missing, as if it had been pulled.
    if (pd->state == jvapi::PDS_MISSING) pd_went_missing(pd);
  }
  return changed;
}

bool JolvoService::handle_internal_io_failure() {
  auto log = jolvo_log();
  bool changed = false;
  for (auto& [guid, pd] : pds) {
    if (!pd->io_failed || !is_pd_state_usable(pd->state)) continue;
    log->error("Failed to internal IO to PD{}; mark offline", pd->pd_id);
    pd->set_marker(jvapi::PDM_OFFLINE);
    detach_pending.push_back(pd);
    config->update_pd(JolvoPhysicalDrive::view_of(pd));
    save_config();
    changed = true;
  }
  return changed;
}
