// The simulated GPU: properties from machine.json "gpus", device memory and module variables in
// host buffers at fake device addresses, streams, validated launches, and host threads that
// honour the running kernels' host-visible contract on the IPC page.
#include "port/sim/gpu.h"

#include <array>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <optional>
#include <thread>
#include <tuple>

#include "port/gpu/driver_api.h"
#include "port/gpu/nvml.h"
#include "port/sim/control.h"
#include "port/sim/control_args.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"
#include "port/sim/process.h"

namespace gpu {

// The table follows the order of the Kernel values, since the enum value is the index. These names
// also serve as fault paths: launch_kernel passes one to its fault check and the "fail-launch"
// verb compares against them, so renaming an entry changes which rules match.
const char* kernel_name(Kernel k) {
  static const char* names[] = {"gpu_post_upload_init", "gpu_ipc_init", "gpu_queue_init",
                                "gpu_run_prep",         "gpu_nvme_main", "gpu_k2"};
  int i = static_cast<int>(k);
  return i >= 0 && i < kKernelCount ? names[i] : "?";
}

// The fault checks of the symbol calls evaluate this before the symbol is range-checked, so a
// value outside the table has to yield "?" and not index past the array.
const char* symbol_name(Symbol s) {
  static const char* names[] = {"dma_pool",         "addr_offs",        "nvme_qps",          "kern_paddr_tbls",
                                "gpu_paddr_tbls",   "bar1_paddr_base",  "bar1_gaddr_base",   "bar1_page_nr",
                                "bar1_paddr_tbl",   "bar1_gaddr_pdprp", "bar1_gaddr_pdp2p",  "bar1_counter_pages",
                                "cc_event_nr",      "cc_event_list",    "globalPrintfBuffer", "printfBufferPtr",
                                "printfBufferLength", "raid_pool_used", "raid_cmd_pool",     "pjob_pool"};
  int i = static_cast<int>(s);
  return i >= 0 && i < kSymbolCount ? names[i] : "?";
}

// These sizes are both the host buffers that load() allocates and the bounds symbol_copy enforces.
// They must agree with the indexing elsewhere: nvme_qps holds 2592 entries of 128 bytes, 331776 in
// all, which is 32 drives times 65 queues plus 4 DG slots times 128. The default of 8 fits the
// variables that hold one 64-bit value, such as the three printf ones.
size_t symbol_size(Symbol s) {
  switch (s) {
    case Symbol::dma_pool: return 4264;
    case Symbol::addr_offs: return 4096;
    case Symbol::nvme_qps: return 331776;
    case Symbol::kern_paddr_tbls:
    case Symbol::gpu_paddr_tbls: return 1024;
    case Symbol::cc_event_nr: return 4;
    case Symbol::cc_event_list: return 8192 * 8;
    case Symbol::raid_pool_used: return 4;
    case Symbol::raid_cmd_pool: return 4210688;
    case Symbol::pjob_pool: return 136314904;
    default: return 8;
  }
}

}  // namespace gpu

namespace sim {
namespace {

using namespace ::gpu;
using Clock = std::chrono::steady_clock;

// Fake device address ranges: nothing the host owns lives there, so a host address used as a
// device address (or the reverse) is caught.
constexpr uint64_t kRegisteredOffset = 0x1000'0000'0000'0000ull;  // registered host memory
// next_alloc_ starts here and only grows, so an address that was freed is not handed out again and
// a stale one stays unknown.
constexpr uint64_t kAllocBase = 0x2000'0000'0000'0000ull;         // device allocations
// Each symbol gets its own 4 GiB step from this base, by its index. Index 2 therefore sits at
// 0x3000'0002'0000'0000, and even the largest symbol, about 136 MB, ends far before the next one
// begins.
constexpr uint64_t kSymbolBase = 0x3000'0000'0000'0000ull;        // module variables

// IPC page offsets the emulated kernels use.
constexpr const char* kNoIpcPage = "no kernel run has set up an IPC page yet: nothing on the GPU would see it";
// Several areas follow each other without a gap, which is a quick check when one is changed: 32
// state words of 4 bytes from 2328 end at 2456, 32 positions of 8 bytes end at 2712, and 32 list
// bytes end at 2744. The primary heartbeats, 4 blocks of 12 words from 2768, end at 2960 where the
// secondary ones start.
constexpr size_t kPendingWork = 0, kDgCurrent = 8, kDgSize = 288, kVerRequested = 2312, kVerLaunched = 2320, kPdState = 2328,
                 kRebuildPos = 2456, kRebuildList = 2712, kProgressDone = 2744, kProgressTotal = 2752, kProgressDg = 2760,
                 kCcPending = 2762, kRebuildNr = 2764, kHbPrimary = 2768, kHbSecondary = 2960,
                 kPdDmaErrors = 3448, kAsserted = 3576;

// The host writes the page while the kernels run: every access of theirs is atomic.
template <class T>
std::atomic_ref<T> at(uint8_t* page, size_t offset) {
  // An atomic_ref needs its object aligned, so `offset` has to suit T within an aligned page.
  // Loads and stores made without an order argument are sequentially consistent, and the ordering
  // of the progress report relies on that.
  return std::atomic_ref<T>(*reinterpret_cast<T*>(page + offset));
}

// A DG slot of the IPC page, decoded the way the kernels read it: the member count (0: the slot
// serves nothing), the check's policy, the rebuild speed, the sizes and the members' numbers and
// states. Decoded here from the bytes, not through the server's structures.
struct DgSlot {
  uint16_t mode = 0, state = 0;
  uint8_t member_count = 0, cc_policy = 0, rebuild_speed = 0;
  uint64_t block_num = 0, sync_pos = 0;
  struct Member {
    uint8_t drive_number = 0, state = 0;
  } members[32];

  // Slot s starts at 8 + 288 * s, so slot 2 is at 584. The fields are loaded one at a time into a
  // local copy, and callers decide on that copy instead of going back to the page, where the host
  // may have changed a value in between.
  static DgSlot read(uint8_t* page, int slot) {
    const size_t d = kDgCurrent + slot * kDgSize;
    DgSlot s;
    s.mode = at<uint16_t>(page, d + 0).load();
    s.state = at<uint16_t>(page, d + 2).load();
    // The byte comes from the host and may hold up to 255. Clamping it keeps the loop below inside
    // members[32] and inside the slot, whose 32-byte head and 32 entries of 8 bytes make up
    // exactly 288.
    s.member_count = std::min<uint8_t>(at<uint8_t>(page, d + 4).load(), 32);
    s.cc_policy = at<uint8_t>(page, d + 5).load();
    s.rebuild_speed = at<uint8_t>(page, d + 8).load();
    s.block_num = at<uint64_t>(page, d + 16).load();
    s.sync_pos = at<uint64_t>(page, d + 24).load();
    // Entries are 8 bytes apart with the drive number in the first byte and the state in the
    // second, so member 3 is read from d + 56 and d + 57. Entries past member_count keep their
    // zeros.
    for (int m = 0; m < s.member_count; ++m)
      s.members[m] = {at<uint8_t>(page, d + 32 + 8 * m).load(), at<uint8_t>(page, d + 32 + 8 * m + 1).load()};
    return s;
  }
};

// Zero-filled host memory standing in for device memory. There is no destructor: a copy or a move
// merely duplicates the pointer, and whoever holds the last one must call release(). Adding a
// destructor would free the memory as soon as the local Region in load() or alloc() went out of
// scope.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool mapped = false;
  static Buffer make(size_t size) {
    Buffer b;
    b.size = size;
    // From 1 MiB up the memory is mapped without reserving swap, so a pool such as the 136 MB
    // pjob_pool costs real memory only for the pages that are touched. Anonymous mappings start as
    // zeros, as calloc's memory does below.
    if (size >= (1u << 20)) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      b.data = static_cast<uint8_t*>(p);
      b.mapped = true;
    } else {
      // Asking for at least one byte makes a null result mean failure and nothing else, because
      // calloc(0) may return null by itself.
      b.data = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
      if (!b.data) throw std::bad_alloc();
    }
    return b;
  }
  // Clearing `data` makes a second call on the same object harmless. Another copy of the Buffer
  // would still hold the old pointer. The size has to stay as it was made, because munmap needs
  // it.
  void release() {
    if (!data) return;
    if (mapped) ::munmap(data, size);
    else std::free(data);
    data = nullptr;
  }
};

// The kind decides who may free a region: release_alloc demands an exact match, so memory from
// drv_mem_alloc cannot go through free(), nor the reverse, and symbols and registered host memory
// cannot go through either.
enum class RegionKind { symbol, alloc, drv_alloc, registered };

// `host` is what copies and kernels use. For registered memory `owned` stays empty, so releasing
// such a region leaves the caller's memory alone.
struct Region {
  uint8_t* host = nullptr;
  size_t size = 0;
  RegionKind kind = RegionKind::alloc;
  Buffer owned;  // alloc kinds own their buffer
};

// Filled once by load() and not changed afterwards, which is why props() can hand out pointers
// that are read without mutex_. The values here stand for a member whose key load() does not find,
// mostly repeated there as the defaults of the lookups.
struct GpuProps {
  std::string name, uuid_text;
  uint8_t uuid[16] = {};
  int domain = 0, bus = 0, device = 0;
  int sm_count = 0, major = 0, minor = 0;
  uint64_t memory = 0;
  int shared_per_block = 49152, shared_optin = 166912;
  int driver_version = 12040;
  size_t stack_limit = 1024;
  bool nvml = true, p2p_tokens = true;
  unsigned sm_clock = 1410;
};

// One launched kernel that has a thread. The list it was put in and the thread's own closure share
// its ownership. A std::thread destroyed while joinable ends the process, so a grid must be joined
// before it is dropped from the lists.
struct Grid {
  Kernel kernel;
  int blocks = 0;
  std::thread thread;
  // Set as the thread's last act, after it has let go of mutex_. That lets prune_finished_grids
  // join a done grid while holding mutex_ without a deadlock.
  std::atomic<bool> done{false};
  // Several host threads may synchronize on one grid (stream, device, teardown): one joins.
  std::mutex join_mutex;
  // A second caller waits on join_mutex until the first join is over, then finds the thread no
  // longer joinable and returns. The comparison of thread ids keeps a grid from joining itself,
  // should it get here through a callback.
  void join() {
    std::lock_guard lock(join_mutex);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

}  // namespace
}  // namespace sim

// The object a Stream handle points to. stream_create makes it, and stream_destroy or the module's
// destructor deletes it. Numbers start at 1, so a launch recorded with stream 0 used the null
// stream.
struct gpu::StreamObject {
  int number = 0;
  std::vector<std::shared_ptr<sim::Grid>> work;
};

