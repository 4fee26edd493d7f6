// Shared state of host and GPU kernels: the IPC page, the queue-pair table and the device tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>



// {host, device, driver} addresses of one range: where the server, the GPU and the kernel
// driver (so the NVMe controllers) reach the same bytes. All zero when mapping failed.
struct MappingRecord {
  uint64_t host = 0;
  uint64_t device = 0;
  uint64_t driver = 0;
  bool operator==(const MappingRecord&) const = default;
};

constexpr int kDgSlots = 4;
constexpr size_t kDgDescriptorSize = 288;
constexpr int kDgDescriptorMembers = 32;
constexpr int kPdSlots = 32;

// One member of a DG descriptor, in layout order.
struct DgMemberEntry {
  uint8_t drive_number;
  uint8_t state;
  // pd_type; bit 7: block-device flag, bit 6: forced doorbell forwarding
  uint8_t type_bits;
  // qlen in bits 0 to 3, lba_shift in bits 4 to 7
  uint8_t queue_bits;
  uint32_t driver_id;
};
static_assert(sizeof(DgMemberEntry) == 8);

// One DG slot of the IPC page: the picture of the DG the kernels serve. Written in place, field by
// field: what a publication does not touch keeps its bytes.
struct DgDescriptor {
  uint16_t mode;
  uint16_t state;
  // members while the DG is active; 0 tells the kernels the slot serves nothing
  uint8_t member_count;
  // CCPolicy of the consistency check running on the DG, 0 when none
  uint8_t cc_policy;
  // bit 0 written 0; bits 1 to 7 belong to the kernels
  uint8_t control;
  // 1 while the DG initialises by writing zeros
  uint8_t zero_init;
  uint8_t rebuild_speed;
  uint8_t reserved[7];
  uint64_t block_num;
  // sync_pos, or the position of the consistency check running on the DG
  uint64_t sync_pos;
  DgMemberEntry members[kDgDescriptorMembers];
};
static_assert(sizeof(DgDescriptor) == kDgDescriptorSize);
static_assert(offsetof(DgDescriptor, member_count) == 4 && offsetof(DgDescriptor, cc_policy) == 5);
static_assert(offsetof(DgDescriptor, control) == 6 && offsetof(DgDescriptor, zero_init) == 7);
static_assert(offsetof(DgDescriptor, rebuild_speed) == 8 && offsetof(DgDescriptor, block_num) == 16);
static_assert(offsetof(DgDescriptor, sync_pos) == 24 && offsetof(DgDescriptor, members) == 32);

// One 4 KiB page seen by the host, the kernel driver and the GPU kernels. Fields the device
// writes are read through atomic_ref (see ipc_load / ipc_store).
struct IPCPage {
  uint64_t pending_work;
  uint8_t dg_current[kDgSlots][kDgDescriptorSize];
  uint8_t dg_staged[kDgSlots][kDgDescriptorSize];
  uint64_t ipc_ver_requested;
  uint64_t ipc_ver_launched;
  int32_t pd_state[kPdSlots];
  uint64_t pd_rebuild_pos[kPdSlots];
  uint8_t rebuild_pd_list[kPdSlots];
  uint64_t progress_done;
  uint64_t progress_total;
  int16_t progress_dg;
  uint16_t cc_events_pending;
  int32_t rebuild_pd_nr;
  int32_t hb_primary[4 * 12];
  int32_t hb_secondary[3 * 32];
  uint8_t primary_block_state[4];
  uint8_t secondary_warp_state[96];
  int32_t primary_block_nr;
  int32_t pd_dma_errors[kPdSlots];
  int32_t gpu_asserted;
  uint8_t assert_handled;
  uint8_t unused[4096 - 3581];

