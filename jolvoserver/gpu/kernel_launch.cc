#include "jolvoserver/gpu/kernel_launch.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/platform/log.h"
#include "port/gpu/runtime.h"
#include "jolvoserver/platform/errors.h"

namespace {

uint32_t now_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

int primary_block_count(int sm_count) { return std::min(sm_count - 3, 4); }

int set_kernel_shared_memory(gpu::Kernel kernel, int bytes, const char* label) {
  auto log = jolvo_log();
  if (gpu::Error e = gpu::func_set_attribute(kernel, gpu::FuncAttribute::PreferredSharedMemoryCarveout, 100);
      e != gpu::Success) {
    log->error("Set {} shared memory carve-out preference failed", label);
    return e;
  }
  if (gpu::Error e = gpu::func_set_attribute(kernel, gpu::FuncAttribute::MaxDynamicSharedMemorySize, bytes);
      e != gpu::Success) {
    log->error("Set {} shared memory size:{} failed", label, bytes);
    return e;
  }
  gpu::FuncAttributes attrs;
  if (gpu::Error e = gpu::func_get_attributes(&attrs, kernel); e != gpu::Success) {
    log->error("Get {} shared memory attributes failed", label);
    return e;
  }
  log->debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", label, attrs.preferred_shmem_carveout,
             attrs.shared_size_bytes, attrs.max_dynamic_shared_size_bytes);
  return 0;
}

bool is_heartbeat_reporting_point(uint32_t e) {
  if (e == 3) return true;
  if (e >= 10 && e <= 60) return e % 10 == 0;
  if (e > 60 && e < 3600) return e % 600 == 0;
  return e >= 3600 && e % 3600 == 0;
}

bool check_warp_heartbeat(int kernel, int block, int warp, int32_t& slot, uint32_t now) {
  int32_t value = ipc_load(slot);
  if (value == 0) {
    ipc_store(slot, now);  // the warp cleared it: alive, arm it again
    return false;
  }
  // Unsigned, so the 32-bit seconds keep working past 2038.
  uint32_t elapsed = now - static_cast<uint32_t>(value);
  if (elapsed <= 2 || !is_heartbeat_reporting_point(elapsed)) return false;
  jolvo_log()->error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp, elapsed);
  return true;
}

void check_gpu_watchdog(IPCPage* ipc, uint32_t now, int blocks) {
  for (int b = 0; b < blocks && b < 4; ++b)
    for (int w = 0; w < 12; ++w) check_warp_heartbeat(1, b, w, ipc->hb_primary[b * 12 + w], now);
  for (int b = 0; b < 3; ++b)
    for (int w = 0; w < 32; ++w) check_warp_heartbeat(2, b, w, ipc->hb_secondary[b * 32 + w], now);
}

void DmaErrorReport::reset() { std::memset(reported_, 0, sizeof reported_); }

void DmaErrorReport::report(const IPCPage* ipc) {
  for (int i = 0; i < kPdSlots; ++i) {
    int32_t v = ipc_load(ipc->pd_dma_errors[i]);
    if (v == reported_[i]) continue;
    jolvo_log()->error("PDInst[{}] have {} DMA errors", i, v);
    reported_[i] = v;
  }
}

GpuKernelRunner::GpuKernelRunner(const MappingRecord& ipc_region, DeviceTables& tables, int cpu_count,
                                 std::condition_variable& kick, std::condition_variable& done)
    : ipc_region_(ipc_region), tables_(tables), cpu_count_(cpu_count), kick_(kick), done_(done) {}

void GpuKernelRunner::free_ring() {
  if (uint64_t ring = ring_.exchange(0)) gpu::free(ring);
  last_read_ = 0;
}

