/*
 * Takes an NVMe controller over for the GPU's I/O queues and watches its health afterwards. The
 * constructor binds the controller, starts the SMART worker paused and runs init_drive, which asks
 * the driver for a query record, checks it and copies it into the drive's fields; hot_plugged runs
 * init_drive again after a removal. The worker leaves its results in SmartState, and check_smart
 * copies them to the drive or declares the drive removed when a read hangs. Steps that change the
 * path or the device call pause_smart first, and the worker reads again only after resume_smart.
 */
#include "jolvoserver/storage/nvme_pci_drive.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/server_config.h"
#include "jolvoserver/platform/byte_fields.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/sed.h"
#include "jolvoserver/platform/sysinfo.h"
#include "jolvoserver/platform/words.h"
#include "port/os/env.h"
#include "schema/jvapi_text.h"
#include "jolvoserver/platform/errors.h"

// What the SMART thread and the drive share. The thread holds its own reference, so a thread
// still stuck in a read when the drive goes never touches freed memory.
struct SmartState {
  // Guards the fields shared after the thread starts. The worker releases it during a device read,
  // so check_smart can still see read_started while that read hangs.
  std::mutex lock;
  std::condition_variable cv;
  // Set before the thread exists and only read afterwards, which lets the worker log it before it
  // takes the lock.
  int pd_id = -1;
  // the path the thread reads; handed over under the lock
  std::string dev_path;
  // monotonic seconds at which the current read began; 0 while none is in progress
  int64_t read_started = 0;
  // Starts true so that the worker reads nothing until init_drive has handed over a path and
  // called resume_smart.
  bool paused = true;
  // Clearing it tells the worker to return at the top of its next pass.
  bool running = false;
  std::array<uint8_t, kNvmeSmartLogSize> buffer{};
  // Set by the worker's first successful read and kept, so buffer and temperature hold the latest
  // good result from then on.
  bool fresh = false;
  int16_t temperature = 0;
};