  // The slots by field. The slots stay byte arrays: the GPU thread copies them whole.
  DgDescriptor& current_dg(int slot) { return *reinterpret_cast<DgDescriptor*>(dg_current[slot]); }
  DgDescriptor& staged_dg(int slot) { return *reinterpret_cast<DgDescriptor*>(dg_staged[slot]); }
  const DgDescriptor& current_dg(int slot) const { return *reinterpret_cast<const DgDescriptor*>(dg_current[slot]); }
  const DgDescriptor& staged_dg(int slot) const { return *reinterpret_cast<const DgDescriptor*>(dg_staged[slot]); }
};
static_assert(sizeof(IPCPage) == 4096 && alignof(IPCPage) >= alignof(DgDescriptor));
static_assert(offsetof(IPCPage, dg_current) % alignof(DgDescriptor) == 0 && kDgDescriptorSize % alignof(DgDescriptor) == 0);
static_assert(offsetof(IPCPage, dg_staged) == 1160 && offsetof(IPCPage, ipc_ver_requested) == 2312);
static_assert(offsetof(IPCPage, pd_state) == 2328 && offsetof(IPCPage, pd_rebuild_pos) == 2456);
static_assert(offsetof(IPCPage, rebuild_pd_list) == 2712 && offsetof(IPCPage, progress_done) == 2744);
static_assert(offsetof(IPCPage, progress_dg) == 2760 && offsetof(IPCPage, cc_events_pending) == 2762);
static_assert(offsetof(IPCPage, rebuild_pd_nr) == 2764 && offsetof(IPCPage, hb_primary) == 2768);
static_assert(offsetof(IPCPage, hb_secondary) == 2960 && offsetof(IPCPage, primary_block_state) == 3344);
static_assert(offsetof(IPCPage, secondary_warp_state) == 3348 && offsetof(IPCPage, primary_block_nr) == 3444);
static_assert(offsetof(IPCPage, pd_dma_errors) == 3448 && offsetof(IPCPage, gpu_asserted) == 3576);
static_assert(offsetof(IPCPage, assert_handled) == 3580);

template <class T>
T ipc_load(T& field) {
  return std::atomic_ref<T>(field).load();
}
template <class T, class V>
void ipc_store(T& field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value));
}

// The device's progress report, taken whole. It switches DGs by writing progress_dg = -1, the
// fields, then the new DG, and rewrites a DG's fields in place. The report has no sequence
// number: a reading is kept only when the same DG is named before, between and after two loads
// of the fields, and both loads agree.
struct ProgressReport {
  int dg = -1;
  uint64_t done = 0, total = 0;
  int rebuild_count = 0;  // entries of rebuild_pds, within the table
  uint8_t rebuild_pds[kPdSlots] = {};
};
bool read_progress_report(IPCPage& ipc, ProgressReport& out);
// Tests: called before each load of `done` and of `total`, with the count of earlier calls in
// this reading (0 and 1 in the first load of the fields, 2 and 3 in the second).
void set_progress_read_hook(void (*hook)(int step));

// One NVMe queue the GPU drives.
struct NvmeQueuePair {
  uint64_t sq_driver;
  uint64_t sq_doorbell_device;
  uint64_t sq_doorbell_host;
  uint32_t sq_word1;
  uint32_t sq_word2;
  uint64_t cq_driver;
  uint64_t cq_doorbell_device;
  uint64_t cq_doorbell_host;
  uint32_t cq_word1;
  uint32_t cq_word2;
  uint64_t sq_device;
  uint64_t sq_host;
  uint64_t cq_device;
  uint64_t cq_host;
  uint16_t qid;
  uint8_t reserved98;
  uint8_t phase;
  uint8_t reserved100[28];
};
static_assert(sizeof(NvmeQueuePair) == 128);
static_assert(offsetof(NvmeQueuePair, cq_driver) == 32 && offsetof(NvmeQueuePair, sq_device) == 64);
static_assert(offsetof(NvmeQueuePair, qid) == 96 && offsetof(NvmeQueuePair, phase) == 99);

constexpr int kPdQueues = 65;
constexpr int kDgQueues = 128;
constexpr int kNvmeQpCount = kPdSlots * kPdQueues + kDgSlots * kDgQueues;
constexpr int pd_qp_index(int pd, int qid) { return pd * kPdQueues + qid - 1; }
constexpr int dg_qp_index(int dg, int qid) { return kPdSlots * kPdQueues + dg * kDgQueues + qid - 1; }