namespace sim {
namespace {

// Each host thread has its own last error, which get_last_error returns and resets. Success
// returns do not clear it, so an old failure stays visible until it is read.
thread_local Error t_last_error = Success;
// The device chosen by set_device for this thread alone. It picks the properties used for the
// stack limit, the shared memory room and the P2P tokens; memory and streams are kept in one set
// for all devices.
thread_local int t_device = 0;

// Returns its argument so that a failing call can record and return the error in a single
// statement. The driver API and management library calls report through their return value and do
// not use this themselves.
Error fail(Error e) {
  t_last_error = e;
  return e;
}

// Turns an injected error number into the caller's own enum. Numbers from 1 to `max` pass through
// and the others become `unknown`: with a max of 999, 2 stays 2, while 0 and 5000 turn into
// `unknown`. An injected fault thus cannot come out as success.
template <class E>
std::optional<E> injected_as(const char* fn, std::string_view path, E unknown, int max) {
  auto e = sim::injected(fn, path);
  if (!e) return std::nullopt;
  int v = static_cast<int>(*e);
  return v > 0 && v <= max ? static_cast<E>(v) : unknown;
}

// Returns from the enclosing function, so it belongs at the top, before a lock is taken or state
// is changed: an injected failure then leaves the device as it was. `fn` has to be a string
// literal, because it is joined to "gpu::" at compile time to form the name that fault rules
// match.
#define GPU_FAULT(fn, path)                                                                    \
  if (auto f = ::sim::injected_as<::gpu::Error>("gpu::" fn, path, ::gpu::ErrorUnknown, ::gpu::ErrorUnknown)) \
  return ::sim::fail(*f)

// Holds the whole simulated device. Most methods expect the caller to hold mutex_, and the API
// functions at the end of the file take it for them. launch, script, fail_pd, counters and the
// other scripting methods lock it themselves and must be called without it, since the mutex is not
// recursive. Device addresses are resolved through regions_, kernels run as threads on the IPC
// page, and scripted events wait in queues until the primary grid's next tick.
class GpuModule : public Module {
 public:
  const char* name() const override { return "gpu"; }

  // Builds the device list, then gives each module variable a zeroed buffer and a fake address.
  // Later code reads devices_ and symbols_ without the lock on the strength of both being fixed
  // from here on.
  void load(Machine& machine, const json& state) override {
    machine_ = &machine;
    for (auto& g : state.value("gpus", json::array())) {
      GpuProps p;
      p.name = g.value("name", "SimGPU");
      p.uuid_text = g.value("uuid", "GPU-00000000-0000-0000-0000-000000000000");
      std::string hex;
      // Skips the four characters of the "GPU-" prefix and drops the dashes. The std::min matters
      // for a text shorter than four characters, where substr would otherwise throw.
      for (char c : p.uuid_text.substr(std::min<size_t>(4, p.uuid_text.size())))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
      // Two hex digits make one byte, so "GPU-1a2b..." starts with 0x1a and 0x2b. A text with
      // fewer than 32 digits leaves the remaining bytes zero, and extra digits are ignored.
      for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        p.uuid[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      unsigned dom = 0, bus = 0, dev = 0, fn = 0;
      // The parts are hexadecimal: "0000:3b:00.0" gives bus 59. The function number is parsed but
      // not kept, and parts that cannot be read stay 0.
      std::sscanf(g.value("pci_bus_id", "0000:00:00.0").c_str(), "%x:%x:%x.%x", &dom, &bus, &dev, &fn);
      p.domain = static_cast<int>(dom), p.bus = static_cast<int>(bus), p.device = static_cast<int>(dev);
      p.sm_count = g.value("sm_count", 40);
      p.major = g.value("cc_major", 8);
      p.minor = g.value("cc_minor", 0);
      p.memory = g.value("memory_bytes", uint64_t{40} << 30);
      p.shared_per_block = g.value("shared_mem_per_block", 49152);
      p.shared_optin = g.value("shared_mem_per_block_optin", 166912);
      p.driver_version = g.value("driver_version", 12040);
      p.stack_limit = g.value("stack_limit", size_t{1024});
      p.nvml = g.value("nvml", true);
      p.p2p_tokens = g.value("p2p_tokens", true);
      p.sm_clock = g.value("sm_clock_mhz", 1410u);
      devices_.push_back(p);
    }
    // The default is 67108864 blocks per second, the rate of a task at normal rebuild speed;
    // progress() scales it for each slot.
    speed_ = state.value("gpu_sim", json::object()).value("blocks_per_second", uint64_t{1} << 26);
    for (int i = 0; i < kSymbolCount; ++i) {
      Region r;
      r.owned = Buffer::make(symbol_size(static_cast<Symbol>(i)));
      r.host = r.owned.data;
      r.size = r.owned.size;
      r.kind = RegionKind::symbol;
      symbols_[i] = kSymbolBase + (static_cast<uint64_t>(i) << 32);
      // The buffer's pointer is copied into the map here, and the local Region then disappears
      // without freeing anything. Map entries do not move when others are added, so a Region
      // pointer stays valid until its own entry is erased.
      regions_[symbols_[i]] = std::move(r);
    }
    for (int k = 0; k < kKernelCount; ++k) max_dynamic_[k] = 49152;
  }

  // The order matters: raise stopping_, wake the waiting threads, join them, and only then delete
  // the streams and free the buffers that the threads were still using.
  ~GpuModule() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    tick_cv_.notify_all();
    std::vector<std::shared_ptr<Grid>> all;
    {
      std::lock_guard lock(mutex_);
      for (auto* s : streams_) all.insert(all.end(), s->work.begin(), s->work.end());
      all.insert(all.end(), orphans_.begin(), orphans_.end());
    }
    // Done without mutex_, because a grid must take the mutex again to wake from its wait, see
    // stopping_ and leave its loop.
    for (auto& g : all) g->join();
    for (auto* s : streams_) delete s;
    for (auto& [addr, r] : regions_) r.owned.release();
  }

  // ---- device selection and properties ----
  const GpuProps* props(int ordinal) {
    // Null for an ordinal outside the list, which callers turn into their own error. With no
    // devices at all, even ordinal 0 gives null.
    return ordinal >= 0 && ordinal < static_cast<int>(devices_.size()) ? &devices_[ordinal] : nullptr;
  }

  Error set_device(int ordinal) {
    GPU_FAULT("set_device", {});
    if (!props(ordinal)) return fail(ErrorInvalidDevice);
    t_device = ordinal;
    return Success;
  }

  // ---- memory ----
  // The region holding [address, address + size), under mutex_.
  Region* find_region(uint64_t address, size_t size) {
    // upper_bound finds the first region that starts after the address, so the one before it is
    // the only candidate. This works because regions do not overlap.
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return nullptr;
    --it;
    uint64_t off = address - it->first;
    // Compares with the room that is left instead of adding offset and size, which could wrap. In
    // a region of 4096 bytes, offset 4000 leaves 96, so a size of 100 is refused. A size of 0
    // exactly at the end is accepted.
    if (off > it->second.size || size > it->second.size - off) return nullptr;
    return &it->second;
  }

  // Gives the host pointer behind a device address, or null with a line on stderr when the range
  // is not wholly inside one region. Code that merely wants to know whether an address is valid
  // calls find_region, which stays silent.
  uint8_t* resolve(uint64_t address, size_t size) {
    Region* r = find_region(address, size);
    if (!r) {
      std::fprintf(stderr, "simulated GPU: unknown device address %#llx (+%zu)\n",
                   static_cast<unsigned long long>(address), size);
      return nullptr;
    }
    // find_region returns the region without its start address, so the map is searched again for
    // the key that the offset is counted from.
    auto it = regions_.upper_bound(address);
    --it;
    return r->host + (address - it->first);
  }

  // Hands out a fake address backed by a zeroed host buffer. `kind` is remembered so that only the
  // matching free call accepts the address later.
  Error alloc(DevPtr* out, size_t size, RegionKind kind) {
    if (!out || size == 0) return fail(ErrorInvalidValue);
    Region r;
    try {
      r.owned = Buffer::make(size);
    } catch (const std::bad_alloc&) {
      return fail(ErrorMemoryAllocation);
    }
    r.host = r.owned.data;
    r.size = size;
    r.kind = kind;
    uint64_t addr = next_alloc_;
    // Rounds up to 64 KiB, then the next line adds 64 KiB more. An allocation of 100000 bytes
    // takes 0x20000 plus 0x10000, so the next one starts 0x30000 higher, and each address is a
    // multiple of 64 KiB.
    next_alloc_ += (size + 0xFFFF) & ~uint64_t{0xFFFF};
    next_alloc_ += 0x10000;  // a gap, so a run past the end is unknown
    regions_[addr] = std::move(r);
    *out = addr;
    return Success;
  }

  // Accepts only the exact start address of an allocation; a pointer into its middle is not a key
  // of the map and is refused.
  Error release_alloc(DevPtr address, RegionKind kind) {
    auto it = regions_.find(address);
    if (it == regions_.end() || it->second.kind != kind) return fail(ErrorInvalidDevicePointer);
    // Must come before the erase: the entry holds the pointer to the buffer, and erasing it frees
    // nothing.
    it->second.owned.release();
    regions_.erase(it);
    return Success;
  }

  Error copy_to_device(DevPtr dst, const void* src, size_t count) {
    // An empty copy succeeds before the pointers or the address are looked at, so null arguments
    // are fine with a count of 0.
    if (count == 0) return Success;
    uint8_t* p = resolve(dst, count);
    if (!p || !src) return fail(ErrorInvalidValue);
    // Recognises an upload of the queue pair table by where the copy starts. From then on
    // check_queue_pairs really checks; before that it reports nothing, so a host that does not use
    // the table can still launch.
    if (uint64_t qps = symbols_[static_cast<int>(Symbol::nvme_qps)]; dst >= qps && dst - qps < symbol_size(Symbol::nvme_qps))
      qps_uploaded_ = true;
    // memmove and not memcpy, because the device address may stand for registered host memory that
    // overlaps the source.
    std::memmove(p, src, count);
    return Success;
  }

  Error copy_from_device(void* dst, DevPtr src, size_t count) {
    if (count == 0) return Success;
    uint8_t* p = resolve(src, count);
    if (!p || !dst) return fail(ErrorInvalidValue);
    std::memmove(dst, p, count);
    return Success;
  }

  // The direction follows from `src`: when it is set the symbol is written, otherwise it is read
  // into `dst`. If both are null and the count is not 0, the read path refuses the null `dst`, so
  // a write from a null source fails and does not turn into a read.
  Error symbol_copy(Symbol s, size_t offset, size_t count, const void* src, void* dst) {
    int i = static_cast<int>(s);
    if (i < 0 || i >= kSymbolCount) return fail(ErrorInvalidSymbol);
    // Tested in two parts so that the sum cannot overflow. dma_pool has 4264 bytes: at offset 4200
    // there are 64 left, and a count of 100 is refused.
    if (offset > symbol_size(s) || count > symbol_size(s) - offset) return fail(ErrorInvalidValue);
    return src ? copy_to_device(symbols_[i] + offset, src, count) : copy_from_device(dst, symbols_[i] + offset, count);
  }

