#include "jolvoserver/service/service.h"

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

JolvoService::JolvoService(std::shared_ptr<JolvoHandle> driver_handle, std::shared_ptr<JolvoConfig> config_store,
                           std::shared_ptr<ResourceUpdateNotifier> resource_notifier, int cpus)
    : led_manager(JolvoLedManager::get_instance(driver_handle)),
      driver(std::move(driver_handle)),
      config(std::move(config_store)),
      notifier(std::move(resource_notifier)),
      cpu_count(cpus) {}

JolvoService::~JolvoService() = default;
