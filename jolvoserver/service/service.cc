#include "jolvoserver/service/service.h"

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace {

// One GPU serves the whole system: the first one.
constexpr int kGpuOrdinal = 0;

}  // namespace

JolvoService::JolvoService(std::shared_ptr<JolvoHandle> driver_handle, std::shared_ptr<JolvoConfig> config_store,
                           std::shared_ptr<ResourceUpdateNotifier> resource_notifier, int cpus)
    : led_manager(JolvoLedManager::get_instance(driver_handle)),
      driver(std::move(driver_handle)),
      config(std::move(config_store)),
      notifier(std::move(resource_notifier)),
      cpu_count(cpus) {}

JolvoService::~JolvoService() {
  // The undo steps reset members declared after the cleaner: run them while those still live.
  service_cleaner.run();
}

int JolvoService::open_gpu() {
  auto log = jolvo_log();
  gpu = GPUDevice::create(driver, kGpuOrdinal);
  if (!gpu) {
    log->error("Failed to get GPU device");
    return -22;
  }
  service_cleaner.add([this] { gpu.reset(); });
  dma = DMASpace::create(driver, gpu);
  if (!dma) {
    log->error("Failed to setup host DMA memory");
    return -12;
  }
  service_cleaner.add([this] { dma.reset(); });
  // The BAR1 window stays off: the device tables get zero bases for it.
  const uint64_t bar1[6] = {};
  if (upload_device_tables(dma->pool(), dma->addr_offs(), bar1) != 0) {
    log->error("Failed to init GPU device resources");
    return -12;
  }
  service_cleaner.add([] { free_device_tables(); });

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
  return 0;
}
