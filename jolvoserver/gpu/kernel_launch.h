// Launch of the persistent GPU kernels, their watchdog, and what the device reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jolvoserver/gpu/device_tables.h"
#include "port/gpu/types.h"

class GPUDevice;

// The most CPUs the kernels take: as many as a DG has queues.
constexpr int kMaxCpuCount = kDgQueues;
constexpr size_t kPrintfRingSize = 65536;
constexpr size_t kPrintfRecordSize = 256;
constexpr size_t kDiagPoolsSize = 140525600;
constexpr uint32_t kMaxCcEvents = 8192;

// Primary block count for a device: min(multiprocessors - 3, 4); 0 or less gives no valid grid.
int primary_block_count(int sm_count);

// Logs each PD instance whose DMA error count changed since it was last reported; reset at
// every launch. Used by one thread at a time.
class DmaErrorReport {
 public:
  void report(const IPCPage* ipc);
  void reset();

 private:
  // The count last logged for each PD instance.
  int32_t reported_[kPdSlots] = {};
};

// What the GPU thread hands one launch; the rest of a run is fixed per service.
struct KernelLaunch {
  // The queue-pair entries changed since the last upload.
  const std::set<int>& dirty;
  // Per-PD queues the primary grid serves (at most 65).
  int queue_count = 65;
  // The service's verdict that every DG is idle (adaptive mode).
  bool dgs_idle = false;
  // A pending request to run the kernels although the DGs are idle.
  bool adaptive_request = false;
};

// The kernel runs of one service. It is made once the IPC page exists and lives with the service:
// a later service in the process starts with a runner of its own, unparked and without a ring.
// run() is called by the service's GPU thread only, holding `lock` on the GPU mutex; it lets go
// of it while it waits on `kick` and whenever it waits for the device (the init kernels, the
// kernels that ended), and for good when it parks. Requesters raise ipc_ver_requested under that
// mutex, then signal `kick`, and wait on `done`. read_assert_info() runs on the worker while the
// GPU thread is parked.
class GpuKernelRunner {
 public:
  // `tables` (the DMA space's) must outlive the runner.
  GpuKernelRunner(const MappingRecord& ipc_region, DeviceTables& tables, int cpu_count, std::condition_variable& kick,
                  std::condition_variable& done);
  GpuKernelRunner(const GpuKernelRunner&) = delete;
  GpuKernelRunner& operator=(const GpuKernelRunner&) = delete;

  // One run: checks, launch, watch until the requested IPC version moves, then the end. `done`
  // is signalled once the kernels run, or before a return without them. 0, or the result of
  // freeing the ring; after a device assertion it parks and never returns.
  int run(std::unique_lock<std::mutex>& lock, const KernelLaunch& launch);
  // True once a run has parked after a device assertion (it holds no lock then).
  bool parked() const { return parked_.load(); }
  // Logs the device's printf records written since the last read; refused without a ring.
  void read_assert_info();

 private:
  void free_ring();

  // The IPC page's mapping record.
  const MappingRecord ipc_region_;
  // A run first copies the launch's dirty entries of its queue-pair table to the device.
  DeviceTables& tables_;
  const int cpu_count_;
  std::condition_variable& kick_;
  std::condition_variable& done_;
  // The printf ring of the current run: its device address and the last-read position.
  std::atomic<uint64_t> ring_{0};
  std::atomic<uint64_t> last_read_{0};
  DmaErrorReport dma_report_;
  std::atomic<bool> parked_{false};
};

int set_kernel_shared_memory(gpu::Kernel kernel, int bytes, const char* label);

// Heartbeats: a slot the warp cleared is re-armed; an aged one is logged at the reporting points.
bool is_heartbeat_reporting_point(uint32_t elapsed);
bool check_warp_heartbeat(int kernel, int block, int warp, int32_t& slot, uint32_t now);
void check_gpu_watchdog(IPCPage* ipc, uint32_t now, int blocks);

// Device printf records.
int read_printf_records(uint64_t ring_begin, uint64_t ring_end, uint64_t from, uint64_t to, gpu::Stream stream,
                        std::vector<std::string>& lines);
bool format_printf_record(const uint8_t* record, std::string& out);

int copy_gpu_diag_pools(uint8_t* buffer);
int fetch_event_list(const std::shared_ptr<GPUDevice>& gpu, uint32_t& count, uint64_t*& list);
int clear_event_list(const std::shared_ptr<GPUDevice>& gpu, uint32_t count);