int GpuKernelRunner::run(std::unique_lock<std::mutex>& lock, const KernelLaunch& launch) {
  auto log = jolvo_log();
  // A requester waits on done_: every run that will not come must still wake it.
  auto early = [&](int rc) {
    done_.notify_all();
    return rc;
  };
  if (cpu_count_ > kMaxCpuCount) {
    log->error("cpunr({}) > NVMeMaxDGQNR({})", cpu_count_, kMaxCpuCount);
    return early(0);
  }
  if (tables_.update_nvme_qps(launch.dirty) != 0) {
    log->error("Failed to update nvme qps");
    return early(0);
  }
  auto* ipc = reinterpret_cast<IPCPage*>(ipc_region_.host);
  bool active = false;
  for (int s = 0; s < kDgSlots; ++s) active = active || ipc->current_dg(s).member_count != 0;
  if (!active) {
    log->info("No active DGs");
    return early(0);
  }
  if (launch.dgs_idle && ipc_load(ipc->pending_work) == 0 && !launch.adaptive_request) {
    log->info("gpu idle");
    return early(0);
  }

  int blocks = primary_block_count(gpu_sm_count());
  uint32_t now = now_seconds();
  for (int b = 0; b < blocks; ++b) {
    for (int w = 0; w < 12; ++w) ipc_store(ipc->hb_primary[b * 12 + w], now);
    ipc_store(ipc->primary_block_state[b], 0);
  }
  for (auto& slot : ipc->hb_secondary) ipc_store(slot, now);
  for (auto& state : ipc->secondary_warp_state) ipc_store(state, 0);
  ipc_store(ipc->primary_block_nr, blocks);
  for (auto& e : ipc->pd_dma_errors) ipc_store(e, 0);
  dma_report_.reset();
  std::atomic_thread_fence(std::memory_order_seq_cst);

  gpu::Stream s1 = nullptr, s2 = nullptr;
  if (gpu::stream_create(&s1) != gpu::Success) {
    log->error("Failed to create stream 1");
    return early(0);
  }
  if (gpu::stream_create(&s2) != gpu::Success) {
    gpu::stream_destroy(s1);
    log->error("Failed to create stream 2");
    return early(0);
  }
  // Every early return from here on gives the streams and the ring back.
  auto release = [&] {
    gpu::stream_destroy(s1);
    gpu::stream_destroy(s2);
    free_ring();
  };

  gpu::DevPtr ring = 0;
  uint64_t ring_len = kPrintfRingSize;
  bool ring_ok = gpu::malloc(&ring, kPrintfRingSize) == gpu::Success;
  if (ring_ok) {
    ring_ = ring;
    last_read_ = ring;
    ring_ok = gpu::memset(ring, 0, kPrintfRingSize) == gpu::Success &&
              gpu::memcpy_to_symbol(gpu::Symbol::globalPrintfBuffer, &ring, 8) == gpu::Success &&
              gpu::memcpy_to_symbol(gpu::Symbol::printfBufferPtr, &ring, 8) == gpu::Success &&
              gpu::memcpy_to_symbol(gpu::Symbol::printfBufferLength, &ring_len, 8) == gpu::Success;
  }
  if (!ring_ok) {
    log->error("Failed to init cuPrintf");
    release();
    return early(0);
  }

  gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, s1,
                     {ipc_region_.device, static_cast<uint64_t>(cpu_count_)});
  gpu::launch_kernel(gpu::Kernel::gpu_queue_init, {1}, {1}, 0, s1,
                     {static_cast<uint64_t>(launch.queue_count), static_cast<uint64_t>(blocks)});
  gpu::launch_kernel(gpu::Kernel::gpu_run_prep, {4}, {512}, 0, s1);
  // A device stalled in them would hold the GPU mutex, and every kicker past its deadline, for
  // as long: they are waited for without it. A kick that came meanwhile has ended this run.
  lock.unlock();
  gpu::stream_synchronize(s1);
  lock.lock();
  if (ipc_load(ipc->ipc_ver_launched) != ipc_load(ipc->ipc_ver_requested)) {
    release();
    return early(0);
  }

  int rc = set_kernel_shared_memory(gpu::Kernel::gpu_nvme_main, 38400, "primary grid");
  if (rc == 0) rc = set_kernel_shared_memory(gpu::Kernel::gpu_k2, 16832, "secondary grid");
  if (rc != 0) {
    log->error("Set grid attribute Error: {}", gpu::get_error_string(static_cast<gpu::Error>(rc)));
    release();
    return early(0);
  }

  // The primary launch's error query would also report a failed init kernel, but with the
  // grid already running: ask first, so that no grid runs on state they failed to prepare.
  if (gpu::Error e = gpu::get_last_error(); e != gpu::Success) {
    log->error("Launch primary grid Error: {}", gpu::get_error_string(e));
    release();
    return early(0);
  }
  gpu::launch_kernel(gpu::Kernel::gpu_nvme_main, {static_cast<unsigned>(std::max(blocks, 0))}, {384}, 38400, s1,
                     {static_cast<uint64_t>(launch.queue_count)});
  if (gpu::Error e = gpu::get_last_error(); e != gpu::Success) {
    log->error("Launch primary grid Error: {}", gpu::get_error_string(e));
    release();
    return early(0);
  }
  gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 16832, s2, {static_cast<uint64_t>(cpu_count_)});
  if (gpu::Error e = gpu::get_last_error(); e != gpu::Success) {
    log->error("Launch secondary grid Error: {}", gpu::get_error_string(e));
    // The primary grid is running on the queues: it ends before this thread can launch another,
    // and is waited for without the GPU mutex, as at a run's end. The launched version goes below
    // the requested one, where a kick's raise meanwhile cannot make them meet again.
    uint64_t requested = ipc_load(ipc->ipc_ver_requested);
    ipc_store(ipc->ipc_ver_launched, requested - 1);
    lock.unlock();
    gpu::stream_synchronize(s1);
    lock.lock();
    ipc_store(ipc->ipc_ver_launched, requested);
    release();
    return early(0);
  }

  done_.notify_all();
  gpu::stream_query(s1);
  gpu::stream_query(s2);

  using Clock = std::chrono::steady_clock;
  while (ipc_load(ipc->ipc_ver_launched) == ipc_load(ipc->ipc_ver_requested)) {
    if (ipc_load(ipc->assert_handled) != 0 || ipc_load(ipc->gpu_asserted) != 0) break;
    auto start = Clock::now();
    auto deadline = start > Clock::time_point::max() - std::chrono::milliseconds(500)
                        ? Clock::time_point::max()
                        : start + std::chrono::milliseconds(500);
    if (kick_.wait_until(lock, deadline) == std::cv_status::timeout) {
      check_gpu_watchdog(ipc, now_seconds(), blocks);
      dma_report_.report(ipc);
    }
  }
  ipc_store(ipc->progress_dg, -1);

  if (ipc_load(ipc->assert_handled) != 0 || ipc_load(ipc->gpu_asserted) != 0) {
    // The kernels will not come back. Park without the GPU mutex, so that requesters and the
    // diagnostic report are not blocked behind this thread. A kick that raced the assertion is
    // waiting for an answer that will not come: mark the park and wake whoever waits, both under
    // the mutex, so that a requester that locks after this sees the mark.
    parked_ = true;
    done_.notify_all();
    lock.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }

  // Kernels that do not end when asked would keep the mutex for ever, and with it every kicker
  // past its deadline: wait for them without it.
  lock.unlock();
  gpu::stream_synchronize(s1);
  gpu::stream_synchronize(s2);
  gpu::stream_destroy(s1);
  gpu::stream_destroy(s2);
  gpu::device_synchronize();
  lock.lock();
  uint64_t r = ring_.exchange(0);
  last_read_ = 0;
  return r ? gpu::free(r) : 0;
}