  // ---- host registration ----
  Error host_register(void* host, size_t size, unsigned flags) {
    if (!host || size == 0 || (flags & ~7u)) return fail(ErrorInvalidValue);
    uint64_t h = reinterpret_cast<uintptr_t>(host);
    // Since registered ranges do not overlap, checking the neighbour on each side is enough. With
    // 0x1000 to 0x3000 registered, a range starting at 0x2000 is refused by the first test, one
    // starting at 0x3000 just touches and is accepted, and one from below that reaches past 0x1000
    // is refused by the second.
    auto it = registered_.upper_bound(h);
    if (it != registered_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.size > h) return fail(ErrorHostMemoryAlreadyRegistered);
    }
    if (it != registered_.end() && it->first < h + size) return fail(ErrorHostMemoryAlreadyRegistered);
    registered_[h] = {size, flags};
    Region r;
    r.host = static_cast<uint8_t*>(host);
    r.size = size;
    r.kind = RegionKind::registered;
    // The device address is the host address plus a fixed offset, and the region points at the
    // caller's memory itself, so what a kernel writes is visible to the host at once.
    // host_unregister must compute the same sum to remove the entry.
    regions_[h + kRegisteredOffset] = std::move(r);
    return Success;
  }

  // Works for a pointer anywhere inside a registered range and keeps its offset. Two things must
  // have happened first: set_device_flags with DeviceMapHost, without which the call is not
  // supported, and a registration with HostRegisterMapped.
  Error host_get_device_pointer(DevPtr* out, void* host, unsigned flags) {
    if (!out || flags != 0) return fail(ErrorInvalidValue);
    if (!map_host_) return fail(ErrorNotSupported);
    uint64_t h = reinterpret_cast<uintptr_t>(host);
    auto it = registered_.upper_bound(h);
    if (it == registered_.begin()) return fail(ErrorInvalidValue);
    --it;
    if (h >= it->first + it->second.size || !(it->second.flags & HostRegisterMapped)) return fail(ErrorInvalidValue);
    *out = h + kRegisteredOffset;
    return Success;
  }

  // Takes the start of a registration, not a pointer inside it. If the range held the IPC page,
  // ipc_ keeps its old value; users of the page find out by looking up ipc_address_, which is
  // unknown from here on.
  Error host_unregister(void* host) {
    uint64_t h = reinterpret_cast<uintptr_t>(host);
    auto it = registered_.find(h);
    if (it == registered_.end()) return fail(ErrorHostMemoryNotRegistered);
    registered_.erase(it);
    regions_.erase(h + kRegisteredOffset);
    return Success;
  }

  // ---- streams and launches ----
  bool known_stream(Stream s) { return !s || streams_.count(s); }

  // True for an empty list, so a stream that never got work counts as finished.
  static bool grids_done(const std::vector<std::shared_ptr<Grid>>& work) {
    return std::all_of(work.begin(), work.end(), [](auto& g) { return g->done.load(); });
  }

  // Joins the work of a stream; mutex_ must not be held (kernels do not take it while they
  // wait for a version change).
  void join(std::vector<std::shared_ptr<Grid>> work) {
    for (auto& g : work) g->join();
  }

  // Validates as a device would, then acts by kernel: gpu_ipc_init adopts a page, gpu_queue_init
  // checks the queue pairs, gpu_nvme_main and gpu_k2 each start a thread, and the others are
  // merely recorded. Launches that fail are not recorded. It takes mutex_ itself, so the caller
  // must not hold it.
  Error launch(Kernel k, Dim3 grid, Dim3 block, size_t shared, Stream stream, const KernelArgs& args) {
    std::unique_lock lock(mutex_);
    if (!known_stream(stream)) return fail(ErrorInvalidResourceHandle);
    int ki = static_cast<int>(k);
    if (ki < 0 || ki >= kKernelCount) return fail(ErrorInvalidValue);
    uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z, threads = uint64_t{block.x} * block.y * block.z;
    if (blocks == 0 || threads == 0 || threads > 1024 || grid.x > 0x7FFFFFFFu) return fail(ErrorInvalidConfiguration);
    // The limit is the one func_set_attribute last stored for this kernel, or 49152 bytes when it
    // was not called.
    if (shared > static_cast<size_t>(max_dynamic_[ki])) return fail(ErrorInvalidValue);
    gpusim::Launch record{k, grid, block, shared, stream ? stream->number : 0, args};
    switch (k) {
      case Kernel::gpu_ipc_init: {
        // a0 is a device address here, and the full 4096 bytes must lie in one known region,
        // because the kernels reach offsets up to 3576 and beyond without checking again.
        uint8_t* page = resolve(args.a0, 4096);
        if (!page) {
          std::fprintf(stderr, "simulated GPU: gpu_ipc_init got an unknown IPC page address\n");
          return fail(ErrorIllegalAddress);
        }
        // Another page is another host: what it saw of the drives is not this one's.
        if (page != ipc_) last_membership_.fill({});
        ipc_ = page;
        ipc_address_ = args.a0;
        // Noted already at set-up, so that fail_pd knows each drive's DG even when it is called
        // before the primary grid has ticked.
        note_memberships(page);
        // A run starts every task afresh from what the host put in the descriptors.
        for (auto& p : slot_progress_) p = {};
        // With report_slot_ at -1 the rotation in progress() starts at slot 0, and clearing
        // finished_slot_ lets a new run pick its own first finisher.
        report_slot_ = finished_slot_ = -1;
        record_launch(record);
        hold_init_kernel(k, stream);
        return Success;
      }
      case Kernel::gpu_queue_init: {
        // For this kernel a0 is a number of queues, not an address. An empty result means that no
        // fault was found.
        if (std::string bad = check_queue_pairs(args.a0); !bad.empty()) {
          std::fprintf(stderr, "simulated GPU: gpu_queue_init: %s\n", bad.c_str());
          sim::journal("gpu").add("queue set-up fault: " + bad);
          return fail(ErrorIllegalAddress);
        }
        record_launch(record);
        hold_init_kernel(k, stream);
        return Success;
      }
      case Kernel::gpu_nvme_main:
      case Kernel::gpu_k2: {
        // The host may have unregistered the page since gpu_ipc_init, so the remembered pointer
        // counts only while its device address still resolves.
        if (!ipc_ || !find_region(ipc_address_, 4096)) {
          std::fprintf(stderr, "simulated GPU: %s launched without a valid IPC page\n", kernel_name(k));
          return fail(ErrorIllegalAddress);
        }
        prune_finished_grids();
        auto g = std::make_shared<Grid>();
        g->kernel = k;
        g->blocks = static_cast<int>(blocks);
        // The thread keeps the page it was launched with. A later gpu_ipc_init on another page
        // changes ipc_ but does not redirect grids that already run.
        uint8_t* page = ipc_;
        g->thread = std::thread([this, g, page] { run_grid(*g, page); });
        if (stream) stream->work.push_back(g);
        else orphans_.push_back(g);
        // run_grid cannot get past its first lock until this function returns, so the count is
        // raised before the new grid can lower it.
        if (k == Kernel::gpu_nvme_main) ++running_primary_;
        record_launch(record);
        return Success;
      }
      default:
        record_launch(record);
        hold_init_kernel(k, stream);
        return Success;  // the init kernels only prepare device state the host never reads
    }
  }

  // A device stalled in its set-up: while init kernels are held, each one launched is work of
  // its stream until they are let go. Under mutex_.
  void hold_init_kernel(Kernel k, Stream stream) {
    // Normally an init kernel is complete as soon as it is launched and leaves no work on its
    // stream, so a query reports the stream as ready.
    if (!init_held_) return;
    auto g = std::make_shared<Grid>();
    g->kernel = k;
    // Sleeps on the same condition variable as the ticks until hold_init_kernels(false) or the
    // destructor wakes it; without the test of stopping_, the destructor would wait for this
    // thread for ever. The closure holds the grid, so it lives as long as its thread.
    g->thread = std::thread([this, g] {
      {
        std::unique_lock lock(mutex_);
        tick_cv_.wait(lock, [this] { return !init_held_ || stopping_; });
      }
      g->done = true;
    });
    if (stream) stream->work.push_back(g);
    else orphans_.push_back(g);
  }

  // Keeps the latest 256 launches: the 257th pushes out the oldest. The "launches" number in the
  // status is therefore capped as well.
  void record_launch(const gpusim::Launch& record) {
    if (launches_.size() >= kLaunchRecords) launches_.erase(launches_.begin());
    launches_.push_back(record);
  }

  // Grids that returned are joined and forgotten, so relaunches do not pile them up. Under
  // mutex_: a grid is marked done only once it no longer needs the mutex.
  void prune_finished_grids() {
    auto prune = [](std::vector<std::shared_ptr<Grid>>& work) {
      std::erase_if(work, [](const std::shared_ptr<Grid>& g) {
        if (!g->done) return false;
        g->join();
        return true;
      });
    };
    prune(orphans_);
    for (auto* s : streams_) prune(s->work);
  }

  // The queue pairs the running DGs and their live members use, as the host uploaded them: a
  // device would fault on any that is not set up. Empty when all are; checked only once the host
  // has uploaded the table at all.
  std::string check_queue_pairs(uint64_t queue_count) {
    // Nothing can be judged without an uploaded table and a live IPC page, and that counts as no
    // fault.
    if (!qps_uploaded_ || !ipc_ || !find_region(ipc_address_, 4096)) return {};
    const uint8_t* qps = regions_[symbols_[static_cast<int>(Symbol::nvme_qps)]].host;
    // An entry is 128 bytes. It passes when the number at byte 96 is the expected queue, byte 99
    // is 1, and the four addresses at bytes 8, 40, 64 and 80 each resolve to a region large
    // enough. memcpy is used because the table is raw bytes.
    auto entry_ok = [&](size_t index, uint16_t qid, size_t sq_bytes, size_t cq_bytes) {
      const uint8_t* e = qps + 128 * index;
      uint16_t q;
      uint64_t sq_db, cq_db, sq, cq;
      std::memcpy(&q, e + 96, 2);
      std::memcpy(&sq_db, e + 8, 8);
      std::memcpy(&cq_db, e + 40, 8);
      std::memcpy(&sq, e + 64, 8);
      std::memcpy(&cq, e + 80, 8);
      return q == qid && e[99] == 1 && find_region(sq, sq_bytes) && find_region(cq, cq_bytes) &&
             find_region(sq_db, 4) && find_region(cq_db, 4);
    };
    // The DG entries follow the 2080 drive entries, 128 for each slot with queue 1 first: slot 1,
    // queue 3 is entry 2080 + 128 + 2 = 2210.
    for (int s = 0; s < 4; ++s) {
      const DgSlot d = DgSlot::read(ipc_, s);
      if (d.member_count == 0) continue;
      for (uint16_t q = 1; q <= 128; ++q)
        if (!entry_ok(2080 + s * 128 + q - 1, q, 65536, 16384))
          return "DG slot " + std::to_string(s) + " queue " + std::to_string(q) + " is not set up";
      for (int m = 0; m < d.member_count; ++m) {
        int number = d.members[m].drive_number, state = d.members[m].state;
        // Failed or missing members have no queues to check. A number of 32 or more would index
        // into the DG entries, so it is passed over.
        if (number >= 32 || (state != 1 /*online*/ && state != 5 /*rebuild*/)) continue;
        // Drives have 65 entries each, so drive 3, queue 2 is entry 3 * 65 + 1 = 196. The cap of
        // 65 keeps a larger queue_count from running into the next drive's entries.
        for (uint16_t q = 1; q <= std::min<uint64_t>(queue_count, 65); ++q)
          if (!entry_ok(static_cast<size_t>(number) * 65 + q - 1, q, 32768, 8192))
            return "drive " + std::to_string(number) + " (DG slot " + std::to_string(s) + ") queue " +
                   std::to_string(q) + " is not set up";
      }
    }
    return {};
  }

