// The host memory the data path shares with the drives, the GPU and the kernel driver: the
// per-node DMA pools and the preallocated queue, doorbell and IPC areas, all mapped for the GPU.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/platform/driver_commands.h"

class JolvoHandle;
class GPUDevice;

// Areas of the preallocated table in use: the IPC page, the DG and PD queues and their doorbell
// pages (see DMASpace's positions).
constexpr int kPreallocUsed = 5221;

class DMASpace {
 public:
  // All or nothing: empty on failure, with nothing of its own left mapped.
  static std::shared_ptr<DMASpace> create(std::shared_ptr<JolvoHandle> handle, std::shared_ptr<GPUDevice> gpu);
  ~DMASpace() { destroy(); }
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;


  // The IPC page.
  const MappingRecord& dma_pool_record() const { return areas_[0]; }
  MappingRecord pd_doorbell_page(int pd) const { return areas_[kDoorbells + pd]; }
  MappingRecord pd_sq_pages(int pd, int qid, bool host_only) const { return areas_[kPdSq + pd_qp_index(pd, qid)]; }
  MappingRecord pd_cq_pages(int pd, int qid, bool host_only) const { return areas_[kPdCq + pd_qp_index(pd, qid)]; }
  MappingRecord dg_doorbell_page(int dg) const { return areas_[kDoorbells + 32 + dg]; }
  MappingRecord dg_sq_pages(int dg, int qid) const { return areas_[kDgSq + dg * kDgQueues + qid - 1]; }
  MappingRecord dg_cq_pages(int dg, int qid) const { return areas_[kDgCq + dg * kDgQueues + qid - 1]; }

  const DmaPoolRecord& pool() const { return pool_; }
  const int64_t* addr_offs() const { return offs_.data(); }
  // The queue-pair table over these queue areas and the device copies of these pools' tables.
  DeviceTables& tables() { return tables_; }

  // Positions in the preallocated table and the size of each kind of area.
  static constexpr int kDgSq = 1, kDgCq = 513, kPdSq = 1025, kPdCq = 3105, kDoorbells = 5185;
  static uint64_t area_size(int index);

 private:
  DMASpace() = default;
  // Releases everything create mapped; run when the last reference goes.
  void destroy();

  std::shared_ptr<JolvoHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::vector<MappingRecord> areas_;  // by table position; driver 0 where not mapped
  DmaPoolRecord pool_{};
  std::array<int64_t, kAddrOffsCount> offs_{};
  // Its device copies are freed by destroy(), while gpu_ still holds the device.
  DeviceTables tables_;
};
static_assert(kPreallocUsed == DMASpace::kDoorbells + kPdSlots + kDgSlots);
