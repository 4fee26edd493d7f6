// Launch of the persistent GPU kernels, their watchdog, and what the device reports.
#pragma once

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
class DMASpace;

constexpr int kMaxCpuCount = 128;  // NVMeMaxDGQNR
constexpr size_t kPrintfRingSize = 65536;
constexpr size_t kPrintfRecordSize = 256;
constexpr size_t kDiagPoolsSize = 140525600;
constexpr uint32_t kMaxCcEvents = 8192;

// Primary block count for a device: min(multiprocessors - 3, 4); 0 or less gives no valid grid.
int primary_block_count(int sm_count);

int run_gpu_kernels(const std::shared_ptr<GPUDevice>& gpu, const std::shared_ptr<DMASpace>& dma,
                    std::unique_lock<std::mutex>& lock, std::condition_variable& kick_cv,
                    std::condition_variable& done_cv, const MappingRecord& ipc, int cpu_count, int queue_count,
                    std::set<int>& dirty, bool dgs_idle, bool adaptive_request);

// True once a run has parked after a device assertion (it never returns; it holds no lock).
bool gpu_thread_parked();

int set_kernel_shared_memory(gpu::Kernel kernel, int bytes, const char* label);

// Heartbeats: a slot the warp cleared is re-armed; an aged one is logged at the reporting points.
bool is_heartbeat_reporting_point(uint32_t elapsed);
bool check_warp_heartbeat(int kernel, int block, int warp, int32_t& slot, uint32_t now);
void check_gpu_watchdog(IPCPage* ipc, uint32_t now, int blocks);
// Logs each PD instance whose DMA error count changed since it was last reported.
void report_dma_errors(IPCPage* ipc);
void reset_dma_error_report();

// Device printf records.
int read_printf_records(uint64_t ring_begin, uint64_t ring_end, uint64_t from, uint64_t to, gpu::Stream stream,
                        std::vector<std::string>& lines);
bool format_printf_record(const uint8_t* record, std::string& out);
void read_gpu_assert_info();

int copy_gpu_diag_pools(uint8_t* buffer);
int fetch_event_list(const std::shared_ptr<GPUDevice>& gpu, uint32_t& count, uint64_t*& list);
int clear_event_list(const std::shared_ptr<GPUDevice>& gpu, uint32_t count);
