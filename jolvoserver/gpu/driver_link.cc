/*
 * Forwards the GPU host's four driver operations to the platform's ioctl wrappers; the mapped
 * pointer becomes an integer address, so a null mapping reaches map_host_memory as the 0 it treats
 * as failure.
 */
#include "jolvoserver/gpu/driver_link.h"

#include "jolvoserver/platform/driver_commands.h"

uint64_t gpu_driver_map(const std::shared_ptr<JolvoHandle>& handle, uint64_t address, uint64_t length) {
  return reinterpret_cast<uint64_t>(ioctl_map_addr(handle, address, length));
}

void gpu_driver_unmap(const std::shared_ptr<JolvoHandle>& handle, uint64_t address, uint64_t host, uint64_t length) {
  ioctl_unmap_addr(handle, address, host, length);
}

int gpu_driver_dma_pool(const std::shared_ptr<JolvoHandle>& handle, void* record) {
  return ioctl_dma_pool_get(handle, record);
}

int gpu_driver_prealloc(const std::shared_ptr<JolvoHandle>& handle, void* table) {
  return ioctl_prealloc_mem_get(handle, table);
}
