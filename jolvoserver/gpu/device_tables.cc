#include "jolvoserver/gpu/device_tables.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "jolvoserver/platform/log.h"
#include "port/gpu/runtime.h"
#include "jolvoserver/platform/errors.h"

namespace {

std::atomic<void (*)(int)> g_progress_read_hook{nullptr};

// The report's fields, each loaded once; `step` counts the hook's calls.
void load_progress_fields(IPCPage& ipc, ProgressReport& out, int& step) {
  auto hook = g_progress_read_hook.load();
  if (hook) hook(step++);
  out.done = ipc_load(ipc.progress_done);
  if (hook) hook(step++);
  out.total = ipc_load(ipc.progress_total);
  // The count comes from the device: keep it inside the table.
  out.rebuild_count = std::clamp(ipc_load(ipc.rebuild_pd_nr), 0, kPdSlots);
  for (int i = 0; i < out.rebuild_count; ++i) out.rebuild_pds[i] = ipc_load(ipc.rebuild_pd_list[i]);
}

}  // namespace

void set_progress_read_hook(void (*hook)(int step)) { g_progress_read_hook.store(hook); }

bool read_progress_report(IPCPage& ipc, ProgressReport& out) {
  const int dg = ipc_load(ipc.progress_dg);
  if (dg < 0) return false;
  // The same DG named before and after is not enough: the device may have gone to another DG
  // and back between the loads, leaving one of its fields in this reading. A second reading
  // that differs in anything tells that the report changed meanwhile.
  int step = 0;
  ProgressReport again;
  out.dg = again.dg = dg;
  load_progress_fields(ipc, out, step);
  if (ipc_load(ipc.progress_dg) != dg) return false;
  load_progress_fields(ipc, again, step);
  return ipc_load(ipc.progress_dg) == dg && out.done == again.done && out.total == again.total &&
         out.rebuild_count == again.rebuild_count &&
         std::equal(out.rebuild_pds, out.rebuild_pds + out.rebuild_count, again.rebuild_pds);
}

DeviceTables::DeviceTables() { std::memset(static_cast<void*>(qps_), 0xFF, sizeof qps_); }

uint64_t DeviceTables::device_table_pointer(int index) const {
  return index >= 0 && index < 2 * kMaxNumaNodes ? node_tables_[index] : 0;
}

void init_qp_descriptor(NvmeQueuePair& e, uint16_t qid, uint32_t stride, const MappingRecord& doorbell,
                        const MappingRecord& sq, const MappingRecord& cq, int kind) {
  uint32_t sq_db = 2u * qid * stride;  // 32-bit products, as the doorbell layout is
  uint32_t cq_db = (2u * qid + 1u) * stride;
  e.sq_driver = sq.driver;
  e.sq_doorbell_device = doorbell.device + sq_db;
  e.sq_doorbell_host = doorbell.host + sq_db;
  e.sq_word1 = 0;
  e.sq_word2 = 0;
  e.cq_driver = cq.driver;
  e.cq_doorbell_device = doorbell.device + cq_db;
  e.cq_doorbell_host = doorbell.host + cq_db;
  e.cq_word1 = 0;
  e.cq_word2 = 0;
  e.sq_device = sq.device;
  e.sq_host = sq.host;
  e.cq_device = cq.device;
  e.cq_host = cq.host;
  e.qid = qid;
  e.phase = 1;
  bool pd = kind == kPdQueueKind;
  if (sq.host) std::memset(reinterpret_cast<void*>(sq.host), 0, pd ? 32768 : 65536);
  if (cq.host) std::memset(reinterpret_cast<void*>(cq.host), 0, pd ? 8192 : 16384);
}

bool dma_pool_record_valid(const DmaPoolRecord& r) {
  if (r.node_count > kMaxNumaNodes) return false;
  for (uint32_t i = 0; i < r.node_count; ++i)
    if (r.node_ids[i] >= kMaxNumaNodes) return false;
  return r.kern_table_start <= r.kern_pages && r.gpu_table_start <= r.gpu_pages;
}

void DeviceTables::free_device_tables() {
  for (auto& p : node_tables_) {
    if (p) gpu::free(p);
    p = 0;
  }
}