  // Work the device was given: a running primary grid takes it at its next tick; an idle device
  // raises the pending-work word, as the data path does, and the driver signals it. Under
  // mutex_; false when no kernel has ever run on an IPC page that still exists (nothing would
  // see the work). The signal is sent by the caller once mutex_ is released.
  bool note_work(std::function<void()>& signal) {
    // A running primary grid runs the scripted actions at each tick, so no signal is needed and
    // `signal` stays empty.
    if (running_primary_ > 0) return true;
    if (!ipc_ || !find_region(ipc_address_, 4096)) return false;
    at<uint64_t>(ipc_, kPendingWork).store(1);
    // Tells the next serve() to take the word down again, so one that this code did not raise is
    // left alone.
    pending_raised_ = true;
    ++pending_signals_;
    sim::journal("gpu").add("pending work");
    // Without a test's own signal the driver raises its adaptive-check event, as on the target.
    signal = pending_signal_ ? pending_signal_ : [] {
      try {
        Machine::get().module<KernelDriver>().raise_event(KernelDriver::kAdaptiveCheck, "");
      } catch (const MachineRetired&) {
        // A grid that ends while its machine goes: no driver is left to tell.
      }
    };
    return true;
  }

  // Queues scripted work (`queue` runs under mutex_) and makes sure a run will take it up.
  bool script(const std::function<void()>& queue) {
    // The signal is called after the lock is released, because its receiver may launch a kernel
    // and launch() takes mutex_. When no page exists nothing is queued, so refused work does not
    // surface in a later run.
    std::function<void()> signal;
    bool ok;
    {
      std::lock_guard lock(mutex_);
      ok = note_work(signal);
      if (ok) queue();
    }
    if (signal) signal();
    return ok;
  }

  // One host thread stands for a whole persistent grid.
  void run_grid(Grid& g, uint8_t* page) {
    // Each tick compares the version words, clears the heartbeats and, in the primary grid, does
    // the device's work. mutex_ is held throughout except during the wait at the bottom, and that
    // wait is when API calls get their turn.
    bool primary = g.kernel == Kernel::gpu_nvme_main;
    auto last = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // An asserted device stays in the loop but does nothing: no heartbeat, no progress, not even
      // an answer to a version change. It leaves that state through clear_assert() or the
      // destructor.
      bool asserted = asserted_;
      if (!asserted) {
        uint64_t req = at<uint64_t>(page, kVerRequested).load(), got = at<uint64_t>(page, kVerLaunched).load();
        // The host asks a run to end by making the requested version differ from the launched one,
        // for example 6 against 5. keep_running(true) makes the grids ignore that.
        if (req != got && !ignore_end_) break;
        // Heartbeat words are laid out by block, then warp. Primary block 2, warp 5 is word 2 * 12
        // + 5 = 29, at 2768 + 116 = 2884. The block count is capped at the 4 or 3 rows the page
        // has room for, and a hung warp's word is simply not cleared.
        int warps = primary ? 12 : 32;
        size_t base = primary ? kHbPrimary : kHbSecondary;
        for (int b = 0; b < std::min(g.blocks, primary ? 4 : 3); ++b)
          for (int w = 0; w < warps; ++w)
            if (!hung_.count({primary ? 1 : 2, b, w})) at<int32_t>(page, base + 4 * (b * warps + w)).store(0);
        if (primary) {
          // Progress follows the measured time, not the nominal tick, so a thread that wakes late
          // still advances its tasks at the configured rate.
          auto now = Clock::now();
          double dt = std::chrono::duration<double>(now - last).count();
          last = now;
          serve(page, dt);
          // The hook runs with mutex_ held, so it must not call functions that lock it, such as
          // report_progress or set_tick_ms.
          if (tick_hook_) tick_hook_();
        }
      }
      // Releases the mutex while it waits. Besides the timeout, the destructor, keep_running and
      // hold_init_kernels wake it early, and the loop simply runs one more round.
      tick_cv_.wait_for(lock, std::chrono::milliseconds(tick_ms_));
    }
    std::function<void()> signal;
    if (primary) {
      // Has to come before note_work, which does nothing while a primary grid is counted as
      // running.
      --running_primary_;
      // Work scripted after the last tick must not be lost with the run.
      if (!stopping_ && !actions_.empty()) note_work(signal);
    }
    // Unlocking first lets the signal launch a new run. `done` is set last, so the pruning in that
    // launch does not yet see this grid as finished and leaves it alone.
    lock.unlock();
    if (signal) signal();
    g.done = true;
  }

  // The DG a drive serves in: its slot, and what tells that DG from a later one there.
  struct Membership {
    // The slot alone is not enough, because the host can put a new DG in the same slot. The mode
    // and the block count are compared as well to notice that.
    int slot = -1;  // -1: none
    uint16_t mode = 0;
    uint64_t block_num = 0;
    bool operator==(const Membership&) const = default;
  };
  // Slots are searched in order and the first that lists the drive wins. The result has slot -1
  // when no active slot does; empty slots have no members to look at.
  static Membership membership(uint8_t* page, int pd) {
    for (int s = 0; s < 4; ++s) {
      const DgSlot d = DgSlot::read(page, s);
      for (int m = 0; m < d.member_count; ++m)
        if (d.members[m].drive_number == pd) return {s, d.mode, d.block_num};
    }
    return {};
  }
  // Under mutex_: every member of an active slot now; a drive's entry stays when its DG goes.
  void note_memberships(uint8_t* page) {
    for (int s = 0; s < 4; ++s) {
      const DgSlot d = DgSlot::read(page, s);
      for (int m = 0; m < d.member_count; ++m)
        if (d.members[m].drive_number < last_membership_.size())
          last_membership_[d.members[m].drive_number] = {s, d.mode, d.block_num};
    }
  }

