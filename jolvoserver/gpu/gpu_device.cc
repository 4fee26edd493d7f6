/*
 * Opens one GPU for the server and keeps the table of host ranges that GPU can reach. Creation
 * runs its checks in order and hands out a device only when all of them pass; the device then
 * holds one reference on the primary context until it is destroyed. A range is mapped by the
 * driver, registered with the GPU and recorded in mapped_. It is released at once, or queued in
 * pending_ until flush_unmaps, which the destructor also calls. mutex_ guards both maps, while the
 * NVML state and the multiprocessor count are shared by the whole process.
 */
#include "jolvoserver/gpu/gpu_device.h"

#include <atomic>

#include <fmt/format.h>

#include "jolvoserver/gpu/driver_link.h"
#include "jolvoserver/platform/log.h"
#include "port/gpu/driver_api.h"
#include "port/gpu/nvml.h"
#include "port/gpu/runtime.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Atomic because gpu_sm_count reads it without a lock.
std::atomic<int> g_sm_count{0};
std::mutex g_nvml_mutex;
bool g_nvml_ready = false;

// Initialises NVML on first use, under the mutex so that two threads cannot both do it. A failure
// leaves the flag false, so the next call tries again.
bool nvml_ready() {
  std::lock_guard lock(g_nvml_mutex);
  if (!g_nvml_ready) g_nvml_ready = gpu::ml_init() == gpu::MlSuccess;
  return g_nvml_ready;
}

// Lets the log print an integer address in pointer form.
const void* ptr(uint64_t v) { return reinterpret_cast<const void*>(v); }

// Only the log line depends on it: BAR1 access stays disabled.
bool probe_bar1() {
  auto log = jolvo_log();
  int version = 0;
  if (gpu::Error e = gpu::driver_get_version(&version); e != gpu::Success) {
    log->error("Failed to get driver version: {}", static_cast<int>(e));
    return false;
  }
  // 11039 stops here and 11040 goes on to the allocation.
  if (version <= 11039) {
    log->info("Driver have page release bug: {}", version);
    return false;
  }
  gpu::DevPtr p = 0;
  if (gpu::DrvResult r = gpu::drv_mem_alloc(&p, 1024); r != gpu::DrvSuccess) {
    log->error("Failed to allocate device memory: {}", static_cast<int>(r));
    return false;
  }
  gpu::P2PTokens tokens;
  bool ok = gpu::drv_pointer_get_attribute(&tokens, gpu::PointerAttribute::P2PTokens, p) == gpu::DrvSuccess;
  // Freed whether or not the attribute query succeeded, so the probe leaves no device memory
  // behind.
  gpu::drv_mem_free(p);
  return ok;
}

}  // namespace

std::string gpu_uuid_string(const uint8_t uuid[16]) {
  std::string s = "GPU-";
  for (int i = 0; i < 16; ++i) {
    s += fmt::format("{:02x}", uuid[i]);
    // Dashes after bytes 3, 5, 7 and 9 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 3 || i == 5 || i == 7 || i == 9) s += '-';
  }
  return s;
}

int gpu_sm_count() { return g_sm_count.load(); }

