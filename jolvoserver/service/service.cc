#include "jolvoserver/service/service.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/persistence/server_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/sysinfo.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/raid_levels.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "metadata/config_checks.h"
#include "jolvoserver/platform/errors.h"

namespace {

// One GPU serves the whole system: the first one.
constexpr int kGpuOrdinal = 0;

}  // namespace

JolvoService::JolvoService(std::shared_ptr<JolvoHandle> driver_handle, std::shared_ptr<JolvoConfig> config_store,
                           std::shared_ptr<ResourceUpdateNotifier> resource_notifier,
                           std::shared_ptr<JolvoEventDB> events, std::shared_ptr<JolvoLedManager> leds, int cpus)
    : storage{.config = std::move(config_store),
              .driver = driver_handle,
              .notifier = std::move(resource_notifier),
              .led_manager = std::move(leds),
              .read_settings = &JolvoServerConfig::instance},
      cpu_count(cpus),
      given_events(std::move(events)) {}

JolvoService::~JolvoService() {
  // The undo steps reset members declared after the cleaner: run them while those still live.
  service_cleaner.run();
}

int JolvoService::open_gpu() {
  auto log = jolvo_log();
  gpu = GPUDevice::create(driver, kGpuOrdinal);
  if (!gpu) {
    log->error("Failed to get GPU device");
    return kErrInvalid;
  }
  service_cleaner.add([this] { gpu.reset(); });
  dma = DMASpace::create(driver, gpu);
  if (!dma) {
    log->error("Failed to setup host DMA memory");
    return kErrNoMemory;
  }
  service_cleaner.add([this] { dma.reset(); });
  // The BAR1 window stays off: the device tables get zero bases for it.
  const uint64_t bar1[6] = {};
  if (dma->tables().upload_device_tables(dma->pool(), dma->addr_offs(), bar1) != 0) {
    log->error("Failed to init GPU device resources");
    return kErrNoMemory;
  }
  service_cleaner.add([this] { dma->tables().free_device_tables(); });

  ipc_region = dma->dma_pool_record();
  ipc_region_size = sizeof(IPCPage);
  ipc = reinterpret_cast<IPCPage*>(ipc_region.host);
  std::memset(static_cast<void*>(ipc), 0, sizeof(IPCPage));
  ipc_store(ipc->progress_dg, -1);
  service_cleaner.add([this] {
    ipc = nullptr;
    ipc_region = {};
    ipc_region_size = 0;
  });
  kernel_runner.emplace(ipc_region, dma->tables(), cpu_count, kick_cv, done_cv);
  service_cleaner.add([this] { kernel_runner.reset(); });
  return 0;
}

namespace {

int refuse_config(const std::string& what) {
  jolvo_log()->error("Invalid configuration: {}", what);
  return kErrInvalid;
}

// The size a stored DG claims must lie on every member whose size is known (a missing drive's
// is not): a larger one would hand out VDs beyond the drives' end.
int validate_dg_members(const JolvoDriveGroup& dg) {
  const uint64_t needed = dg.pd_required_sectors();
  for (const auto& pd : dg.members)
    if (pd->sects != 0 && pd->sects < needed)
      return refuse_config(fmt::format("DG{} of {} blocks needs {} sectors of each member; PD{} has {}", dg.dg_id,
                                       dg.block_num, needed, pd->pd_id, pd->sects));
  return 0;
}

}  // namespace

// A configuration whose records cannot describe a real system: refused before anything is
// acquired, with the record named. 0 or kErrInvalid. The client's restore judges copies by the
// same check.
int validate_config(const jvapi::JolvoConfig& c) {
  if (std::string why = config_unfit_for_start(c); !why.empty()) return refuse_config(why);
  return 0;
}

// Records that disagree with the DG member maps, which decide: a PD's DG is the one listing it,
// and a member is no spare. Each repair is one warn line; the start's save keeps it.
void repair_config(jvapi::JolvoConfig& c) {
  auto log = jolvo_log();
  for (const std::string& line : repair_config_fields(c)) log->warn("{}", line);
  std::map<std::string, int> owner;
  for (auto& [key, dg] : c.dg_map())
    for (auto& [index, guid] : dg.physical_drives_map()) owner.emplace(guid, dg.dg_id());
  for (auto& [key, pd] : *c.mutable_pd_map_v3()) {
    auto it = owner.find(pd.guid());
    const int dg_id = it == owner.end() ? -1 : it->second;
    if (pd.dg_id() == dg_id) continue;
    log->warn("PD{} record names DG{}, but {}; set to DG{}", pd.pd_id(), pd.dg_id(),
              dg_id < 0 ? std::string("no DG lists it") : fmt::format("DG{} lists it", dg_id), dg_id);
    pd.set_dg_id(dg_id);
  }
  // A dedicated spare of a DG that is not there could never take over, and would serve a DG
  // made later under that id unasked.
  for (auto it = c.mutable_hotspares()->begin(); it != c.mutable_hotspares()->end();) {
    if (it->first == -1 || c.dg_map().contains(it->first)) {
      ++it;
      continue;
    }
    for (auto& guid : it->second.pd_guids()) log->warn("Hotspare {} of dg {} names no DG, dropped", guid, it->first);
    it = c.mutable_hotspares()->erase(it);
  }
  for (auto& [dg, list] : *c.mutable_hotspares()) {
    auto& guids = *list.mutable_pd_guids();
    for (int i = guids.size() - 1; i >= 0; --i) {
      auto it = owner.find(guids.Get(i));
      if (it == owner.end()) continue;
      log->warn("Hotspare {} of dg {} is a member of DG{}, dropped", guids.Get(i), dg, it->second);
      guids.DeleteSubrange(i, 1);
    }
  }
}