  // The primary grid's host-visible work, under mutex_.
  void serve(uint8_t* page, double dt) {
    // The order of the steps counts: memberships are refreshed before scripted failures use them,
    // check events are copied before the report is written, and the flag that announces them is
    // raised last.
    note_memberships(page);
    while (!actions_.empty()) {
      // Runs before it is removed from the queue, and with mutex_ held, so an action must not call
      // script(), which would lock again.
      actions_.front()(page);
      actions_.pop_front();
    }
    // Consistency-check events go to the DG whose check they belong to, one batch at a time; a
    // batch for a DG that runs no check waits without holding up the others.
    bool deliver = false;
    // A flag still at 1 means the host has not taken the last batch, so list, count and cc_slot_
    // are left as they are. At 0 the slot is forgotten and a new batch may be chosen.
    if (at<uint16_t>(page, kCcPending).load() == 0) {
      cc_slot_ = -1;
      for (auto it = cc_batches_.begin(); it != cc_batches_.end(); ++it) {
        const DgSlot d = DgSlot::read(page, it->dg);
        if (d.member_count == 0 || d.cc_policy == 0) continue;
        // cc_event_list has room for 8192 events of 8 bytes; a longer batch is cut to its first
        // 8192.
        size_t n = std::min<size_t>(it->events.size(), 8192);
        std::memcpy(regions_[symbols_[static_cast<int>(Symbol::cc_event_list)]].host, it->events.data(), n * 8);
        uint32_t count = static_cast<uint32_t>(n);
        std::memcpy(regions_[symbols_[static_cast<int>(Symbol::cc_event_nr)]].host, &count, 4);
        cc_slot_ = it->dg;
        // The erase invalidates the iterator, so the loop must end here. This also keeps it to one
        // batch for each tick.
        cc_batches_.erase(it);
        deliver = true;
        break;
      }
    }
    // Runs between filling the event list and raising the flag, with cc_slot_ already set, so that
    // the report names the DG the events belong to by the time the host sees them.
    progress(page, dt);
    if (deliver) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      at<uint16_t>(page, kCcPending).store(1);  // after the list, the count and the report's DG
    }
    if (pending_raised_) {
      at<uint64_t>(page, kPendingWork).store(0);  // taken up
      pending_raised_ = false;
    }
  }

  // Rebuild, initialisation, resync and consistency checks: every busy slot advances at the
  // configured speed scaled by its descriptor's rebuild speed (4 is normal). A rebuild starts
  // from the lowest rebuild position of its rebuilding members, the others from the
  // descriptor's position. The one report names a slot whose check events wait, else the first
  // slot that finished in this run (until the host relaunches), else the busy slots in turn.
  void progress(uint8_t* page, double dt) {
    bool busy[4] = {};
    for (int s = 0; s < 4; ++s) {
      auto& p = slot_progress_[s];
      const DgSlot d = DgSlot::read(page, s);
      const uint16_t state = d.state;
      const uint64_t blocks = d.block_num;
      // A check policy takes precedence: a slot with one set counts as checking even when its
      // state is 5.
      bool rebuild = d.cc_policy == 0 && state == 5 /*recovery*/;
      busy[s] = d.member_count != 0 && (d.cc_policy != 0 || rebuild || state == 7 /*init*/ || state == 8 /*resync*/);
      if (!busy[s]) {
        p = {};
        continue;
      }
      // Identifies the task: state 5 without a policy gives 0x500, state 7 with policy 2 gives
      // 0x702. When this or the block count changes, the slot starts over from the descriptor and
      // does not continue the old task.
      uint64_t key = (uint64_t{state} << 8) | d.cc_policy;
      if (!p.active || p.key != key || p.total != blocks) {
        uint64_t start = d.sync_pos;
        if (rebuild) {
          // The largest value is the neutral start for a minimum: members at 1000 and 400 make the
          // rebuild start at 400. If no member is rebuilding it stays at the maximum and is
          // clamped to the block count below, so the task counts as finished at once.
          start = ~uint64_t{0};
          for (int m = 0; m < d.member_count; ++m)
            if (d.members[m].state == 5 /*PD rebuild*/ && d.members[m].drive_number < 32)
              start = std::min(start, at<uint64_t>(page, kRebuildPos + 8 * d.members[m].drive_number).load());
        }
        p = {true, key, blocks, static_cast<double>(std::min(start, blocks))};
      }
      // A descriptor speed of 0 is taken as 4. At the default rate, speed 2 gives 33554432 blocks
      // per second and speed 8 gives 134217728.
      double rate = static_cast<double>(speed_) * (d.rebuild_speed ? d.rebuild_speed : 4) / 4.0;
      p.done = std::min<double>(static_cast<double>(blocks), p.done + dt * rate);
      // The first slot to finish keeps this place until the next gpu_ipc_init, so the host gets to
      // see its completion instead of having it rotate away behind the slots still at work.
      if (finished_slot_ < 0 && p.done >= static_cast<double>(blocks)) finished_slot_ = s;
    }
    // The rotation begins after the slot reported last: with report_slot_ at 1 it tries 2, 3, 0
    // and then 1 again, so a lone busy slot is still reported at each tick.
    int r = -1;
    if (cc_slot_ >= 0 && busy[cc_slot_]) r = cc_slot_;
    else if (finished_slot_ >= 0 && busy[finished_slot_]) r = finished_slot_;
    else
      for (int k = 1; k <= 4 && r < 0; ++k)
        if (int s = (report_slot_ + k + 4) % 4; busy[s]) r = s;
    // Held reports stop only the writing. The tasks above have already advanced, so
    // report_progress() can publish a current figure.
    if (r < 0 || reports_held_) return;
    report_slot_ = r;
    write_report(page, r);
  }

  // The one report for slot `r`, from its progress; under mutex_.
  void write_report(uint8_t* page, int r) {
    // Publishes in a fixed order: the DG number is set to -1 when the slot changes, then come the
    // list and the totals, and the DG number goes last. A host that reads the new number therefore
    // finds the values of that DG.
    const DgSlot d = DgSlot::read(page, r);
    const auto& p = slot_progress_[r];
    if (at<int16_t>(page, kProgressDg).load() != r) at<int16_t>(page, kProgressDg).store(-1);  // no mixed report
    // Only a rebuild has a list of drives. The numbers are packed from the front in member order,
    // and their count is stored after them.
    if (d.state == 5 && d.cc_policy == 0) {
      int n = 0;
      for (int m = 0; m < d.member_count; ++m)
        if (d.members[m].state == 5 /*PD rebuild*/) at<uint8_t>(page, kRebuildList + n++).store(d.members[m].drive_number);
      at<int32_t>(page, kRebuildNr).store(n);
    }
    at<uint64_t>(page, kProgressTotal).store(p.total);
    at<uint64_t>(page, kProgressDone).store(static_cast<uint64_t>(p.done));
    at<int16_t>(page, kProgressDg).store(static_cast<int16_t>(r));
  }

  // Builds one 256-byte record: an 8-byte header, 16 bytes for each argument, then the length and
  // text of the format. It is put in the ring the host set up and the write pointer is moved on.
  // The caller holds mutex_.
  void write_printf(int block, int thread, const std::string& format, const std::vector<gpusim::PrintfArg>& args) {
    uint64_t ring = 0, ptr = 0, len = 0;
    std::memcpy(&ring, regions_[symbols_[static_cast<int>(Symbol::globalPrintfBuffer)]].host, 8);
    std::memcpy(&ptr, regions_[symbols_[static_cast<int>(Symbol::printfBufferPtr)]].host, 8);
    std::memcpy(&len, regions_[symbols_[static_cast<int>(Symbol::printfBufferLength)]].host, 8);
    if (!ring || len < 256 || !find_region(ring, len)) return;  // no ring: the record is lost, as on a device
    uint8_t rec[256] = {};
    // With two arguments the format starts at 40: its length fills 8 bytes and the text begins at
    // 48, which leaves room for 207 characters and the final zero. A format that does not fit is
    // left out, and its offset in the header is 0.
    size_t fmt_off = 8 + 16 * args.size();
    uint16_t hdr[4] = {0xC811, static_cast<uint16_t>(fmt_off + 8 + format.size() + 1 <= 256 ? fmt_off : 0),
                       static_cast<uint16_t>(block), static_cast<uint16_t>(thread)};
    std::memcpy(rec, hdr, 8);
    // At most 15 arguments fit: the last ends at 8 + 16 * 15 = 248, and a sixteenth would pass
    // 256. Those beyond are dropped.
    for (size_t i = 0; i < args.size() && 8 + 16 * i + 16 <= 256; ++i) {
      uint8_t* slot = rec + 8 + 16 * i;
      const auto& a = args[i];
      // Each argument slot holds its length in the first 4 bytes and its value from byte 8 on.
      // 64-bit integers and doubles use the 8 set here; a float sets 4.
      uint32_t alen = 8;
      if (a.kind == gpusim::PrintfArg::integer) std::memcpy(slot + 8, &a.value, 8);
      else if (a.kind == gpusim::PrintfArg::real) std::memcpy(slot + 8, &a.number, 8);
      else if (a.kind == gpusim::PrintfArg::real32) {
        float f = static_cast<float>(a.number);
        std::memcpy(slot + 8, &f, 4);
        alen = 4;
      } else {
        // A text is cut to 7 characters so that the zero from the cleared record still ends it.
        // "abc" is stored with length 4, counting that zero.
        size_t n = std::min<size_t>(a.str.size(), 7);
        std::memcpy(slot + 8, a.str.data(), n);
        alen = static_cast<uint32_t>(n + 1);
      }
      std::memcpy(slot, &alen, 4);
    }
    if (hdr[1]) {
      uint64_t flen = format.size() + 1;
      std::memcpy(rec + fmt_off, &flen, 8);
      std::memcpy(rec + fmt_off + 8, format.c_str(), format.size() + 1);
    }
    // The pointer is device memory anyone may have scribbled on: write on a record boundary
    // inside the ring, wrapping a record that would not fit.
    uint64_t offset = (ptr - ring) % len / 256 * 256;
    // Matters when the length is not a multiple of 256: in a ring of 1000 bytes, offset 768 would
    // end at 1024, so the record goes to the start.
    if (offset + 256 > len) offset = 0;
    uint8_t* base = resolve(ring, len);
    std::memcpy(base + offset, rec, 256);
    ptr = ring + offset + 256;
    std::memcpy(regions_[symbols_[static_cast<int>(Symbol::printfBufferPtr)]].host, &ptr, 8);
  }

  json control(const std::string& verb, const json& a) override;

  // Scripted device behaviour; the control channel calls these on its own module.
  void hang(int kernel, int block, int warp, bool hung) {
    // The key is the one run_grid looks up: kernel 1 is the primary grid and 2 the secondary.
    // Setting the same warp twice has no further effect.
    std::lock_guard lock(mutex_);
    if (hung) hung_.insert({kernel, block, warp});
    else hung_.erase({kernel, block, warp});
  }
  // A failure aimed at a member is one of its DG: it fires while the drive still serves that DG,
  // and one for a drive whose DG has gone, or that has left it, is dropped, so that the next DG it
  // joins never sees it. `named` is the drive as the caller named it in its lines ("pd=4").
  // With `members_only`, one for a drive that serves no DG is refused: no kernel reads it.
  // "" when queued, else why nothing was.
  std::string fail_pd(int pd, int state, const std::string& named, bool members_only = false) {
    // `pd` must be from 0 to 31, as it indexes last_membership_ and the page's arrays. The DG is
    // looked up twice, here and again when the action runs, because the host may change the
    // descriptors in between.
    Membership now;
    {
      std::lock_guard lock(mutex_);
      if (ipc_ && find_region(ipc_address_, 4096)) {
        now = membership(ipc_, pd);
        // The drive served a DG that the kernels saw but is in none now, so the failure came too
        // late and is refused before anything is queued.
        if (const Membership& last = last_membership_[pd]; now.slot < 0 && last.slot >= 0)
          return "fail-pd " + named + " dropped: " + why_not_a_member(ipc_, last);
        if (members_only && now.slot < 0) return "fail-pd " + named + " dropped: it is a member of no DG";
      }
    }
    bool ok = script([&] {
      actions_.push_back([this, pd, state, now, named](uint8_t* page) {
        // A drive that was in no DG when the failure was queued has nothing to compare with, so
        // its state is written regardless.
        if (now.slot >= 0 && membership(page, pd) != now) {
          std::string line = "fail-pd " + named + " dropped: " + why_not_a_member(page, now);
          std::fprintf(stderr, "simulated GPU: %s\n", line.c_str());
          sim::journal("gpu").add(line);
          return;
        }
        at<int32_t>(page, kPdState + 4 * pd).store(state);
      });
    });
    return ok ? "" : kNoIpcPage;
  }
  // Why a drive that served the DG of `was` serves it no more: that DG went (its slot is empty or
  // holds another DG now), or it runs on without the drive.
  static std::string why_not_a_member(uint8_t* page, const Membership& was) {
    // Tells the two cases apart by the same mode and block count that Membership records. A slot
    // that still matches means that just the drive is gone.
    const DgSlot d = DgSlot::read(page, was.slot);
    const std::string slot = std::to_string(was.slot);
    if (d.member_count == 0 || d.mode != was.mode || d.block_num != was.block_num)
      return "its DG in slot " + slot + " no longer runs";
    return "it has left its DG in slot " + slot;
  }
  bool add_dma_errors(int pd, int count) {
    // Adds to the count atomically and does not overwrite it, so errors queued twice add up and a
    // simultaneous change by the host is not lost.
    return script([&] {
      actions_.push_back([pd, count](uint8_t* page) { at<int32_t>(page, kPdDmaErrors + 4 * pd).fetch_add(count); });
    });
  }
  // `dg` must be a slot from 0 to 3. The batch waits in cc_batches_ until that DG runs a check,
  // which may be several ticks or a later run.
  bool deliver_cc(int dg, std::vector<uint64_t> events) {
    // No events, no batch: a flag with a count of 0 would wait for the host for ever.
    return script([&] {
      if (!events.empty()) cc_batches_.push_back({dg, std::move(events)});
    });
  }
  void device_assert(const std::string& message) {
    std::lock_guard lock(mutex_);
    std::string format;
    // The message becomes the format of a printf record, so a percent sign is doubled: "50% done"
    // is sent as "50%% done" and reads as intended once formatted.
    for (char c : message) format += c == '%' ? std::string("%%") : std::string(1, c);
    write_printf(0, 0, format + "\n", {});
    // From here the grids stop serving at their next tick. The printf record was written first, so
    // a host that notices the flag on the page can already find the message.
    asserted_ = true;
    // The host may have unmapped the page since the last run (a stop): never write freed memory.
    if (ipc_ && find_region(ipc_address_, 4096)) at<int32_t>(ipc_, kAsserted).store(1);
  }
  // The device comes back from an assertion (a reset between tests): its kernels serve again.
  void clear_assert() {
    std::lock_guard lock(mutex_);
    asserted_ = false;
    if (ipc_ && find_region(ipc_address_, 4096)) at<int32_t>(ipc_, kAsserted).store(0);
  }
  void set_speed(uint64_t v) {
    std::lock_guard lock(mutex_);
    speed_ = v;
  }
  gpusim::Counters counters() {
    std::lock_guard lock(mutex_);
    gpusim::Counters c;
    for (auto& [d, n] : contexts_) c.contexts += n;
    c.registrations = static_cast<int>(registered_.size());
    // Counts what callers allocated through either API. Module variables and registered host
    // memory also live in regions_ but are left out.
    for (auto& [a, r] : regions_) c.allocations += r.kind == RegionKind::alloc || r.kind == RegionKind::drv_alloc;
    c.streams = static_cast<int>(streams_.size());
    auto count = [&](const std::vector<std::shared_ptr<Grid>>& w) {
      // A grid that has ended still counts as kept until a later launch of a persistent kernel
      // prunes it, so kept_grids can exceed running_grids.
      for (auto& g : w) c.running_grids += !g->done;
      c.kept_grids += static_cast<int>(w.size());
    };
    for (auto* s : streams_) count(s->work);
    count(orphans_);
    return c;
  }

  // State, all under mutex_ (kernel threads hold it except while they wait for a tick).
  Machine* machine_ = nullptr;
  std::mutex mutex_;
  std::condition_variable tick_cv_;
  bool stopping_ = false;
  std::vector<GpuProps> devices_;
  // Set by set_device_flags and not taken back by a later call without the flag.
  // host_get_device_pointer depends on it.
  bool map_host_ = false;
  std::map<int, int> contexts_;
  // Keyed by the fake start address of each region. Ranges must not overlap, because find_region
  // looks at a single candidate.
  std::map<uint64_t, Region> regions_;
  struct Registration {
    size_t size;
    unsigned flags;
  };
  // Keyed by the real host address. Each entry has a partner in regions_ at that address plus
  // kRegisteredOffset, and the two are added and removed together.
  std::map<uint64_t, Registration> registered_;
  uint64_t symbols_[kSymbolCount] = {};
  uint64_t next_alloc_ = kAllocBase;
  int allocations_ = 0;
  size_t stack_limit_ = 0;
  // Until the limit has been read or set once, stack_limit_ is not meaningful; device_get_limit
  // fills it from the device's properties on first use.
  bool stack_read_ = false;
  int max_dynamic_[kKernelCount] = {};
  int carveout_[kKernelCount] = {-1, -1, -1, -1, -1, -1};
  std::set<Stream> streams_;
  int next_stream_ = 1;
  // Grids without a live stream: launched on the null stream, or taken over from one that was
  // destroyed. They are kept so that they can still be joined.
  std::vector<std::shared_ptr<Grid>> orphans_;
  std::vector<gpusim::Launch> launches_;
  // May outlive the page it points to. Before using it outside a running grid, check that
  // ipc_address_ still resolves.
  uint8_t* ipc_ = nullptr;
  uint64_t ipc_address_ = 0;
  std::set<std::tuple<int, int, int>> hung_;
  std::deque<std::function<void(uint8_t*)>> actions_;
  std::array<Membership, 32> last_membership_{};  // by drive number, as the kernels last saw it
  struct CcBatch {
    int dg;
    std::vector<uint64_t> events;
  };
  std::deque<CcBatch> cc_batches_;
  int cc_slot_ = -1;        // the DG whose batch waits for the host
  int report_slot_ = -1;    // the slot reported last
  int finished_slot_ = -1;  // the first slot whose task finished in this run
  int running_primary_ = 0;
  bool pending_raised_ = false;
  uint64_t pending_signals_ = 0;
  std::function<void()> pending_signal_;
  bool qps_uploaded_ = false;
  static constexpr size_t kLaunchRecords = 256;
  bool asserted_ = false;
  bool ignore_end_ = false;  // a faulty device: the kernels go on when asked to end
  bool init_held_ = false;   // a device stalled in its set-up: the init kernels do not end
  std::function<void()> tick_hook_;  // tests: the primary grid's work at each tick
  // The ticks leave the progress report alone: only report_progress() writes it.
  bool reports_held_ = false;
  uint64_t speed_ = 0;
  int tick_ms_ = 50;
  struct SlotProgress {
    bool active = false;
    uint64_t key = 0, total = 0;
    // A fraction, since a short tick at a low rate may advance less than a whole block; rounding
    // at each tick would lose that.
    double done = 0;
  };
  SlotProgress slot_progress_[4];
};