std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<JolvoHandle> handle, int ordinal) {
  auto log = jolvo_log();
  if (gpu::set_device(ordinal) != gpu::Success) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  // The flags apply to the current device, so the device has to be selected first.
  if (gpu::Error e = gpu::set_device_flags(gpu::DeviceMapHost); e != gpu::Success) {
    log->error("Failed to set device flag: {}", static_cast<int>(e));
    return nullptr;
  }
  if (gpu::set_device(ordinal) != gpu::Success) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  gpu::DrvDevice dev = 0;
  if (gpu::drv_device_get(&dev, ordinal) != gpu::DrvSuccess) {
    log->error("Failed to get CUdevice");
    return nullptr;
  }
  gpu::DrvContext ctx = nullptr;
  if (gpu::drv_primary_ctx_retain(&ctx, dev) != gpu::DrvSuccess) {
    log->error("Failed to retain primary context");
    return nullptr;
  }
  // From here on every failure gives the context back.
  auto refuse = [&](const std::string& message) -> std::shared_ptr<GPUDevice> {
    log->error(message);
    gpu::drv_primary_ctx_release(dev);
    return nullptr;
  };

  gpu::DeviceProperties props;
  if (gpu::get_device_properties(&props, ordinal) != gpu::Success) return refuse("Failed to get CUDA device properties");
  std::string pci = fmt::format("{:04x}:{:02x}:{:02x}.0", props.pci_domain_id, props.pci_bus_id, props.pci_device_id);

  std::string uuid = gpu_uuid_string(props.uuid);
  gpu::MlDevice ml = nullptr;
  // Looked up by UUID, because NVML does not number devices in the same order as CUDA. The handle
  // is not kept: sm_clock_mhz looks it up again.
  if (!nvml_ready() || gpu::ml_device_get_handle_by_uuid(uuid.c_str(), &ml) != gpu::MlSuccess)
    return refuse("Failed to get NVML Device");

  bool bar1 = probe_bar1();
  log->info("GPU BAR1 support: {}", bar1);
  if (bar1) log->warn("Failed to setup bar1 support, disable bar1 support");

  g_sm_count = props.multi_processor_count;
  if (props.major != 6 && props.major != 7 && props.major != 8 && props.major != 12)
    return refuse(fmt::format("Unsupported compute capability: {}.{}", props.major, props.minor));

  size_t stack = 0;
  if (gpu::device_get_limit(&stack, gpu::Limit::StackSize) != gpu::Success) return refuse("Unable to get Stack Size");
  // A limit of 1024 is raised to 4096; one already at 4096 or more is left as it is.
  if (stack < 4096 && gpu::device_set_limit(gpu::Limit::StackSize, 4096) != gpu::Success)
    return refuse("Unable to set Stack Size");

  gpu::DevPtr nr = 0, list = 0;
  if (gpu::Error e = gpu::get_symbol_address(&nr, gpu::Symbol::cc_event_nr); e != gpu::Success)
    return refuse(fmt::format("Unable to get symbol address of cc_event_nr, {}", gpu::get_error_string(e)));
  if (gpu::Error e = gpu::get_symbol_address(&list, gpu::Symbol::cc_event_list); e != gpu::Success)
    return refuse(fmt::format("Unable to get symbol address of cc_event_list, {}", gpu::get_error_string(e)));

  int shared = 0, optin = 0;
  if (gpu::device_get_attribute(&shared, gpu::DeviceAttribute::MaxSharedMemoryPerBlock, ordinal) != gpu::Success)
    return refuse("Failed to get MaxSharedMemoryPerBlock attribute");
  if (gpu::device_get_attribute(&optin, gpu::DeviceAttribute::MaxSharedMemoryPerBlockOptin, ordinal) != gpu::Success)
    return refuse("Failed to get MaxSharedMemoryPerBlockOptin attribute");
  log->info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", shared, optin);
  // Both limits must reach 49152 bytes. The larger of the two grids in kernel_launch.cc asks for
  // 38400 bytes of dynamic shared memory per block.
  if (shared < 49152 || optin < 49152) return refuse("Not enough shared memory");

  log->info("GPU PCI Device: {}", pci);
  // The constructor is private, so make_shared cannot reach it. No check follows, so from here the
  // destructor gives the context back instead of refuse.
  std::shared_ptr<GPUDevice> d(new GPUDevice());
  d->pci_domain_ = props.pci_domain_id;
  d->pci_bus_ = props.pci_bus_id;
  d->pci_device_ = props.pci_device_id;
  d->ordinal_ = ordinal;
  d->handle_ = std::move(handle);
  d->uuid_ = uuid;
  d->cc_event_nr_ = nr;
  d->cc_event_list_ = list;
  return d;
}

GPUDevice::~GPUDevice() {
  // Must come before the context is released, as unregistering host memory needs the context.
  flush_unmaps();
  gpu::DrvDevice dev = 0;
  if (gpu::drv_device_get(&dev, ordinal_) != gpu::DrvSuccess) {
    jolvo_log()->error("Failed to get CUdevice");
    return;
  }
  jolvo_log()->debug("GPUDevice releasing primary ctx");
  gpu::drv_primary_ctx_release(dev);
}

int GPUDevice::select() {
  if (gpu::Error e = gpu::set_device(ordinal_); e != gpu::Success) {
    jolvo_log()->error("Failed to set current CUDA device: {}", static_cast<int>(e));
    return kErrIo;
  }
  return 0;
}

