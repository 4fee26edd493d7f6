/*
 * Builds and releases the memory shared with the kernel driver and the GPU. Creation reads the
 * pool record, checks it, maps two pools per node and then the preallocated areas, keeping for
 * each pool the offsets that turn a driver address into a device or host one. The handle and the
 * GPU are stored only once everything is mapped, so a set gpu_ marks a finished object. Until then
 * a failing step must undo the earlier ones itself, because destroy() does nothing without gpu_.
 */
#include "jolvoserver/gpu/dma_space.h"

#include <cstring>

#include "jolvoserver/gpu/driver_link.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/platform/log.h"

namespace {

// Gives back the pools of every listed node that has a mapping (its offsets are set).
void release_pools(GPUDevice& gpu, const DmaPoolRecord& pool, std::array<int64_t, kAddrOffsCount>& offs) {
  for (uint32_t i = 0; i < pool.node_count && i < kMaxNumaNodes; ++i) {
    int n = pool.node_ids[i];
    if (n >= kMaxNumaNodes) continue;
    // The device offsets double as the mapped flags. If a node's GPU pool failed to map, offs[n]
    // is set and offs[256 + n] is still -1, so just its Kern pool is given back.
    if (offs[n] != -1) gpu.unmap_host_memory_now(pool.kern_pool[n], uint64_t{pool.kern_pages} * 4096);
    if (offs[256 + n] != -1) gpu.unmap_host_memory_now(pool.gpu_pool[n], uint64_t{pool.gpu_pages} * 4096);
    // Clearing them keeps a node listed twice from being unmapped twice.
    offs[n] = offs[128 + n] = offs[256 + n] = offs[384 + n] = -1;
  }
}

}  // namespace

uint64_t DMASpace::area_size(int index) {
  // Doorbells are tested first, so the last return is left with the PD completion queues. At the
  // boundaries, 512 gives 65536, 513 gives 16384, 1025 gives 32768 and 3105 gives 8192.
  if (index == 0 || index >= kDoorbells) return 4096;
  if (index < kDgCq) return 65536;
  if (index < kPdSq) return 16384;
  if (index < kPdCq) return 32768;
  return 8192;
}

std::shared_ptr<DMASpace> DMASpace::create(std::shared_ptr<JolvoHandle> handle, std::shared_ptr<GPUDevice> gpu) {
  auto log = jolvo_log();
  std::shared_ptr<DMASpace> d(new (std::nothrow) DMASpace());
  if (!d) {
    log->error("Failed to allocate required metadata");
    return nullptr;
  }
  d->offs_.fill(-1);
  if (gpu_driver_dma_pool(handle, &d->pool_) != 0) {
    log->error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  const DmaPoolRecord& pool = d->pool_;
  // This must come before the loops below, which use node ids as indexes into offs without
  // checking them again.
  if (!dma_pool_record_valid(pool)) {
    log->error("Invalid DMA pool from kernel: {} nodes, Kern {}/{} pages, GPU {}/{} pages", pool.node_count,
               pool.kern_table_start, pool.kern_pages, pool.gpu_table_start, pool.gpu_pages);
    return nullptr;
  }
  auto& offs = d->offs_;
  auto fail = [&](const char* message) -> std::shared_ptr<DMASpace> {
    if (message) log->error(message);
    release_pools(*gpu, pool, offs);
    return nullptr;
  };

  for (uint32_t i = 0; i < pool.node_count; ++i) {
    int n = pool.node_ids[i];
    if (offs[n] != -1) continue;  // a node listed twice has its pools already
    uint64_t kern = pool.kern_pool[n];
    MappingRecord k = gpu->map_host_memory(kern, uint64_t{pool.kern_pages} * 4096, true);
    if (!k.host) return fail("Failed to map Kern DMA pools from kernel");
    // The subtraction wraps modulo 2^64, so a mapping below the driver address gives a negative
    // offset, and adding it back still lands on the right byte.
    offs[n] = static_cast<int64_t>(k.device - kern);
    offs[128 + n] = static_cast<int64_t>(k.host - kern);
    log->debug("DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}", n,
               pool.kern_pages, kern, k.host, k.device);
    uint64_t gp = pool.gpu_pool[n];
    MappingRecord g = gpu->map_host_memory(gp, uint64_t{pool.gpu_pages} * 4096, true);
    if (!g.host) return fail("Failed to map GPU DMA pools from kernel");
    offs[256 + n] = static_cast<int64_t>(g.device - gp);
    offs[384 + n] = static_cast<int64_t>(g.host - gp);
    log->debug("DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}", n,
               pool.gpu_pages, gp, g.host, g.device);
  }

  std::vector<uint64_t> table(kPreallocTableSize / 8);
  if (gpu_driver_prealloc(handle, table.data()) != 0) return fail("Failed to get DMA addrs from kernel");

  // Mapping order: IPC page, DG SQ i then DG CQ i, PD SQ j then PD CQ j, doorbell pages.
  std::vector<int> order;
  // 1 + 2 * 512 + 2 * 2080 + 36 = 5221 entries.
  order.reserve(kPreallocUsed);
  order.push_back(0);
  for (int i = 0; i < 512; ++i) order.push_back(kDgSq + i), order.push_back(kDgCq + i);
  for (int j = 0; j < 2080; ++j) order.push_back(kPdSq + j), order.push_back(kPdCq + j);
  for (int k = 0; k < 36; ++k) order.push_back(kDoorbells + k);
  d->areas_.assign(kPreallocUsed, MappingRecord{});
  for (size_t done = 0; done < order.size(); ++done) {
    int index = order[done];
    MappingRecord m = gpu->map_host_memory(table[index], area_size(index), true);
    if (!m.host) {
      // Entries before done are mapped and the one at done isn't. The sizes must match those used
      // for mapping, hence area_size again.
      for (size_t k = 0; k < done; ++k) gpu->unmap_host_memory_now(table[order[k]], area_size(order[k]));
      return fail(nullptr);
    }
    d->areas_[index] = m;
  }
  d->handle_ = std::move(handle);
  d->gpu_ = std::move(gpu);
  return d;
}

void DMASpace::destroy() {
  // Covers an object whose creation failed and a second call.
  if (!gpu_) return;
  tables_.free_device_tables();  // while gpu_ still holds the device
  for (size_t i = 0; i < areas_.size(); ++i)
    if (areas_[i].host) gpu_->unmap_host_memory_now(areas_[i].driver, area_size(static_cast<int>(i)));
  areas_.clear();
  release_pools(*gpu_, pool_, offs_);
  gpu_.reset();
  handle_.reset();
}