namespace {

// Flags, a width of at most 3 digits, one '.' with at most 3 digits, then length modifiers
// (dropped: the value is passed at the conversion's own type). Anything else ('*', '$', a flag
// after the width, a second '.') is not a device's and never reaches the C formatter.
bool parse_printf_spec(const uint8_t* p, size_t n, std::string& spec) {
  spec = "%";
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < n && std::isdigit(p[i])) spec += static_cast<char>(p[i++]);
    return i - start <= 3;
  };
  while (i < n && std::strchr("-+ #0", static_cast<char>(p[i]))) spec += static_cast<char>(p[i++]);
  if (!digits()) return false;
  if (i < n && p[i] == '.') {
    spec += '.';
    ++i;
    if (!digits()) return false;
  }
  while (i < n && std::strchr("hlLqjzt", static_cast<char>(p[i]))) ++i;
  return i == n;
}

}  // namespace

bool format_printf_record(const uint8_t* record, std::string& out) {
  constexpr size_t N = kPrintfRecordSize;
  uint16_t fmt_off;
  std::memcpy(&fmt_off, record + 2, 2);
  size_t pos = static_cast<size_t>(fmt_off) + 8;
  size_t slot = 8;
  auto corrupt = [&] {
    out += "Corrupt printf buffer data - aborting\n";
    return false;
  };
  auto at_end = [&](size_t i) { return i >= N || record[i] == 0; };
  while (!at_end(pos)) {
    size_t pct = pos;
    while (!at_end(pct) && record[pct] != '%') ++pct;
    out.append(reinterpret_cast<const char*>(record + pos), pct - pos);
    if (at_end(pct)) return true;
    // The specifier runs from the '%' to the first conversion character.
    size_t i = pct + 1;
    while (!at_end(i) && !std::strchr("%cdiouxXeEfgGaAnps", static_cast<char>(record[i]))) ++i;
    if (at_end(i)) {
      out.append(reinterpret_cast<const char*>(record + pct), i - pct);
      return true;
    }
    char conv = static_cast<char>(record[i]);
    std::string spec;
    bool well_formed = parse_printf_spec(record + pct + 1, i - pct - 1, spec);
    pos = i + 1;
    if (!well_formed) return corrupt();
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (slot + 16 > N) return corrupt();
    uint32_t len;
    std::memcpy(&len, record + slot, 4);
    if (len > 256) return corrupt();
    uint64_t bits;
    std::memcpy(&bits, record + slot + 8, 8);
    char text[256];
    text[0] = 0;
    switch (conv) {
      case 'a': case 'A': case 'e': case 'E': case 'f': case 'g': case 'G': {
        double v;
        if (len == 4) {
          float f;
          std::memcpy(&f, &bits, 4);
          v = f;
        } else {
          std::memcpy(&v, &bits, 8);
        }
        std::snprintf(text, sizeof text, (spec + conv).c_str(), v);
        break;
      }
      case 'd': case 'i':
        std::snprintf(text, sizeof text, (spec + conv).c_str(), static_cast<int>(static_cast<uint32_t>(bits)));
        break;
      case 'c': case 'o': case 'u': case 'x': case 'X':
        std::snprintf(text, sizeof text, (spec + conv).c_str(), static_cast<unsigned>(static_cast<uint32_t>(bits)));
        break;
      case 'p':
        std::snprintf(text, sizeof text, (spec + "#x").c_str(), static_cast<unsigned>(static_cast<uint32_t>(bits)));
        break;
      case 's': {
        size_t begin = slot + 8, limit = std::min(N, begin + len), end = begin;
        while (end < limit && record[end]) ++end;
        std::string str(reinterpret_cast<const char*>(record + begin), end - begin);
        std::snprintf(text, sizeof text, (spec + "s").c_str(), str.c_str());
        break;
      }
      case 'n':
        std::snprintf(text, sizeof text, "%s", (spec + "n").c_str());
        break;
    }
    out += text;
    slot += 16;
  }
  return true;
}