// The management library lives as long as the process, not the machine.
std::atomic<int> g_ml_inits{0};

// Looks the module up in the current machine at each call, so the API functions follow when one
// machine replaces another.
GpuModule& mod() { return Machine::get().module<GpuModule>(); }

// The part of a block's shared memory that the kernel uses by itself. func_set_attribute subtracts
// it from what the device offers to find the room for dynamic memory.
int static_shared(Kernel k) {
  switch (k) {
    case Kernel::gpu_nvme_main: return 8192;
    case Kernel::gpu_k2: return 4096;
    default: return 0;
  }
}

// Runs one verb of the control channel. Bad or missing arguments throw std::invalid_argument, and
// a request the device cannot take at present throws std::runtime_error; "help" and "status"
// return data, the others an acknowledgement. The lock is taken branch by branch, because many of
// the helpers lock it themselves.
json GpuModule::control(const std::string& verb, const json& a) {
  auto need = [&](const char* key) {
    if (!a.contains(key)) throw std::invalid_argument(std::string("gpu ") + verb + " needs " + key);
    return a[key];
  };
  auto integer = [&](const char* key, int64_t min, int64_t max) {
    need(key);
    // need() has thrown already when the key is absent, so there is a value to dereference.
    return *integer_arg<int64_t>(a, key, min, max);
  };
  auto index = [&](const char* key, int limit) { return static_cast<int>(integer(key, 0, limit - 1)); };
  auto taken = [](bool ok) {
    if (!ok) throw std::runtime_error(kNoIpcPage);
  };
  if (verb == "help")
    return json::array({"status: grids, launches, assertion, speed, streams, pending work and the progress report",
                        "fail-pd pd=N state=3|6 [pd_id=N]: report the driver's drive N failed (3) or missing (6); pd_id names it",
                        "dma-errors pd=N count=N: add DMA errors to the driver's drive N (while a kernel runs)",
                        "cc-events dg=N count=N [kind=N start=N] | events=[...]: consistency-check events",
                        "printf format=TEXT [args=[...] block=N thread=N]: a device printf record",
                        "assert [message=TEXT]: a device assertion",
                        "clear-assert: the device comes back from an assertion",
                        "fail-launch kernel=NAME [error=N nth=N times=N]: fail launches of a kernel",
                        "hang kernel=1|2 block=N warp=N [on=false]: a warp stops (or resumes) its heartbeat",
                        "speed blocks_per_second=N: how fast rebuilds, initialisations and checks advance"});
  if (verb == "status") {
    // Called before the lock because counters() takes the same mutex.
    auto c = counters();
    std::lock_guard lock(mutex_);
    bool page = ipc_ && find_region(ipc_address_, 4096);
    return {{"running_grids", c.running_grids},
            {"launches", launches_.size()},
            {"asserted", asserted_},
            {"blocks_per_second", speed_},
            {"streams", c.streams},
            {"registrations", c.registrations},
            {"pending_work", page ? at<uint64_t>(ipc_, kPendingWork).load() : 0},
            {"pending_work_signals", pending_signals_},
            {"cc_batches_waiting", cc_batches_.size()},
            {"progress",
             {{"dg", page ? at<int16_t>(ipc_, kProgressDg).load() : -1},
              {"done", page ? at<uint64_t>(ipc_, kProgressDone).load() : 0},
              {"total", page ? at<uint64_t>(ipc_, kProgressTotal).load() : 0}}}};
  }
  if (verb == "fail-pd") {
    int state = static_cast<int>(integer("state", 0, 255));
    if (state != 3 && state != 6) throw std::invalid_argument("state is 3 (failed) or 6 (missing)");
    const int pd = index("pd", 32);
    // A tool that named the drive by the server's PD ID has it said so.
    const std::string named = "pd=" + std::to_string(a.contains("pd_id") ? index("pd_id", 32) : pd);
    // Unlike gpusim::fail_pd, this asks for members only, so a drive in no DG gives the user an
    // error instead of a state nobody reads.
    if (std::string why = fail_pd(pd, state, named, true); !why.empty()) throw std::runtime_error(why);
  } else if (verb == "dma-errors") {
    int pd = index("pd", 32), count = static_cast<int>(integer("count", 0, std::numeric_limits<int32_t>::max()));
    {
      // An idle device's run would end before the host's first watch report, and the host's
      // next launch clears the counts: nothing would ever see them.
      std::lock_guard lock(mutex_);
      // The check sits in its own block so that the lock is released again before add_dma_errors
      // takes it.
      if (running_primary_ == 0)
        throw std::runtime_error("no GPU kernel runs: the host reads DMA errors only while the kernels run "
                                 "(its next launch clears them); give a DG work first");
    }
    taken(add_dma_errors(pd, count));
  } else if (verb == "fail-launch") {
    need("kernel");
    std::string kernel = text_arg_or(a, "kernel", "");
    bool known = false;
    for (int k = 0; k < kKernelCount; ++k) known = known || kernel == kernel_name(static_cast<Kernel>(k));
    // Without this check a misspelt name would create a rule that can never match, and the user
    // would see no failure and no reason.
    if (!known) throw std::invalid_argument("kernel " + kernel + " is not one of the module's kernels");
    int error = integer_arg_or<int>(a, "error", static_cast<int>(ErrorLaunchFailure), 1);
    // Arms a rule on the name that the fault check in launch_kernel uses, with the kernel's name
    // as its path. By default the first matching launch fails, once. The rule's id is returned to
    // the caller.
    int id = sim::faults().add({.fn = "gpu::launch_kernel",
                                .match = [kernel](const sim::CallInfo& c) { return c.path == kernel; },
                                .nth = integer_arg_or<uint32_t>(a, "nth", 1, 1),
                                .times = integer_arg_or<int>(a, "times", 1, -1),
                                .error = static_cast<uint32_t>(error)});
    return {{"done", verb}, {"rule", id}};
  } else if (verb == "clear-assert") {
    clear_assert();
  } else if (verb == "cc-events") {
    int dg = index("dg", 4);
    std::vector<uint64_t> events;
    if (a.contains("events")) {
      if (!a["events"].is_array()) throw std::invalid_argument("events must be a list of integers");
      for (size_t i = 0; i < a["events"].size(); ++i) {
        std::string key = "events[" + std::to_string(i) + "]";
        // Wraps each element in an object under a name such as "events[2]", so that the common
        // integer check can be used and its complaint can name the element.
        events.push_back(*integer_arg<uint64_t>(json{{key, a["events"][i]}}, key));
      }
    } else {
      int count = static_cast<int>(integer("count", 0, 8192));
      uint64_t kind = integer_arg_or<uint64_t>(a, "kind", 1, 0, 0xFF);
      uint64_t start = integer_arg_or<uint64_t>(a, "start", 0, 0, (uint64_t{1} << 56) - 1);
      // The kind goes in the top byte and a running number in the low 56 bits: kind 1 with start 5
      // gives 0x0100000000000005, then ...06. The mask makes the number wrap to 0 instead of
      // spilling into the kind.
      for (int i = 0; i < count; ++i) events.push_back((kind << 56) | ((start + static_cast<uint64_t>(i)) & ((uint64_t{1} << 56) - 1)));
    }
    taken(deliver_cc(dg, std::move(events)));
  } else if (verb == "printf") {
    std::vector<gpusim::PrintfArg> args;
    for (auto& v : a.value("args", json::array())) {
      gpusim::PrintfArg p;
      if (v.is_string()) p.kind = gpusim::PrintfArg::text, p.str = v.get<std::string>();
      else if (v.is_number_float()) p.kind = gpusim::PrintfArg::real, p.number = v.get<double>();
      else if (v.is_number_integer()) p.value = v.get<uint64_t>();  // a negative one as its two's complement
      else throw std::invalid_argument("printf args are texts and numbers");
      args.push_back(p);
    }
    // Limited to 16 bits because the record's header has no more room for either number.
    int block = integer_arg_or<int>(a, "block", 0, 0, 0xFFFF), thread = integer_arg_or<int>(a, "thread", 0, 0, 0xFFFF);
    need("format");
    std::string format = text_arg_or(a, "format", "");
    std::lock_guard lock(mutex_);
    write_printf(block, thread, format, args);
  } else if (verb == "assert") {
    device_assert(text_arg_or(a, "message", "device assertion"));
  } else if (verb == "hang") {
    // The ranges cover the larger side of both grids. The primary has 4 blocks of 12 warps and the
    // secondary 3 of 32, so a pair outside its own grid is accepted but changes nothing.
    int kernel = static_cast<int>(integer("kernel", 1, 2)), block = static_cast<int>(integer("block", 0, 3));
    int warp = static_cast<int>(integer("warp", 0, 31));
    if (a.contains("on") && !a["on"].is_boolean()) throw std::invalid_argument("on must be true or false");
    hang(kernel, block, warp, a.value("on", true));
  } else if (verb == "speed") {
    // A speed of 0 is allowed and freezes the tasks where they are.
    set_speed(static_cast<uint64_t>(integer("blocks_per_second", 0, std::numeric_limits<int64_t>::max())));
  } else {
    throw std::invalid_argument("gpu has no verb " + verb +
                                " (status, fail-pd, dma-errors, cc-events, printf, assert, clear-assert, fail-launch, "
                                "hang, speed)");
  }
  return {{"done", verb}};
}

}  // namespace