// Returns the host, device and driver addresses of a range, or an empty record on failure. Mapping
// the same address and length again returns the first record without another driver call.
MappingRecord GPUDevice::map_host_memory(uint64_t address, uint64_t length, bool is_memory) {
  auto log = jolvo_log();
  std::lock_guard lock(mutex_);
  if (auto it = mapped_.find(address); it != mapped_.end()) {
    // Ranges are keyed by start address alone, so a second length for the same start is refused
    // and the existing mapping stays untouched.
    if (it->second.length == length) {
      log->debug("GPUDevice: {}~{} already mapped", ptr(address), length);
      pending_.erase(address);  // a re-map cancels a queued release
      return {it->second.host, it->second.device, address};
    }
    log->error("GPUDevice: {}~{} already mapped with different len {}", ptr(address), length, it->second.length);
    return {};
  }
  uint64_t mapped = gpu_driver_map(handle_, address, length);
  if (!mapped) {
    log->error("GPUDevice: failed to mmap {}", ptr(address));
    return {};
  }
  // Registers: only the doorbell page behind the controller's first page.
  uint64_t host = mapped, size = length;
  unsigned flags = gpu::HostRegisterPortable | gpu::HostRegisterMapped;
  if (!is_memory) {
    flags |= gpu::HostRegisterIoMemory;
    // For a length of 8192, host becomes mapped + 4096 and size 4096. A register range of 4096
    // bytes or less is registered whole, from its start.
    if (length > 4096) host = mapped + 4096, size = 4096;
  }
  gpu::DevPtr device = 0;
  bool ok = false;
  if (gpu::Error e = gpu::host_register(reinterpret_cast<void*>(host), size, flags); e != gpu::Success) {
    log->error("Can not register host address: {}, rc = {}", ptr(host), static_cast<int>(e));
  } else if (gpu::Error e2 = gpu::host_get_device_pointer(&device, reinterpret_cast<void*>(host), 0);
             e2 != gpu::Success) {
    // The shared failure path below only undoes the driver mapping, so the registration has to be
    // undone here.
    gpu::host_unregister(reinterpret_cast<void*>(host));
    log->error("Failed to get device pointer for: {}, rc = {}", ptr(host), static_cast<int>(e2));
  } else {
    ok = true;
  }
  if (!ok) {
    log->error("GPUDevice: failed to register host mem {}: phy={}, len={}", ptr(host), ptr(address), length);
    // The driver is given the registered address, which for a register range can be 4096 past the
    // mapping's start, along with the full length.
    gpu_driver_unmap(handle_, address, host, length);
    return {};
  }
  // Keeps the full length, not the registered size: re-maps are compared with it and flush_unmaps
  // hands it to the driver.
  mapped_[address] = {host, device, length};
  return {host, device, address};
}

// Only queues the release: the range stays registered and usable by the GPU until flush_unmaps
// runs. The length is used for the log line alone.
void GPUDevice::unmap_host_memory(uint64_t address, uint64_t length) {
  std::lock_guard lock(mutex_);
  auto it = mapped_.find(address);
  if (it == mapped_.end()) {
    jolvo_log()->error("Physical address not mapped");
    return;
  }
  // The entry also stays in mapped_, which is how a re-map before the flush finds it. Queuing the
  // same address twice leaves a single entry.
  pending_[address] = it->second;
  jolvo_log()->debug("GPUDevice: {}~{} queued for unmapping", ptr(address), length);
}

// The caller holds mutex_ and removes the map entries itself. Unregistering comes first, while the
// host address is still mapped.
void GPUDevice::release_range(uint64_t address, const Mapping& m, uint64_t length) {
  gpu::host_unregister(reinterpret_cast<void*>(m.host));
  gpu_driver_unmap(handle_, address, m.host, length);
}

// Releases without waiting for a flush, passing the caller's length on to the driver, so it should
// equal the mapped one.
void GPUDevice::unmap_host_memory_now(uint64_t address, uint64_t length) {
  std::lock_guard lock(mutex_);
  auto it = mapped_.find(address);
  if (it == mapped_.end()) {
    jolvo_log()->error("Physical address not mapped");
    return;
  }
  release_range(address, it->second, length);
  mapped_.erase(it);
  // Drops a release queued earlier for this address, or the next flush would release it a second
  // time.
  pending_.erase(address);
}

void GPUDevice::flush_unmaps() {
  std::lock_guard lock(mutex_);
  for (auto& [address, m] : pending_) {
    release_range(address, m, m.length);
    // Erasing from mapped_ is fine inside this loop, which walks pending_; that map is emptied
    // only after the walk.
    mapped_.erase(address);
    jolvo_log()->debug("GPUDevice: {}~{} unmapped", ptr(address), m.length);
  }
  pending_.clear();
}

// Returns 0 when NVML is not ready or a query fails, so 0 means the clock is unknown.
int GPUDevice::sm_clock_mhz() {
  gpu::MlDevice dev = nullptr;
  if (!nvml_ready()) return 0;
  if (gpu::MlReturn r = gpu::ml_device_get_handle_by_uuid(uuid_.c_str(), &dev); r != gpu::MlSuccess) {
    jolvo_log()->error("Failed to get NVML Device {}", gpu::ml_error_string(r));
    return 0;
  }
  unsigned mhz = 0;
  if (gpu::MlReturn r = gpu::ml_device_get_clock_info(dev, gpu::MlClockType::SM, &mhz); r != gpu::MlSuccess) {
    jolvo_log()->error("Failed to get GPU clock {}", gpu::ml_error_string(r));
    return 0;
  }
  return static_cast<int>(mhz);
}

size_t GPUDevice::mapped_count() {
  std::lock_guard lock(mutex_);
  return mapped_.size();
}

size_t GPUDevice::pending_count() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}