namespace {

// A configuration that drew its UUID at this load (a file put back without one) over drives whose
// headers carry one other UUID takes theirs: under the drawn one every drive would be foreign.
// Each drive that should hold a copy has a say; one whose header cannot be read counts against.
void adopt_drives_uuid(JolvoConfig& config, const PdGuidMap& pds) {
  if (!config.uuid_given_at_load()) return;
  size_t expected = 0;
  std::vector<std::pair<uint64_t, uint64_t>> read;
  for (auto& [guid, pd] : pds) {
    if ((pd->flags & jvapi::PDF_NO_METADATA) || pd->pd_type == jvapi::PDT_FAKE) continue;
    ++expected;
    uint64_t low = 0, high = 0;
    bool got = false;
    const int rc = platform_error_as_result("Failed to read the header of PD" + std::to_string(pd->pd_id), [&] {
      got = pd->header_uuid(low, high);
      return 0;
    });
    if (rc == 0 && got) read.emplace_back(low, high);
  }
  config.adopt_uuid(expected, read);
}

}  // namespace

int JolvoService::Initialize() {
  std::lock_guard hold(service_mutex);
  return initialize_locked();
}

int JolvoService::initialize_locked() {
  auto log = jolvo_log();
  // Leaving by any path before the end undoes what was acquired, newest first.
  ShutdownCleaner local;
  local.add([this] { service_cleaner.run(); });
  if (ready) {
    local.dismiss();
    return kErrAlready;
  }
  if (int rc = validate_config(config->message()); rc != 0) return rc;
  repair_config(config->message());

  event_db = given_events;
  if (!event_db) {
    log->error("Failed to initialize event DB");
    return kErrInvalid;
  }
  service_cleaner.add([this] { event_db.reset(); });
  reopen_copies_event();
  cc_manager = std::make_unique<CCManager>(storage);
  service_cleaner.add([this] { cc_manager.reset(); });

  {
    auto settings = storage.read_settings();
    if (settings->get_bool("hags")) {
      bool reboot = false;
      enable_hw_gpu_scheduling(reboot);
      if (reboot) hags_reboot_pending = true;
    }
    if (!settings->get_bool("adaptive_gpu_kernel")) adaptive_gpu_kernel = false;
  }
  if (hags_reboot_pending) return kErrInvalid;

  if (int rc = open_gpu(); rc != 0) return rc;

  auto& msg = config->message();
  if (!msg.has_led_conf() || msg.led_conf().auto_import()) {
    jvapi::LedConfig fresh;
    if (led_manager->load_led_config(fresh) == 0) {
      led_manager->apply_led_config(fresh);
      config->set_led_config(fresh);
    }
  } else {
    led_manager->apply_stored_led_config(msg.led_conf());
  }

  sleep_seconds(1);

  // PDs built so far go before the DMA space and the GPU they use.
  local.add([this] {
    attach_pending.clear();
    hotspares = HotspareManager(storage);
    pds.clear();
  });
  {
    std::vector<jvapi::PhysicalDriveConfig> records;
    for (auto& [key, r] : msg.pd_map_v3()) {
      records.push_back(r);
      records.back().set_sed_key(config->get_sed_key(r.guid(), 0));
    }
    // Each drive looks its controller up by NQN several times; one reading serves them all.
    NvmeInventoryScope controllers;
    PdInitMutex shared;
    TaskGroup tasks;
    for (auto& r : records)
      tasks.add("Failed to initialize PD" + std::to_string(r.pd_id()), [this, &r, &shared] { return init_pd(r, shared); });
    int rc = tasks.wait_all();
    if (rc < 0) {
      log->error("Initialize failed: some PD got error: {}", rc);
      return rc;
    }
    adopt_drives_uuid(*config, pds);
    // The metadata are the drive's own and the configuration does not change while the drives
    // start, so the drives check theirs side by side; the LED is shared.
    TaskGroup checks;
    for (auto& [guid, pd] : pds)
      checks.add([this, pd = pd, &shared] {
        int rc = platform_error_as_result("Failed to check PD" + std::to_string(pd->pd_id),
                                          [&] { return check_pd_at_start(pd, shared); });
        // A drive whose copy could not be read is not known to hold this configuration.
        if (rc != 0) pd->set_marker(jvapi::PDM_OFFLINE);
        return rc;
      });
    checks.wait_all();
  }
  for (auto& [guid, pd] : pds) config->update_pd(JolvoPhysicalDrive::view_of(pd));

  // Backend VDs by the key of the cache VD they name; linked once every VD exists.
  std::map<int, JolvoVirtualDrive*> cache_links;
  for (auto& [key, r] : msg.dg_map()) {
    std::vector<PhysicalDrivePtr> members(r.physical_drives_map_size());
    for (auto& [index, guid] : r.physical_drives_map()) {
      auto it = pds.find(guid);
      if (it == pds.end()) {
        log->error("Device not found: guid = " + guid);
        return kErrIo;
      }
      log->debug("Found disk[" + std::to_string(index) + "] with SubNQN: " + guid);
      members[index] = it->second;
    }
    auto dg = JolvoDriveGroup::create_drive_group(storage, r, members);
    if (!dg) {
      log->error("Failed to create DG{}: {}", r.dg_id(), kErrInvalid);
      return kErrInvalid;
    }
    if (int rc = validate_dg_members(*dg); rc != 0) return rc;
    dg->set_rebuild_speed(r.rebuild_speed());
    if (int rc = dg->start_dg(); rc < 0) {
      log->error("Failed to create DG{}: {}", r.dg_id(), rc);
      return rc;
    }
    local.add([this, dg] {
      for (auto& [vd_id, vd] : dg->vds) dg->stop_vd_by_id(vd_id);
      dg->stop_dg();
      dgs.erase(dg->dg_id);
    });
    for (auto& pd : dg->members)
      if (is_pd_state_active(pd->state)) attach_pending.push_back(pd);
    for (int i = 0; i < r.virtual_drives_map_size(); ++i) {
      const auto& vr = r.virtual_drives_map().at(i);
      JolvoVirtualDrive* vd = dg->create_vd(vr);
      if (!vd) {
        log->error("Failed to create DG{}/VD{} from its record", r.dg_id(), i);
        return kErrInvalid;
      }
      if (vr.cache_dg_vd_id() >= 0) cache_links[vr.cache_dg_vd_id()] = vd;
    }
    config->update_dg(dg->view());
    dgs.emplace(dg->dg_id, dg);
  }

  for (auto& [key, backend] : cache_links) {
    auto dg = dgs.find(key >> 16);
    JolvoVirtualDrive* cache = dg == dgs.end() ? nullptr : dg->second->find_vd(key & 0xFFFF);
    if (!cache) continue;  // refused by the validation; a DG id listed twice keeps the first
    backend->cache_vd = cache;
    cache->cached_vd = backend;
  }

  save_config(false);
  HotspareManager::load_hotspares(hotspares, pds);

  try {
    start_threads();
  } catch (const std::system_error& e) {
    log->error("Initialize failed: cannot start a thread: {}", e.what());
    // The roll-back frees what the GPU thread works on: end it first.
    stop_gpu_thread();
    running = false;
    return -e.code().value();
  }
  if (!dgs.empty()) kick_gpu_thread(false);

  local.dismiss();
  ready = true;
  return 0;
}

int JolvoService::init_pd(jvapi::PhysicalDriveConfig& record, PdInitMutex& local) {
  auto log = jolvo_log();
  auto pd = create_physical_drive(storage, dma, gpu, record);
  if (!pd) {
    log->error("Failed to initialize PD{}", record.pd_id());
    return kErrIo;
  }
  std::lock_guard lock(local);
  pds.emplace(record.guid(), pd);
  return 0;
}

int JolvoService::check_pd_at_start(const PhysicalDrivePtr& pd, PdInitMutex& local) {
  const auto& msg = config->message();
  pd->check_metadata(msg.config_epoch(), msg.uuid_high(), msg.uuid_low(), config->uuid_given_at_load());
  std::lock_guard lock(local);
  if (pd->state == jvapi::PDS_MISSING && pd->pd_type == jvapi::PDT_NVME_PCI && (pd->flags & jvapi::PDF_USED)) {
    jolvo_log()->info("PD{} is missing during init, light missing LED", pd->pd_id);
    led_manager->set_pd_led_pattern(pd->get_led_info(), jvapi::LP_FAILURE);
  }
  return 0;
}