int read_printf_records(uint64_t ring_begin, uint64_t ring_end, uint64_t from, uint64_t to, gpu::Stream stream,
                        std::vector<std::string>& lines) {
  int count = 0;
  if (ring_end <= ring_begin) return 0;
  // Positions come from the device: keep them on a record boundary inside the ring, so that no
  // copy runs past its end and the walk meets `to`.
  uint64_t records = (ring_end - ring_begin) / kPrintfRecordSize;
  if (records == 0) return 0;
  auto place = [&](uint64_t p) {
    return ring_begin + ((p - ring_begin) / kPrintfRecordSize % records) * kPrintfRecordSize;
  };
  uint64_t pos = place(from);
  // A `to` at the ring's end means "up to the end", not "back at the start".
  to = to == ring_end ? ring_end : place(to);
  for (size_t n = 0; pos != to && n < records; ++n) {
    uint8_t record[kPrintfRecordSize];
    if (gpu::memcpy_dtoh_async(record, pos, sizeof record, stream) != gpu::Success) break;
    gpu::stream_synchronize(stream);
    uint16_t magic, fmt_off;
    std::memcpy(&magic, record, 2);
    std::memcpy(&fmt_off, record + 2, 2);
    if (magic != 0xC811 || fmt_off >= kPrintfRecordSize) break;
    std::string line;
    if (fmt_off == 0) {
      line = "Printf buffer overflow\n";
    } else if (!format_printf_record(record, line)) {
      lines.push_back(line);  // up to and with the corruption notice
      break;
    }
    lines.push_back(line);
    ++count;
    pos += kPrintfRecordSize;
    if (pos >= ring_end && pos != to) pos = ring_begin;
  }
  return count;
}