// Queue kinds of init_qp_descriptor.
enum : int { kDgQueueKind = 0, kPdQueueKind = 1 };

void init_qp_descriptor(NvmeQueuePair& entry, uint16_t qid, uint32_t stride, const MappingRecord& doorbell,
                        const MappingRecord& sq, const MappingRecord& cq, int kind);

// The JOLVO_DMA_Pool record (4264 bytes) as the driver reports it.
constexpr int kMaxNumaNodes = 128;
struct DmaPoolRecord {
  uint32_t node_count;
  uint32_t kern_table_start;
  uint32_t gpu_table_start;
  uint32_t kern_pages;
  uint32_t gpu_pages;
  uint8_t unused[16];
  uint8_t node_ids[kMaxNumaNodes];
  uint8_t padding[4];
  uint64_t kern_pool[kMaxNumaNodes];
  uint64_t gpu_pool[kMaxNumaNodes];
  uint64_t kern_table[kMaxNumaNodes];
  uint64_t gpu_table[kMaxNumaNodes];
};
static_assert(sizeof(DmaPoolRecord) == 4264);
static_assert(offsetof(DmaPoolRecord, node_ids) == 36 && offsetof(DmaPoolRecord, kern_pool) == 168);
static_assert(offsetof(DmaPoolRecord, gpu_pool) == 1192 && offsetof(DmaPoolRecord, kern_table) == 2216);
static_assert(offsetof(DmaPoolRecord, gpu_table) == 3240);

// A record the host can use: at most 128 nodes, node ids below 128, table starts within the
// pools. The driver's reply is checked before anything is mapped from it.
bool dma_pool_record_valid(const DmaPoolRecord& record);

// Address-offset table: 512 entries, -1 where a node has no mapped pool.
constexpr int kAddrOffsCount = 512;

// The tables the kernels read from device memory, as the host keeps them: the queue-pair table
// (the host copy of the device variable `nvme_qps`) and the device copies of the pools' address
// tables. A DMA space owns one: its queue areas are what the entries describe, its pool what
// upload_device_tables() copies. Made with every queue-pair entry free (all 0xFF) and no device
// copy.
//
// Threads: the queue-pair set-up of a GPU thread's run writes the entries, each drive and group
// its own on a task of its own; update_nvme_qps() copies them on that thread once those tasks
// ended. upload_device_tables() and free_device_tables() belong to the service's start and stop.
class DeviceTables {
 public:
  DeviceTables();
  // Frees the device copies upload_device_tables() left.
  ~DeviceTables() { free_device_tables(); }
  DeviceTables(const DeviceTables&) = delete;
  DeviceTables& operator=(const DeviceTables&) = delete;

  // By pd_qp_index() and dg_qp_index().
  NvmeQueuePair* nvme_qps() { return qps_; }
  const NvmeQueuePair* nvme_qps() const { return qps_; }
  // The pool record, the address offsets, the whole queue-pair table, each listed node's address
  // tables and the BAR1 values to the device, then the post-upload init. 0, or kErrIo,
  // kErrNoMemory or kErrInvalid with no device copy kept.
  int upload_device_tables(const DmaPoolRecord& pool, const int64_t* addr_offs, const uint64_t* bar1);
  // The entries named in `dirty` to the device's table (others are skipped): 0 or kErrIo.
  int update_nvme_qps(const std::set<int>& dirty);
  void free_device_tables();
  // Device copy of node n's Kern (n) or GPU (128 + n) address table; 0 when none.
  uint64_t device_table_pointer(int index) const;

 private:
  NvmeQueuePair qps_[kNvmeQpCount];
  // Device copies of the pools' address tables: n for node n's Kern pool, 128 + n for its GPU pool.
  uint64_t node_tables_[2 * kMaxNumaNodes] = {};
};