std::unique_ptr<Module> make_gpu_module() { return std::make_unique<GpuModule>(); }

namespace gpusim {

std::vector<Launch> launches() {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.launches_;
}

void clear_launches() {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  m.launches_.clear();
}

Counters counters() { return mod().counters(); }

bool read_device(DevPtr address, void* out, size_t size) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.copy_from_device(out, address, size) == Success;
}

bool write_device(DevPtr address, const void* in, size_t size) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.copy_to_device(address, in, size) == Success;
}

std::vector<uint8_t> symbol_bytes(Symbol s) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  std::vector<uint8_t> out(symbol_size(s));
  // The null source selects reading, and the count is the symbol's own size.
  m.symbol_copy(s, 0, out.size(), nullptr, out.data());
  return out;
}

void write_symbol(Symbol s, const void* in, size_t size, size_t offset) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (m.symbol_copy(s, offset, size, in, nullptr) != Success) throw std::out_of_range("symbol write out of range");
}

void hang_warp(int kernel, int block, int warp, bool hung) { mod().hang(kernel, block, warp, hung); }
// Does not insist on membership, so the state of a drive in no DG is written too. The reason for a
// refusal is dropped, and the caller gets only true or false.
bool fail_pd(int pd, int state) { return mod().fail_pd(pd, state, "pd=" + std::to_string(pd)).empty(); }
bool add_dma_errors(int pd, int count) { return mod().add_dma_errors(pd, count); }
bool deliver_cc_events(int dg, std::vector<uint64_t> events) { return mod().deliver_cc(dg, std::move(events)); }
void set_pending_work_signal(std::function<void()> signal) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  // An empty function brings back the default, the driver's adaptive-check event. The signal is
  // called without mutex_, possibly on a grid's thread.
  m.pending_signal_ = std::move(signal);
}
uint64_t pending_work_signals() {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.pending_signals_;
}
void clear_assert() { mod().clear_assert(); }
void device_printf(int block, int thread, const std::string& format, const std::vector<PrintfArg>& args) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  m.write_printf(block, thread, format, args);
}
void device_assert(const std::string& message) { mod().device_assert(message); }
void set_speed(uint64_t blocks_per_second) { mod().set_speed(blocks_per_second); }
void keep_running(bool on) {
  auto& m = mod();
  {
    std::lock_guard lock(m.mutex_);
    m.ignore_end_ = on;
  }
  // Wakes the grids so that switching this off lets a run that was asked to end do so without
  // waiting out the tick.
  m.tick_cv_.notify_all();
}
void hold_init_kernels(bool on) {
  auto& m = mod();
  {
    std::lock_guard lock(m.mutex_);
    m.init_held_ = on;
  }
  // On release, this wakes the threads that hold_init_kernel parked; they finish and their streams
  // become ready.
  m.tick_cv_.notify_all();
}
void at_tick(std::function<void()> hook) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  m.tick_hook_ = std::move(hook);
}
void hold_reports(bool on) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  m.reports_held_ = on;
}
bool report_progress(int slot) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  // Needs a slot whose task has been seen by a tick and a page that still exists. It writes even
  // while reports are held, which is how a test decides on each report itself.
  if (slot < 0 || slot >= 4 || !m.slot_progress_[slot].active || !m.ipc_ || !m.find_region(m.ipc_address_, 4096))
    return false;
  m.write_report(m.ipc_, slot);
  return true;
}
void set_tick_ms(int ms) {
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  // At least 1 ms, as a wait of 0 would make the grids spin. A grid already waiting finishes its
  // old interval first.
  m.tick_ms_ = std::max(1, ms);
}

}  // namespace gpusim
}  // namespace sim