void GpuKernelRunner::read_assert_info() {
  auto log = jolvo_log();
  gpu::Stream s = nullptr;
  gpu::Error e = gpu::stream_create(&s);
  uint64_t ring = ring_;
  if (e != gpu::Success || !ring) {
    log->error("Failed to get assert info, {}", e != gpu::Success ? static_cast<int>(e) : 52);
    if (e == gpu::Success) gpu::stream_destroy(s);
    return;
  }
  std::vector<std::string> lines;
  uint16_t magic = 0;
  if (gpu::memcpy_dtoh(&magic, ring, 2) == gpu::Success && magic == 0xC811) {
    uint64_t device_ptr = 0;
    gpu::memcpy_from_symbol(&device_ptr, gpu::Symbol::printfBufferPtr, 8);
    uint64_t end = ring + kPrintfRingSize;
    // Rounded down to its record: a corrupt pointer must not shift every read off the records.
    auto in_ring = [ring](uint64_t p) {
      return ring + (p - ring) % kPrintfRingSize / kPrintfRecordSize * kPrintfRecordSize;
    };
    uint64_t write = in_ring(device_ptr);
    read_printf_records(ring, end, write, end, s, lines);  // the older records of a wrapped ring
    read_printf_records(ring, end, in_ring(last_read_), write, s, lines);
    last_read_ = write;
  }
  gpu::stream_destroy(s);
  for (auto& line : lines) log->error("{}", line);
}

int copy_gpu_diag_pools(uint8_t* buffer) {
  auto log = jolvo_log();
  gpu::Stream s = nullptr;
  if (gpu::Error e = gpu::stream_create(&s); e != gpu::Success) {
    log->error("Failed to create diag stream, {}", static_cast<int>(e));
    return -1;
  }
  struct {
    gpu::Symbol symbol;
    size_t offset;
    const char* message;
  } const parts[] = {{gpu::Symbol::raid_pool_used, 0, "Failed to copy RCMD pool used, {}"},
                     {gpu::Symbol::raid_cmd_pool, 8, "Failed to copy RCMD pool, {}"},
                     {gpu::Symbol::pjob_pool, 4210696, "Failed to copy Parity Job pool, {}"}};
  for (auto& p : parts) {
    if (gpu::Error e = gpu::memcpy_from_symbol_async(buffer + p.offset, p.symbol, gpu::symbol_size(p.symbol), 0, s);
        e != gpu::Success) {
      log->error(fmt::runtime(p.message), static_cast<int>(e));
      gpu::stream_destroy(s);
      return -1;
    }
  }
  gpu::stream_synchronize(s);
  gpu::stream_destroy(s);
  return 0;
}