namespace {

// Query record fields.
enum : size_t {
  // Byte offsets into the query record. The width of a field is fixed by the reader used on it
  // (get16, get32 or get64), so an offset and its reader must change together.
  kQBar = 0,
  kQCapacity = 16,
  kQDriveNumber = 24,
  kQNrq = 28,
  kQStride = 32,
  kQForced = 34,
  kQQlen = 36,
  kQMdts = 38,
  kQLbaShift = 40,
  kQMpsmin = 42,
  // The NQN is input: init_drive writes it before the query, and the driver fills in the rest.
  kQNqn = 76,
  // A length, not an offset: 76 + 223 = 299, where the model begins.
  kQNqnSize = 223,
  kQModel = 299,
  kQSerial = 339,
  kQTimeout = 368,
  kQDriverId = 372,
};

// Compared in whole seconds: a read begun at 1000 is still accepted at 1015 and counts as hung at
// 1016.
constexpr int kSmartTimeoutSeconds = 16;
constexpr uint32_t kPageSize = 4096;

std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;
// Atomic because the workers read it without a common lock.
std::atomic<int64_t> g_pass_ms{1000};

// A replaced clock runs with g_clock_mutex held, so it must not call set_monotonic_clock. It must
// not return 0 either, since read_started uses 0 for "no read".
int64_t monotonic_seconds() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies bytes instead of casting the pointer, so the offset need not be aligned; the caller must
// leave 8 bytes after it.
uint64_t get64(std::span<const uint8_t> b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The log gives Kelvin in the two bytes from offset 1: 308 becomes 35 degrees Celsius.
int16_t smart_temperature(std::span<const uint8_t> page) { return static_cast<int16_t>(get16(page, 1) - 273); }

// Holds the lock except while it waits or reads the device. The shared_ptr is taken by value,
// which keeps the block alive after a detach.
void smart_worker(std::shared_ptr<SmartState> s) {
  auto log = jolvo_log();
  log->debug("PD{}: SMART worker thread started", s->pd_id);
  std::unique_lock lock(s->lock);
  // Wrapping from 255 to 0 keeps the rhythm, because 256 is a multiple of 16.
  uint8_t pass = 0;
  for (;;) {
    if (!s->running) {
      log->debug("PD{}: SMART worker thread ended", s->pd_id);
      return;
    }
    // Passes are counted while paused too, so after a resume the next read may be up to 16 passes
    // away.
    if (!s->paused && pass % 16 == 0) {
      s->read_started = monotonic_seconds();
      // Copied under the lock, because init_drive may replace the path once the lock is released.
      std::string path = s->dev_path;
      lock.unlock();
      log->trace("PD{}: Getting SMART log...", s->pd_id);
      // The read goes into a local page, so a failed one leaves the last good result in place.
      std::array<uint8_t, kNvmeSmartLogSize> page{};
      int rc = nvme_get_smart_by_path(path, page.data());
      log->trace("PD{}: Got SMART log: err={}", s->pd_id, rc);
      lock.lock();
      s->read_started = 0;
      // When the drive has gone during the read, the result is dropped and the next pass ends the
      // thread.
      if (s->running && rc == 0) {
        s->buffer = page;
        s->temperature = smart_temperature(page);
        s->fresh = true;
      }
    }
    // The wait releases the lock, and stop_smart_thread cuts it short through the condition
    // variable.
    s->cv.wait_for(lock, std::chrono::milliseconds(g_pass_ms.load()));
    ++pass;
  }
}

std::string trim_serial(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

void NVMePCIDrive::set_monotonic_clock(std::function<int64_t()> now) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(now);
}

void NVMePCIDrive::set_smart_pass_length(std::chrono::milliseconds length) { g_pass_ms = length.count(); }

bool NVMePCIDrive::is_intel_xeon() { return cpu_brand_string().find("Xeon(R)") != std::string::npos; }

// Errors are not thrown: a drive that cannot be set up still exists, but in the missing state. An
// early return leaves no worker running.
NVMePCIDrive::NVMePCIDrive(const StorageContext& s, std::shared_ptr<DMASpace> d, std::shared_ptr<GPUDevice> g,
                           const jvapi::PhysicalDriveConfig& record)
    : JolvoPhysicalDrive(s, std::move(d), std::move(g), record),
      smart_(std::make_shared<SmartState>()) {
  auto log = jolvo_log();
  smart_->pd_id = pd_id;
  // The record's flag takes precedence over the settings and also marks forwarding as forced,
  // which leads to the extra driver call after the bind.
  if (flags & jvapi::PDF_DBLFWD) {
    log->info("PD{}: Manually enabled doorbell forwarding", pd_id);
    dblfwd = dblfwd_forced = true;
  } else {
    auto settings = storage.read_settings();
    if (settings->get_bool("all_auto_dblfwd")) {
      log->info("PD{}: Enabled doorbell forwarding by config", pd_id);
      dblfwd = true;
    } else if (is_intel_xeon() && settings->get_bool("intel_auto_dblfwd")) {
      log->info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
      dblfwd = true;
    }
  }
  // Checked before the bind, so a refused controller is never taken from its present driver.
  if (!driver_can_name(driver_nqn(guid))) {
    update_state(-1);
    return;
  }
  // fail_init passes this path to unbind_device if init_drive fails before looking it up again.
  get_devpath_by_nqn(guid, dev_path, false);
  if (bind_nqn(guid) < 0) {
    update_state(-1);
    return;
  }
  if (dblfwd_forced) ioctl_forcekmem_set(storage.driver, driver_nqn(guid));
  {
    std::lock_guard lock(smart_->lock);
    // Must be true before the thread starts, or the worker would return on its first pass.
    smart_->running = true;
    smart_thread_ = std::thread(smart_worker, smart_);
  }
  driver_id = -1;
  if (init_drive(0) < 0) log->error("{}: init_drive failed", guid);
  // Runs after init_drive because the security commands need the drive number and the path found
  // there.
  if (sed_unlock() != 0) {
    log->error("{}: SED unlock failed", guid);
    update_state(-1);
  } else {
    log->info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid, pd_state_to_string(state), nrq,
              qlen, lba_shift, timeout_ms);
  }
}

NVMePCIDrive::~NVMePCIDrive() {
  // After hot_removed the drive number is -1, so a missing drive has none to clear forwarding for.
  if (state != jvapi::PDS_MISSING) {
    if (dblfwd) ioctl_dblfw_clear(storage.driver, drive_number);
    if (doorbell.driver && gpu) gpu->unmap_host_memory(doorbell.driver, kPageSize);
  }
  forget_led();
  stop_smart_thread();
  held_handle.reset();
  jolvo_log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

void NVMePCIDrive::stop_smart_thread() {
  // Covers a constructor that returned before it started the thread.
  if (!smart_thread_.joinable()) return;
  bool reading;
  {
    std::lock_guard lock(smart_->lock);
    smart_->running = false;
    // Decided under the lock that guards the start of a read. If none is in progress now, the
    // worker sees running as false before it could begin another, so the join is short.
    reading = smart_->read_started != 0;
    smart_->cv.notify_all();
  }
  // A thread in a read may hang there for ever: leave it to end on its own with the shared block.
  if (reading)
    smart_thread_.detach();
  else
    smart_thread_.join();
}

// Stops new reads only; one already in progress goes on and still counts for the hang check.
void NVMePCIDrive::pause_smart() {
  std::lock_guard lock(smart_->lock);
  smart_->paused = true;
}

void NVMePCIDrive::resume_smart() {
  std::lock_guard lock(smart_->lock);
  smart_->paused = false;
}

bool NVMePCIDrive::driver_can_name(const std::string& nqn) const {
  // The driver reads the NQN up to its first zero byte within the field: a longer one, or one
  // with a zero inside, names no controller, and asking again would only wait out the attempts.
  const bool zero = nqn.find('\0') != std::string::npos;
  // The field needs room for the closing zero byte: 222 bytes pass, 223 do not.
  if (nqn.size() < kQNqnSize && !zero) return true;
  jolvo_log()->error("nvme {} NQN cannot be sent to the driver: {} bytes{}, at most {} without a zero byte", guid,
                     nqn.size(), zero ? " with a zero byte" : "", kQNqnSize - 1);
  return false;
}

// Returns rc unchanged so that init_drive can report and clean up in one statement. The zeroed
// record also makes map_doorbell find no BAR. SMART stays paused.
int NVMePCIDrive::fail_init(int rc) {
  query.fill(0);
  unbind_device(guid, dev_path);
  update_state(-1);
  return rc;
}

// The hint goes to update_state on success: 0 from the constructor, 1 from hot_plugged. Capacity,
// queue limits and drive number are assigned after the last check that can fail, so a refused
// set-up leaves their earlier values.
int NVMePCIDrive::init_drive(int hint) {
  auto log = jolvo_log();
  // The SMART thread must not read the path while it changes.
  pause_smart();
  query.fill(0);
  const std::string nqn = driver_nqn(guid);
  if (!driver_can_name(nqn)) return fail_init(kErrInvalid);
  // The fill above supplies the zero byte that ends the NQN.
  std::memcpy(query.data() + kQNqn, nqn.data(), nqn.size());

  // One attempt per started second of the timeout, but at least 20: 5000 ms gives 20, 45001 ms
  // gives 46.
  uint32_t attempts = std::max<uint32_t>(20, (timeout_ms + 999) / 1000);
  int rc = kErrIo;
  for (uint32_t i = 0; i < attempts; ++i) {
    rc = ioctl_pci_nvme_query(storage.driver, query.data());
    if (rc == 0) break;
    os::Sleep(1000);
  }
  if (rc != 0) {
    log->error("nvme {} failed to query info", guid);
    return fail_init(rc);
  }

  std::span<const uint8_t> q(query);
  uint16_t mdts = get16(q, kQMdts), mpsmin = get16(q, kQMpsmin), depth = get16(q, kQQlen),
           lba = get16(q, kQLbaShift), stride = get16(q, kQStride);
  int32_t queues = static_cast<int32_t>(get32(q, kQNrq));
  // The checks run in a fixed order and the first that fails ends the set-up, so one reason is
  // logged.
  if (mdts < 32) {
    log->error("nvme {} has too small MDTS: {} pages", guid, mdts);
    return fail_init(kErrInvalid);
  }
  // Zero means the controller accepts 4096-byte memory pages.
  if (mpsmin != 0) {
    log->error("nvme {} MPSMIN is not zero({})", guid, mpsmin);
    return fail_init(kErrInvalid);
  }
  if (depth < 8) {
    log->error("nvme {} has too small queue len: {}", guid, depth);
    return fail_init(kErrInvalid);
  }
  if (queues < 4) {
    log->error("nvme {} supports too few I/O queues: {}", guid, queues);
    return fail_init(kErrInvalid);
  }
  // 9 stands for 512-byte blocks, 12 for 4096-byte blocks.
  if (lba != 9 && lba != 12) {
    log->error("nvme {} LBA shift not supported: {}", guid, lba);
    return fail_init(kErrInvalid);
  }
  // A drive owns 65 entries of the queue-pair table; controllers commonly offer more queues.
  if (queues > kMaxPdQueues) {
    log->info("nvme {} supports {} I/O queues; using {}", guid, queues, kMaxPdQueues);
    queues = kMaxPdQueues;
  }
  // Worked out locally, because dblfwd itself must not change until the checks have passed.
  bool forwarded = dblfwd || get16(q, kQForced) != 0;
  uint32_t used_stride = forwarded ? 4 : stride;
  // The last doorbell, the completion one of the highest queue, has index 2 * queues + 1 and is 4
  // bytes long. With 65 queues, stride 16 ends at 131 * 16 + 4 = 2100 and fits; stride 32 ends at
  // 4196 and does not.
  if ((2 * static_cast<uint64_t>(queues) + 1) * used_stride + 4 > kPageSize) {
    log->error("nvme {} doorbells of {} queues with stride {} do not fit one page", guid, queues, used_stride);
    return fail_init(kErrInvalid);
  }

  slot_bdf = 0xFFFFFFFFull;
  if (int r = get_slot_bdf_by_nqn(guid, slot_bdf, true); r < 0) {
    log->warn("Failed to get slot bdf: nqn {} rc {}", guid, r);
    // An unknown slot is not fatal; the drive only goes without a bay LED.
    slot_bdf = 0xFFFFFFFFull;
  } else {
    log->info("PD{} guid: {} slot bdf: {}", pd_id, guid,
              format_bdf(bdf_domain(slot_bdf), bdf_bus(slot_bdf), bdf_device(slot_bdf), bdf_function(slot_bdf)));
    if (auto manager = leds()) {
      manager->add_led_slot(slot_bdf, -1);
      manager->get_slot_id(slot_bdf, slot_id);
    }
  }
  get_devpath_by_nqn(guid, dev_path, true);
  {
    std::lock_guard lock(smart_->lock);
    smart_->dev_path = dev_path;
  }
  if (held_handle) {
    log->debug("Release unexpectedly existing pd handle");
    held_handle.reset();
  }
  if (storage.read_settings()->get_bool("hold_pd_handle")) {
    held_handle = open_device_handle(dev_path);
    if (!held_handle) return fail_init(kErrIo);
  }
  get_bdf_by_nqn(guid, dev_bdf, true);

  drive_number = static_cast<int32_t>(get32(q, kQDriveNumber));
  // Fixed-width fields may cut a character: what the replies carry must be UTF-8.
  model = jvapi::valid_utf8(std::string_view(reinterpret_cast<const char*>(query.data() + kQModel), 40));
  serial = jvapi::valid_utf8(trim_serial(std::string(reinterpret_cast<const char*>(query.data() + kQSerial), 20)));
  sects = usable_sects(get64(q, kQCapacity));
  nrq = queues;
  // A depth of 16 becomes 15, while 10 stays 10.
  qlen = std::min<int32_t>(depth, 15);
  lba_shift = lba;
  timeout_ms = get32(q, kQTimeout);
  driver_id = static_cast<int32_t>(get32(q, kQDriverId));
  if (get16(q, kQForced) != 0) {
    dblfwd = dblfwd_forced = true;
    log->info("PD{} forced doorbell forward by driver", pd_id);
  }
  update_state(hint);
  nvme_identify_by_path(dev_path, nvme_features);
  // Read here directly so that the drive has SMART values at once instead of after the worker's
  // next read. A failure is only logged.
  std::array<uint8_t, kNvmeSmartLogSize> page{};
  if (nvme_get_smart_by_path(dev_path, page.data()) == 0) {
    smart_log = page;
    temperature = smart_temperature(page);
    smart_valid = true;
    log->trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
               pd_id, temperature, page[0], page[3], page[4], page[5]);
  } else {
    log->error("PD{}: Failed to get S.M.A.R.T information", pd_id);
  }
  // Needs nvme_features from the identify call above.
  if (flags & jvapi::PDF_VWC_OFF) set_vwc(false);
  resume_smart();
  return 0;
}

// Returns 1, 0 or an error as locking_feature does. A failed identify does not settle the
// question, so the discovery is still sent.
int NVMePCIDrive::query_lock(bool& locked) {
  locked = false;
  // A controller without the security commands rejects the discovery: no lock to ask about.
  uint64_t features = 0;
  if (nvme_identify_by_path(dev_path, features) == 0 && !(features & NVME_FEAT_SECURITY)) return 0;
  bool locking = false;
  if (int rc = jolvo::sed_query_locked(storage.driver, static_cast<uint32_t>(drive_number), locked, &locking); rc != 0)
    return rc;
  return locking ? 1 : 0;
}

int NVMePCIDrive::locking_feature() {
  bool locked = false;
  return query_lock(locked);
}

int NVMePCIDrive::sed_unlock() {
  if (sed_key.empty()) return 0;
  auto log = jolvo_log();
  bool locked = false;
  const int feature = query_lock(locked);
  if (feature < 0) return feature;
  if (feature == 0) {
    log->warn("PD{}: the SED key stored for {} is not used: the drive has no locking feature", pd_id, guid);
    return 0;
  }
  if (!locked) return 0;
  log->debug("instance {} is locked", drive_number);
  if (int rc = jolvo::sed_unlock_drive(storage.driver, static_cast<uint32_t>(drive_number), sed_key); rc != 0)
    return rc;
  // What the drive refused while it was locked is no failure of the drive.
  io_failed = false;
  log->debug("Unlock ({})-({}) successfully", drive_number, "");
  return 0;
}

MappingRecord NVMePCIDrive::get_doorbell_page() { return dblfwd ? dma_doorbell_page() : doorbell; }

// Forwarded doorbells are packed 4 bytes apart; otherwise the controller's own stride applies.
uint32_t NVMePCIDrive::get_doorbell_stride() { return dblfwd ? 4 : get16(std::span<const uint8_t>(query), kQStride); }

void NVMePCIDrive::map_doorbell() {
  auto log = jolvo_log();
  if (dblfwd) {
    if (!dg_id_valid(dg_id)) {
      log->error("PD{} incorrect DG id: {}", pd_id, dg_id);
      update_state(-1);
      return;
    }
    DblfwSetupRecord r{static_cast<uint32_t>(drive_number), static_cast<uint32_t>(nrq), static_cast<uint32_t>(dg_id)};
    if (ioctl_dblfw_setup(storage.driver, &r) < 0) {
      log->error("Failed to setup door bell forward for PD{}: {}", pd_id, errno);
      update_state(-1);
    }
    return;
  }
  uint64_t bar = get64(std::span<const uint8_t>(query), kQBar);
  // A repeated call keeps the existing mapping, and a zeroed record has no BAR to map.
  if (doorbell.driver != 0 || bar == 0 || !gpu) return;
  log->debug("PD{}: mapping doorbell address", pd_id);
  // NVMe places the doorbells 4096 bytes into the BAR. One page is enough because init_drive
  // refused layouts that exceed it.
  doorbell = gpu->map_host_memory(bar + kPageSize, kPageSize, false);
  if (doorbell.driver != 0)
    log->debug("PD{}: mapped doorbell address", pd_id);
  else
    update_state(-1);
}

void NVMePCIDrive::unmap_doorbell() {
  auto log = jolvo_log();
  if (dblfwd) {
    // Takes the number from the query record, which hot_removed leaves alone, and not from
    // drive_number, which it sets to -1.
    ioctl_dblfw_clear(storage.driver, static_cast<int>(get32(std::span<const uint8_t>(query), kQDriveNumber)));
    return;
  }
  if (doorbell.driver == 0 || !gpu) return;
  log->debug("PD{}: unmapping doorbell address", pd_id);
  gpu->unmap_host_memory(doorbell.driver, kPageSize);
  doorbell = {};
  log->debug("PD{}: unmapped doorbell address", pd_id);
}

// Forwarding is cleared before the reset and set up again after it. On failure the function
// returns with forwarding cleared and SMART paused.
int NVMePCIDrive::reset_device() {
  pause_smart();
  if (dblfwd) ioctl_dblfw_clear(storage.driver, drive_number);
  if (int rc = ioctl_pci_nvme_reset(storage.driver, dg_id, drive_number); rc < 0) {
    jolvo_log()->error("Failed to reset PD{}", pd_id);
    return rc;
  }
  io_failed = false;
  if (dblfwd && doorbell.driver == 0 && dg_id_valid(dg_id)) {
    DblfwSetupRecord r{static_cast<uint32_t>(drive_number), static_cast<uint32_t>(nrq), static_cast<uint32_t>(dg_id)};
    ioctl_dblfw_setup(storage.driver, &r);
  }
  resume_smart();
  return 0;
}

int NVMePCIDrive::dealloc() {
  auto log = jolvo_log();
  log->debug("Dealloc PD{}", pd_id);
  if (state == jvapi::PDS_MISSING) {
    log->warn("Cannot dealloc missing PD");
    return kErrNoDevice;
  }
  // Only controllers whose deallocated blocks read back as zeroes are accepted; others are refused
  // before the driver is asked.
  if (!(nvme_features & NVME_FEAT_DEALLOC_ZEROES)) {
    log->debug("PD{} does not support dealloc", pd_id);
    return kErrNotSupported;
  }
  if (int rc = ioctl_pci_nvme_dealloc(storage.driver, drive_number); rc < 0) {
    log->error("Failed to dealloc PD{}", pd_id);
    return rc;
  }
  log->debug("Dealloc PD{} done", pd_id);
  return 0;
}

// SMART stays paused afterwards, until reset_device or init_drive resumes it.
int NVMePCIDrive::disable_controller() {
  pause_smart();
  if (dblfwd) ioctl_dblfw_clear(storage.driver, drive_number);
  if (int rc = ioctl_pci_nvme_ctrler_disable(storage.driver, drive_number); rc < 0) {
    jolvo_log()->error("Failed to disable PD{}", pd_id);
    return rc;
  }
  return 0;
}

// Returns true only when this call found a hung read and removed the drive. A finished read, good
// or bad, returns false.
bool NVMePCIDrive::check_smart() {
  auto log = jolvo_log();
  log->trace("PD{}: Check SMART", pd_id);
  if (!is_pd_state_usable(state)) return false;
  {
    std::lock_guard lock(smart_->lock);
    if (smart_->read_started == 0) {
      if (smart_->fresh) {
        smart_log = smart_->buffer;
        smart_valid = true;
        temperature = smart_->temperature;
      }
      return false;
    }
    if (monotonic_seconds() - smart_->read_started < kSmartTimeoutSeconds) return false;
  }
  log->error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
  // Called after the lock is released, because hot_removed calls pause_smart, which takes the same
  // non-recursive mutex.
  hot_removed();
  return true;
}

int NVMePCIDrive::internal_io(InternalIoRequest& request) {
  request.pd_id = static_cast<uint32_t>(pd_id);
  request.drive_number = static_cast<uint32_t>(drive_number);
  uint32_t error = 0;
  int rc = ioctl_pci_internal_io(storage.driver, &request, &error);
  if (rc != 0) {
    // The failure sticks until a reset, a hot plug or an unlock clears it.
    io_failed = true;
    io_error = error;
    jolvo_log()->error("Failed to do internal IO to PD{}: {}", pd_id, rc);
  }
  return rc;
}

// Does not bind the controller: after a failed set-up the caller must bind it again before the
// next try.
int NVMePCIDrive::hot_plugged() {
  auto log = jolvo_log();
  if (state != jvapi::PDS_MISSING) {
    log->debug("PD{} hotplugged in state {}", pd_id, pd_state_to_string(state));
    return kErrAlready;
  }
  // What failed before the drive went is not held against it now that it is back.
  io_failed = false;
  if (int rc = init_drive(1); rc < 0) {
    log->error("{}: init_drive failed: {}", guid, rc);
    return rc;
  }
  log->info("PD{} hotplugged, state {}", pd_id, pd_state_to_string(state));
  return 0;
}

int NVMePCIDrive::hot_removed() {
  if (state == jvapi::PDS_MISSING) {
    jolvo_log()->warn("PD{} hotremoved in missing state {}", pd_id, "missing");
    return kErrAlready;
  }
  // Nothing to read any more; init_drive resumes it when the drive is back.
  pause_smart();
  held_handle.reset();
  update_state(-1);
  // Cleared after update_state, which therefore still runs with the old number.
  drive_number = -1;
  return 0;
}
