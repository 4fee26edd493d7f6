// The kernel-driver commands of the GPU host, over the driver handle.
#pragma once

#include <cstdint>
#include <memory>

class JolvoHandle;

// IOCTL_MAP_ADDR: maps a driver range into the server; 0 on failure.
uint64_t gpu_driver_map(const std::shared_ptr<JolvoHandle>& handle, uint64_t address, uint64_t length);
// IOCTL_UNMAP_ADDR: {driver address, registered host address, length}; failures are only logged.
void gpu_driver_unmap(const std::shared_ptr<JolvoHandle>& handle, uint64_t address, uint64_t host, uint64_t length);
// IOCTL_DMA_POOL_GET (4264 bytes) and IOCTL_PREALLOC_MEM_GET (43840 bytes): 0 or negative.
int gpu_driver_dma_pool(const std::shared_ptr<JolvoHandle>& handle, void* record);
int gpu_driver_prealloc(const std::shared_ptr<JolvoHandle>& handle, void* table);