int fetch_event_list(const std::shared_ptr<GPUDevice>& gpu, uint32_t& count, uint64_t*& list) {
  auto log = jolvo_log();
  count = 0;
  list = nullptr;
  if (int rc = gpu->select(); rc != 0) {
    log->error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  gpu::Stream s = nullptr;
  if (gpu::Error e = gpu::stream_create(&s); e != gpu::Success) {
    log->error("{} Failed to create copy stream, {}", "fetch_event_list", gpu::get_error_string(e));
    return kErrIo;
  }
  auto fail = [&](int rc) {
    gpu::stream_synchronize(s);
    gpu::stream_destroy(s);
    return rc;
  };
  uint32_t n = 0;
  if (gpu::Error e = gpu::memcpy_from_symbol_async(&n, gpu::Symbol::cc_event_nr, 4, 0, s); e != gpu::Success) {
    log->error("Unable to zero out cc_event_nr, {}", gpu::get_error_string(e));
    return fail(kErrIo);
  }
  gpu::stream_synchronize(s);  // the count is read below
  if (n == 0) return fail(kErrIo);
  if (n > kMaxCcEvents) {
    log->error("Reported invalid event number: {}", n);
    return fail(kErrIo);
  }
  if (gpu::Error e = gpu::memcpy_from_symbol_async(gpu->event_buffer(), gpu::Symbol::cc_event_list, n * 8ull, 0, s);
      e != gpu::Success) {
    log->error("Unable to zero out cc_event_list, {}", gpu::get_error_string(e));
    return fail(kErrIo);
  }
  if (gpu::Error e = gpu::stream_synchronize(s); e != gpu::Success) {
    log->error("Failed to synchronize stream after fetch event list, {}", gpu::get_error_string(e));
    return fail(kErrIo);
  }
  gpu::stream_destroy(s);
  count = n;
  list = gpu->event_buffer();
  return 0;
}

int clear_event_list(const std::shared_ptr<GPUDevice>& gpu, uint32_t count) {
  auto log = jolvo_log();
  if (count > kMaxCcEvents) {
    log->error("Invalid event number: {}", count);
    return kErrInvalid;
  }
  if (int rc = gpu->select(); rc != 0) {
    log->error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  gpu::Stream s = nullptr;
  if (gpu::Error e = gpu::stream_create(&s); e != gpu::Success) {
    log->error("{} Failed to create copy stream, {}", "clear_event_list", gpu::get_error_string(e));
    return kErrIo;
  }
  auto fail = [&](int rc) {
    gpu::stream_synchronize(s);
    gpu::stream_destroy(s);
    return rc;
  };
  std::memset(gpu->event_buffer(), 0, kMaxCcEvents * 8);
  if (gpu::Error e = gpu::memcpy_to_symbol_async(gpu::Symbol::cc_event_list, gpu->event_buffer(), count * 8ull, 0, s);
      e != gpu::Success) {
    log->error("Unable to zero out cc_event_list, {}", gpu::get_error_string(e));
    return fail(kErrIo);
  }
  uint32_t zero = 0;
  if (gpu::Error e = gpu::memcpy_to_symbol_async(gpu::Symbol::cc_event_nr, &zero, 4, 0, s); e != gpu::Success) {
    log->error("Unable to zero out cc_event_nr, {}", gpu::get_error_string(e));
    return fail(kErrIo);
  }
  if (gpu::Error e = gpu::stream_synchronize(s); e != gpu::Success) {
    log->error("Failed to synchronize stream after fetch event list, {}", gpu::get_error_string(e));
    return fail(kErrIo);
  }
  gpu::stream_destroy(s);
  return 0;
}