// ---- the port's GPU calls ----
namespace gpu {

using sim::GpuModule;
using sim::mod;

Error set_device(int ordinal) { return mod().set_device(ordinal); }

Error get_device_count(int* count) {
  GPU_FAULT("get_device_count", {});
  if (!count) return sim::fail(ErrorInvalidValue);
  *count = static_cast<int>(mod().devices_.size());
  // An empty machine gives both a count of 0 and the error, so a caller that looks at either one
  // notices.
  return *count ? Success : sim::fail(ErrorNoDevice);
}

Error set_device_flags(unsigned flags) {
  GPU_FAULT("set_device_flags", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (flags & ~0x1Fu) return sim::fail(ErrorInvalidValue);
  // The flag is sticky: a later call without DeviceMapHost leaves mapping enabled.
  m.map_host_ = m.map_host_ || (flags & DeviceMapHost);
  return Success;
}

Error get_device_properties(DeviceProperties* out, int ordinal) {
  GPU_FAULT("get_device_properties", {});
  auto* p = mod().props(ordinal);
  if (!out) return sim::fail(ErrorInvalidValue);
  if (!p) return sim::fail(ErrorInvalidDevice);
  *out = DeviceProperties{};
  std::snprintf(out->name, sizeof out->name, "%s", p->name.c_str());
  std::memcpy(out->uuid, p->uuid, 16);
  out->total_global_mem = p->memory;
  out->shared_mem_per_block = static_cast<size_t>(p->shared_per_block);
  out->multi_processor_count = p->sm_count;
  out->major = p->major;
  out->minor = p->minor;
  out->pci_domain_id = p->domain;
  out->pci_bus_id = p->bus;
  out->pci_device_id = p->device;
  return Success;
}

Error driver_get_version(int* version) {
  GPU_FAULT("driver_get_version", {});
  auto* p = mod().props(0);
  if (!version) return sim::fail(ErrorInvalidValue);
  *version = p ? p->driver_version : 0;
  return Success;
}

Error device_get_limit(size_t* value, Limit limit) {
  GPU_FAULT("device_get_limit", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!value || limit != Limit::StackSize) return sim::fail(ErrorInvalidValue);
  // Read from the calling thread's device on first use and kept from then on, so a value from
  // device_set_limit wins and later device changes do not alter it.
  if (!m.stack_read_) {
    auto* p = m.props(sim::t_device);
    m.stack_limit_ = p ? p->stack_limit : 1024;
    m.stack_read_ = true;
  }
  *value = m.stack_limit_;
  return Success;
}

Error device_set_limit(Limit limit, size_t value) {
  GPU_FAULT("device_set_limit", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (limit != Limit::StackSize || value == 0 || value > (1u << 20)) return sim::fail(ErrorInvalidValue);
  m.stack_limit_ = value;
  m.stack_read_ = true;
  sim::journal("gpu").add("device_set_limit stack " + std::to_string(value));
  return Success;
}

Error device_get_attribute(int* value, DeviceAttribute attr, int ordinal) {
  GPU_FAULT("device_get_attribute", {});
  auto* p = mod().props(ordinal);
  if (!value) return sim::fail(ErrorInvalidValue);
  if (!p) return sim::fail(ErrorInvalidDevice);
  *value = attr == DeviceAttribute::MaxSharedMemoryPerBlock ? p->shared_per_block : p->shared_optin;
  return Success;
}

Error get_symbol_address(DevPtr* address, Symbol symbol) {
  GPU_FAULT("get_symbol_address", symbol_name(symbol));
  int i = static_cast<int>(symbol);
  if (!address || i < 0 || i >= kSymbolCount) return sim::fail(ErrorInvalidSymbol);
  *address = mod().symbols_[i];
  return Success;
}

Error memcpy_to_symbol(Symbol symbol, const void* src, size_t count, size_t offset) {
  GPU_FAULT("memcpy_to_symbol", symbol_name(symbol));
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.symbol_copy(symbol, offset, count, src, nullptr);
}

Error memcpy_from_symbol(void* dst, Symbol symbol, size_t count, size_t offset) {
  GPU_FAULT("memcpy_from_symbol", symbol_name(symbol));
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.symbol_copy(symbol, offset, count, nullptr, dst);
}

// Copies run at once: the emulated kernels never race the host on these buffers.
Error memcpy_to_symbol_async(Symbol symbol, const void* src, size_t count, size_t offset, Stream stream) {
  GPU_FAULT("memcpy_to_symbol_async", symbol_name(symbol));
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  // The stream is checked for validity and otherwise unused, so an asynchronous copy is complete
  // on return and does not wait for kernels on that stream.
  if (!m.known_stream(stream)) return sim::fail(ErrorInvalidResourceHandle);
  return m.symbol_copy(symbol, offset, count, src, nullptr);
}

Error memcpy_from_symbol_async(void* dst, Symbol symbol, size_t count, size_t offset, Stream stream) {
  GPU_FAULT("memcpy_from_symbol_async", symbol_name(symbol));
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!m.known_stream(stream)) return sim::fail(ErrorInvalidResourceHandle);
  return m.symbol_copy(symbol, offset, count, nullptr, dst);
}

Error malloc(DevPtr* address, size_t size) {
  GPU_FAULT("malloc", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.alloc(address, size, sim::RegionKind::alloc);
}

Error free(DevPtr address) {
  GPU_FAULT("free", {});
  if (address == 0) return Success;
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.release_alloc(address, sim::RegionKind::alloc);
}

Error memset(DevPtr address, int value, size_t count) {
  GPU_FAULT("memset", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  // Unlike the copies, a count of 0 gets no shortcut here, so the address must be known even then.
  uint8_t* p = m.resolve(address, count);
  if (!p) return sim::fail(ErrorInvalidValue);
  std::memset(p, value, count);
  return Success;
}

Error memcpy_htod(DevPtr dst, const void* src, size_t count) {
  GPU_FAULT("memcpy_htod", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.copy_to_device(dst, src, count);
}

Error memcpy_dtoh(void* dst, DevPtr src, size_t count) {
  GPU_FAULT("memcpy_dtoh", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.copy_from_device(dst, src, count);
}

Error memcpy_dtoh_async(void* dst, DevPtr src, size_t count, Stream stream) {
  GPU_FAULT("memcpy_dtoh_async", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!m.known_stream(stream)) return sim::fail(ErrorInvalidResourceHandle);
  return m.copy_from_device(dst, src, count);
}

Error host_register(void* host, size_t size, unsigned flags) {
  GPU_FAULT("host_register", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.host_register(host, size, flags);
}

Error host_get_device_pointer(DevPtr* device, void* host, unsigned flags) {
  GPU_FAULT("host_get_device_pointer", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.host_get_device_pointer(device, host, flags);
}

Error host_unregister(void* host) {
  GPU_FAULT("host_unregister", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  return m.host_unregister(host);
}

Error device_synchronize() {
  GPU_FAULT("device_synchronize", {});
  auto& m = mod();
  std::vector<std::shared_ptr<sim::Grid>> all;
  {
    // The grids are copied under the lock and joined without it, because they need it to finish.
    // This waits for persistent kernels too, so it returns only after the host has asked them to
    // end.
    std::lock_guard lock(m.mutex_);
    for (auto* s : m.streams_) all.insert(all.end(), s->work.begin(), s->work.end());
    all.insert(all.end(), m.orphans_.begin(), m.orphans_.end());
  }
  m.join(all);
  return Success;
}

Error get_last_error() {
  Error e = sim::t_last_error;
  sim::t_last_error = Success;
  return e;
}

const char* get_error_string(Error e) {
  switch (e) {
    case Success: return "no error";
    case ErrorInvalidValue: return "invalid argument";
    case ErrorMemoryAllocation: return "out of memory";
    case ErrorInitialization: return "initialization error";
    case ErrorNoDevice: return "no GPU device is detected";
    case ErrorInvalidDevice: return "invalid device ordinal";
    case ErrorInvalidSymbol: return "invalid device symbol";
    case ErrorInvalidDevicePointer: return "invalid device pointer";
    case ErrorInvalidConfiguration: return "invalid configuration argument";
    case ErrorInvalidResourceHandle: return "invalid resource handle";
    case ErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case ErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case ErrorNotReady: return "device not ready";
    case ErrorLaunchFailure: return "unspecified launch failure";
    case ErrorIllegalAddress: return "an illegal memory access was encountered";
    case ErrorSetOnActiveProcess: return "cannot set while device is active in this process";
    case ErrorNotSupported: return "operation not supported";
    default: return "unknown error";
  }
}

Error stream_create(Stream* stream) {
  GPU_FAULT("stream_create", {});
  if (!stream) return sim::fail(ErrorInvalidValue);
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  auto* s = new StreamObject;
  s->number = m.next_stream_++;
  // Registering the handle is what makes it valid: the calls that take a stream look it up in this
  // set before they touch the object.
  m.streams_.insert(s);
  *stream = s;
  return Success;
}

Error stream_query(Stream stream) {
  GPU_FAULT("stream_query", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!m.known_stream(stream)) return sim::fail(ErrorInvalidResourceHandle);
  // Returned without fail(), since being busy is an answer and not an error; the thread's last
  // error stays as it was.
  if (stream && !GpuModule::grids_done(stream->work)) return ErrorNotReady;
  return Success;
}

Error stream_synchronize(Stream stream) {
  GPU_FAULT("stream_synchronize", {});
  auto& m = mod();
  std::vector<std::shared_ptr<sim::Grid>> work;
  {
    std::lock_guard lock(m.mutex_);
    if (!m.known_stream(stream)) return sim::fail(ErrorInvalidResourceHandle);
    // The copied list keeps the grids alive even if another thread destroys the stream meanwhile.
    // For the null stream it is empty, so the call returns at once.
    if (stream) work = stream->work;
  }
  m.join(work);
  return Success;
}

Error stream_destroy(Stream stream) {
  GPU_FAULT("stream_destroy", {});
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!stream || !m.streams_.count(stream)) return sim::fail(ErrorInvalidResourceHandle);
  // Work still running completes on its own, as on a device.
  for (auto& g : stream->work) m.orphans_.push_back(g);
  // The grids were handed to orphans_ first. Deleting the stream with the last reference to a
  // finished but unjoined grid would destroy a joinable thread.
  m.streams_.erase(stream);
  delete stream;
  return Success;
}

Error launch_kernel(Kernel kernel, Dim3 grid, Dim3 block, size_t dynamic_shared, Stream stream,
                    const KernelArgs& args) {
  GPU_FAULT("launch_kernel", kernel_name(kernel));
  // No lock here, because launch() takes it.
  return mod().launch(kernel, grid, block, dynamic_shared, stream, args);
}

Error func_set_attribute(Kernel kernel, FuncAttribute attr, int value) {
  GPU_FAULT("func_set_attribute", kernel_name(kernel));
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  int k = static_cast<int>(kernel);
  if (k < 0 || k >= kKernelCount) return sim::fail(ErrorInvalidValue);
  if (attr == FuncAttribute::PreferredSharedMemoryCarveout) {
    if (value < -1 || value > 100) return sim::fail(ErrorInvalidValue);
    m.carveout_[k] = value;
    return Success;
  }
  auto* p = m.props(sim::t_device);
  // What the device offers with opt-in, less the kernel's own use: with the default 166912 bytes,
  // gpu_nvme_main gets 166912 - 8192 = 158720. Launches asking for more than the stored value are
  // refused.
  int room = (p ? p->shared_optin : 49152) - sim::static_shared(kernel);
  if (value < 0 || value > room) return sim::fail(ErrorInvalidValue);
  m.max_dynamic_[k] = value;
  return Success;
}

Error func_get_attributes(FuncAttributes* attrs, Kernel kernel) {
  GPU_FAULT("func_get_attributes", kernel_name(kernel));
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  int k = static_cast<int>(kernel);
  if (!attrs || k < 0 || k >= kKernelCount) return sim::fail(ErrorInvalidValue);
  attrs->shared_size_bytes = static_cast<size_t>(sim::static_shared(kernel));
  attrs->max_dynamic_shared_size_bytes = m.max_dynamic_[k];
  attrs->preferred_shmem_carveout = m.carveout_[k];
  attrs->max_threads_per_block = 1024;
  return Success;
}

// ---- driver API ----
#define DRV_FAULT(fn)                                                                              \
  if (auto f = sim::injected_as<DrvResult>("gpu::" fn, {}, DrvErrorUnknown, DrvErrorUnknown)) return *f

// Has no content: a context is only a handle, and its address is what tells one from another.
struct DrvContextObject {};

DrvResult drv_device_get(DrvDevice* device, int ordinal) {
  DRV_FAULT("drv_device_get");
  if (!device) return DrvErrorInvalidValue;
  if (!mod().props(ordinal)) return DrvErrorInvalidDevice;
  *device = ordinal;
  return DrvSuccess;
}

DrvResult drv_primary_ctx_retain(DrvContext* context, DrvDevice device) {
  DRV_FAULT("drv_primary_ctx_retain");
  auto& m = mod();
  if (!context) return DrvErrorInvalidValue;
  if (!m.props(device)) return DrvErrorInvalidDevice;
  std::lock_guard lock(m.mutex_);
  ++m.contexts_[device];
  // Static, so the handle stays valid after the machine is gone, and retaining the same device
  // again gives the same pointer.
  static DrvContextObject contexts[64];
  *context = &contexts[device % 64];
  return DrvSuccess;
}

DrvResult drv_primary_ctx_release(DrvDevice device) {
  DRV_FAULT("drv_primary_ctx_release");
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  auto it = m.contexts_.find(device);
  // A release must match an earlier retain, so the count cannot go below zero.
  if (it == m.contexts_.end() || it->second == 0) return DrvErrorInvalidContext;
  --it->second;
  return DrvSuccess;
}

DrvResult drv_mem_alloc(DevPtr* address, size_t size) {
  DRV_FAULT("drv_mem_alloc");
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  Error e = m.alloc(address, size, sim::RegionKind::drv_alloc);
  sim::t_last_error = Success;  // the driver API keeps no runtime error
  return e == Success ? DrvSuccess : e == ErrorMemoryAllocation ? DrvErrorOutOfMemory : DrvErrorInvalidValue;
}

DrvResult drv_mem_free(DevPtr address) {
  DRV_FAULT("drv_mem_free");
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  Error e = m.release_alloc(address, sim::RegionKind::drv_alloc);
  sim::t_last_error = Success;
  return e == Success ? DrvSuccess : DrvErrorInvalidValue;
}

DrvResult drv_pointer_get_attribute(void* data, PointerAttribute attr, DevPtr address) {
  DRV_FAULT("drv_pointer_get_attribute");
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!data || attr != PointerAttribute::P2PTokens) return DrvErrorInvalidValue;
  if (!m.find_region(address, 1)) return DrvErrorInvalidValue;
  auto* p = m.props(sim::t_device);
  if (!p || !p->p2p_tokens) return DrvErrorNotSupported;
  auto* tokens = static_cast<P2PTokens*>(data);
  // Derived from the address, so different addresses get different tokens and the same address
  // gets the same one again.
  tokens->p2p_token = address ^ 0x5A5A5A5A5A5A5A5Aull;
  tokens->va_space_token = 1;
  return DrvSuccess;
}

// ---- management library ----
#define ML_FAULT(fn)                                                                           \
  if (auto f = sim::injected_as<MlReturn>("gpu::" fn, {}, MlErrorUnknown, MlErrorUnknown)) return *f

struct MlDeviceObject {
  int ordinal;
};

MlReturn ml_init() {
  ML_FAULT("ml_init");
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  auto* p = m.props(0);
  // The first device's "nvml" setting decides for the whole machine, which lets a test act as if
  // the library were not installed.
  if (!p || !p->nvml) return MlErrorLibraryNotFound;
  ++sim::g_ml_inits;
  return MlSuccess;
}

MlReturn ml_device_get_handle_by_uuid(const char* uuid, MlDevice* device) {
  ML_FAULT("ml_device_get_handle_by_uuid");
  auto& m = mod();
  std::lock_guard lock(m.mutex_);
  if (!uuid || !device) return MlErrorInvalidArgument;
  if (sim::g_ml_inits == 0) return MlErrorUninitialized;
  static MlDeviceObject handles[64];
  for (size_t i = 0; i < m.devices_.size() && i < 64; ++i)
    if (m.devices_[i].uuid_text == uuid) {
      handles[i].ordinal = static_cast<int>(i);
      *device = &handles[i];
      return MlSuccess;
    }
  return MlErrorNotFound;
}

MlReturn ml_device_get_clock_info(MlDevice device, MlClockType type, unsigned* mhz) {
  ML_FAULT("ml_device_get_clock_info");
  auto& m = mod();
  if (!device || !mhz) return MlErrorInvalidArgument;
  auto* p = m.props(device->ordinal);
  if (!p) return MlErrorInvalidArgument;
  *mhz = type == MlClockType::SM ? p->sm_clock : p->sm_clock / 2;
  return MlSuccess;
}

const char* ml_error_string(MlReturn r) {
  switch (r) {
    case MlSuccess: return "Success";
    case MlErrorUninitialized: return "Uninitialized";
    case MlErrorInvalidArgument: return "Invalid Argument";
    case MlErrorNotFound: return "Not Found";
    case MlErrorLibraryNotFound: return "Library Not Found";
    default: return "Unknown Error";
  }
}

}  // namespace gpu