int DeviceTables::upload_device_tables(const DmaPoolRecord& pool, const int64_t* addr_offs, const uint64_t* bar1) {
  auto log = jolvo_log();
  if (gpu::memcpy_to_symbol(gpu::Symbol::dma_pool, &pool, sizeof pool) != gpu::Success) {
    log->error("Unable to copy JOLVO_DMA_Pool to device memory");
    return kErrIo;
  }
  if (gpu::memcpy_to_symbol(gpu::Symbol::addr_offs, addr_offs, kAddrOffsCount * 8) != gpu::Success) {
    log->error("Unable to copy dmapool_paddr to device memory");
    return kErrIo;
  }
  if (gpu::memcpy_to_symbol(gpu::Symbol::nvme_qps, qps_, sizeof qps_) != gpu::Success) {
    log->error("Unable to copy nvme_qps to device memory");
    return kErrIo;
  }
  free_device_tables();
  auto fail = [this](int rc) {
    free_device_tables();
    return rc;
  };
  // A table starts at `start` pages into its pool: copy it from our mapping of the pool.
  auto copy_table = [&](int index, uint64_t pool_driver, uint64_t table_driver, int64_t host_offset, uint32_t pages,
                        uint32_t start) {
    size_t bytes = static_cast<size_t>(pages - start) * 4096;
    // Only our mapping of the pool is there to read: a table the driver places elsewhere would
    // be copied from memory that is not the pool's.
    uint64_t pool_bytes = uint64_t{pages} * 4096;
    if (table_driver < pool_driver || table_driver - pool_driver > pool_bytes ||
        bytes > pool_bytes - (table_driver - pool_driver)) {
      log->error("DMA pool table {:#x} of node {} lies outside its pool {:#x}", table_driver, index % 128, pool_driver);
      return kErrIo;
    }
    gpu::DevPtr p = 0;
    if (gpu::malloc(&p, bytes) != gpu::Success) return kErrNoMemory;
    node_tables_[index] = p;
    auto* host = reinterpret_cast<const void*>(table_driver + static_cast<uint64_t>(host_offset));
    if (gpu::memcpy_htod(p, host, bytes) != gpu::Success) return kErrIo;
    return 0;
  };
  for (uint32_t i = 0; i < pool.node_count && i < kMaxNumaNodes; ++i) {
    int n = pool.node_ids[i];
    if (n >= kMaxNumaNodes) return fail(kErrInvalid);
    if (node_tables_[n]) continue;  // a node listed twice has its tables already
    if (int rc = copy_table(n, pool.kern_pool[n], pool.kern_table[n], addr_offs[128 + n], pool.kern_pages, pool.kern_table_start))
      return fail(rc);
    if (int rc = copy_table(128 + n, pool.gpu_pool[n], pool.gpu_table[n], addr_offs[384 + n], pool.gpu_pages, pool.gpu_table_start))
      return fail(rc);
  }
  if (gpu::memcpy_to_symbol(gpu::Symbol::kern_paddr_tbls, node_tables_, 1024) != gpu::Success) {
    log->error("Unable to copy kern_apddr_tbls to device memory");
    return fail(kErrIo);
  }
  if (gpu::memcpy_to_symbol(gpu::Symbol::gpu_paddr_tbls, node_tables_ + 128, 1024) != gpu::Success) {
    log->error("Unable to copy gpu_apddr_tbls to device memory");
    return fail(kErrIo);
  }
  static const struct {
    gpu::Symbol symbol;
    const char* message;
  } bar1_vars[6] = {{gpu::Symbol::bar1_paddr_base, "Unable to copy bar1_paddr to device memory"},
                    {gpu::Symbol::bar1_gaddr_base, "Unable to copy bar1_base to device memory"},
                    {gpu::Symbol::bar1_page_nr, "Unable to copy bar1_pgnr to device memory"},
                    {gpu::Symbol::bar1_paddr_tbl, "Unable to copy bar1_paddr_tbl to device memory"},
                    {gpu::Symbol::bar1_gaddr_pdprp, "Unable to copy bar1_pdprp to device memory"},
                    {gpu::Symbol::bar1_gaddr_pdp2p, "Unable to copy bar1_pdp2p to device memory"}};
  for (int i = 0; i < 6; ++i) {
    if (gpu::memcpy_to_symbol(bar1_vars[i].symbol, &bar1[i], 8) != gpu::Success) {
      log->error(bar1_vars[i].message);
      return fail(kErrIo);
    }
  }
  gpu::launch_kernel(gpu::Kernel::gpu_post_upload_init, {4}, {512}, 0, nullptr);
  gpu::device_synchronize();
  gpu::get_last_error();  // the launch's own result is not ours to act on
  return 0;
}

int DeviceTables::update_nvme_qps(const std::set<int>& dirty) {
  auto log = jolvo_log();
  gpu::DevPtr base = 0;
  if (gpu::get_symbol_address(&base, gpu::Symbol::nvme_qps) != gpu::Success) {
    log->error("Unable to get symbol address of RAIDCmd pool");
    return kErrIo;
  }
  gpu::get_last_error();  // an earlier call's error is not this copy's
  for (int i : dirty) {
    if (i < 0 || i >= kNvmeQpCount) continue;
    if (gpu::memcpy_htod(base + 128ull * static_cast<unsigned>(i), &qps_[i], 128) != gpu::Success) {
      log->error("cudaMemcpy launch error");
      return kErrIo;
    }
    gpu::device_synchronize();
    if (gpu::Error e = gpu::get_last_error(); e != gpu::Success) {
      log->error("cudaMemcpy result error {}", static_cast<int>(e));
      return kErrIo;
    }
  }
  return 0;
}
