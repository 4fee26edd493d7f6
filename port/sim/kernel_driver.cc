#include "port/sim/text_case.h"
#include "port/sim/kernel_driver.h"

#include "port/sim/folder_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <thread>

#include "port/os/device.h"
#include "port/os/text.h"
#include "port/sim/control_args.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/notification_hub.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/overlapped.h"
#include "port/sim/paths.h"
#include "port/sim/pci_space.h"
#include "port/sim/storage_devices.h"
#include "port/sim/system_error.h"

namespace sim {
namespace {

using namespace os;

// The driver's command codes (function 0x900 + n, device type controller, buffered).
enum : uint32_t {
  DMA_POOL_GET = 0x42400,
  MAP_ADDR = 0x42404,
  UNMAP_ADDR = 0x42408,
  PREALLOC_MEM_GET = 0x4240C,
  PCI_NVME_QUERY = 0x42410,
  PCI_NVME_DEALLOC = 0x42414,
  PCI_NVME_RESET = 0x42418,
  ID_ALLOC = 0x4241C,
  ID_FREE = 0x42420,
  BLK_CREATE = 0x42424,
  BLK_DESTROY = 0x42428,
  BLK_RESET = 0x4242C,
  DG_CREATE = 0x42430,
  DG_DESTROY = 0x42434,
  VD_CREATE = 0x42438,
  VD_DESTROY = 0x4243C,
  VD_RESUME = 0x42444,
  CPU_NR_GET = 0x4244C,
  DG_RESET = 0x42454,
  DBLFW_SETUP = 0x42458,
  DBLFW_CLEAR = 0x4245C,
  DRIVER_VERSION_GET = 0x42460,
  FORCEKMEM_SET = 0x42464,
  PCI_INTERNAL_IO = 0x4246C,
  SECURITY_SEND = 0x42474,
  SECURITY_RECV = 0x42478,
  PD_REPLACE = 0x4247C,
  PCI_NVME_CTRLER_DISABLE = 0x42480,
  DG_RESUME = 0x42484,
  GET_TEST_INFO = 0x42488,
  PCI_CONFIG_READ = 0x4344C,
  PCI_CONFIG_WRITE = 0x43450,
};

std::string command_name(uint32_t code) {
  static const std::map<uint32_t, const char*> names = {
      {DMA_POOL_GET, "IOCTL_DMA_POOL_GET"},
      {MAP_ADDR, "IOCTL_MAP_ADDR"},
      {UNMAP_ADDR, "IOCTL_UNMAP_ADDR"},
      {PREALLOC_MEM_GET, "IOCTL_PREALLOC_MEM_GET"},
      {PCI_NVME_QUERY, "IOCTL_PCI_NVME_QUERY"},
      {PCI_NVME_DEALLOC, "IOCTL_PCI_NVME_DEALLOC"},
      {PCI_NVME_RESET, "IOCTL_PCI_NVME_RESET"},
      {ID_ALLOC, "IOCTL_ID_ALLOC"},
      {ID_FREE, "IOCTL_ID_FREE"},
      {BLK_CREATE, "IOCTL_BLK_CREATE"},
      {BLK_DESTROY, "IOCTL_BLK_DESTROY"},
      {BLK_RESET, "IOCTL_BLK_RESET"},
      {DG_CREATE, "IOCTL_DG_CREATE"},
      {DG_DESTROY, "IOCTL_DG_DESTROY"},
      {VD_CREATE, "IOCTL_VD_CREATE"},
      {VD_DESTROY, "IOCTL_VD_DESTROY"},
      {VD_RESUME, "IOCTL_VD_RESUME"},
      {CPU_NR_GET, "IOCTL_CPU_NR_GET"},
      {DG_RESET, "IOCTL_DG_RESET"},
      {DBLFW_SETUP, "IOCTL_DBLFW_SETUP"},
      {DBLFW_CLEAR, "IOCTL_DBLFW_CLEAR"},
      {DRIVER_VERSION_GET, "IOCTL_DRIVER_VERSION_GET"},
      {FORCEKMEM_SET, "IOCTL_FORCEKMEM_SET"},
      {PCI_INTERNAL_IO, "IOCTL_PCI_INTERNAL_IO"},
      {SECURITY_SEND, "IOCTL_SECURITY_SEND"},
      {SECURITY_RECV, "IOCTL_SECURITY_RECV"},
      {PD_REPLACE, "IOCTL_PD_REPLACE"},
      {PCI_NVME_CTRLER_DISABLE, "IOCTL_PCI_NVME_CTRLER_DISABLE"},
      {DG_RESUME, "IOCTL_DG_RESUME"},
      {GET_TEST_INFO, "IOCTL_GET_TEST_INFO"},
      {PCI_CONFIG_READ, "IOCTL_PCI_CONFIG_READ"},
      {PCI_CONFIG_WRITE, "IOCTL_PCI_CONFIG_WRITE"},
  };
  auto it = names.find(code);
  if (it != names.end()) return it->second;
  char s[16];
  std::snprintf(s, sizeof s, "0x%X", code);
  return s;
}

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t u64(std::span<const uint8_t> b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void put_text(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), std::min(width, text.size()));
}
// Single-byte text of a fixed field, up to its first zero byte.
std::string field_text(std::span<const uint8_t> b, size_t at, size_t width) {
  size_t n = 0;
  while (n < width && b[at + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}


constexpr uint64_t kMiB = 1ull << 20;
constexpr int kDriveNumbers = 32;
constexpr uint32_t kKernPages = 1024;
constexpr uint32_t kGpuPages = 1024;
// The page-address table of a pool holds one u64 per page: (pages - start) x 4096 = pages x 8.
constexpr uint32_t kKernTableStart = kKernPages - kKernPages / 512;
constexpr uint32_t kGpuTableStart = kGpuPages - kGpuPages / 512;
// The driver address map: the pools of up to 128 nodes (the pool record's room), then the
// preallocated areas, then one register window per controller; no two can meet.
constexpr int kMaxNodes = 128;
constexpr size_t kMaxControllers = 4096;
constexpr uint64_t kPoolBase = 0x100000000ull;
constexpr uint64_t kPoolStride = 0x10000000ull;
constexpr uint64_t kPreallocBase = kPoolBase + kMaxNodes * kPoolStride;
constexpr uint64_t kBarBase = 0x1000000000ull;
constexpr uint64_t kBarSize = 0x4000;
static_assert(uint64_t{kKernPages} * 4096 <= kPoolStride / 2 && uint64_t{kGpuPages} * 4096 <= kPoolStride / 2);

struct PreallocArea {
  uint32_t count;
  uint32_t size;
};
constexpr PreallocArea kPrealloc[] = {{1, 4096}, {512, 65536}, {512, 16384}, {2080, 32768}, {2080, 8192}, {36, 4096}};
constexpr size_t kPreallocEntries = 5480;
constexpr uint64_t prealloc_bytes() {
  uint64_t total = 0;
  for (auto& a : kPrealloc) total += uint64_t{a.count} * a.size;
  return total;
}
static_assert(kPreallocBase + prealloc_bytes() <= kBarBase);

struct Controller {
  size_t index = 0;
  std::string id, nqn, model, serial, image;
  uint64_t size = 0;
  uint32_t lba_bytes = 512;
  bool jolvo = false;  // bound to our driver
  bool bound = false;  // and in its slot
  json query;  // per-controller overrides of the query values
};

struct Region {
  uint64_t phys;
  uint64_t length;
  uint8_t* host;
};

struct Mapping {
  uint64_t phys;
  uint8_t* host;
  uint64_t length;
};

struct DriveGroup {
  uint64_t block_num = 0;
  uint32_t parity = 0, members = 0, state_code = 0;
  int32_t mode = 0;
  std::vector<uint32_t> member_words;
  uint32_t resets = 0, resumes = 0;
};

struct VirtualDrive {
  std::string nqn, instance_id, path;
  uint64_t block_offset = 0, block_num = 0;
  uint32_t resume_flag = 0, resumes = 0;
};

enum class Owner { none, id, nvme, blk };

struct Pending {
  Overlapped* overlapped;
  void* out;
  uint32_t out_size;
  std::vector<uint8_t> reply;
  uint32_t error;
};

}  // namespace

// The namespaces' backing files, each opened once for reading and writing and kept while the
// driver's state lives: drives' I/O would otherwise open and close its image on every request.
// The images are only ever changed in place, so the descriptor stays on the file the path names.
class ImageFiles {
 public:
  struct Image {
    int fd = -1;
    // Window index -> its mapping; nullptr: it cannot be mapped, written with pwrite. Under
    // the files' lock.
    std::map<uint64_t, uint8_t*> windows;
  };

  ImageFiles() = default;
  ImageFiles(const ImageFiles&) = delete;
  ImageFiles& operator=(const ImageFiles&) = delete;
  ~ImageFiles() {
    for (auto& [path, image] : images_) {
      for (auto& [index, window] : image.windows)
        if (window) ::munmap(window, kWindowBytes);
      ::close(image.fd);
    }
  }
  // The image at `path` open for writing, kept until the driver goes, or nullptr with errno set.
  Image* get(const std::string& path) {
    {
      std::shared_lock shared(mutex_);
      if (auto it = images_.find(path); it != images_.end()) return &it->second;
    }
    std::lock_guard lock(mutex_);
    if (auto it = images_.find(path); it != images_.end()) return &it->second;
    int fd = open_image_file(path, true);
    if (fd < 0) return nullptr;
    Image& image = images_[path];
    image.fd = fd;
    return &image;
  }

  // Writes through a shared mapping of the image where one can be had: a drive's metadata write
  // is then a copy into the page cache, without the file system's write path (its block lookup
  // and its journalled time stamp), as a device's write costs the host nothing of its own. The
  // rest goes through pwrite. 0, or a Windows error.
  uint32_t write(Image& image, const uint8_t* data, uint64_t offset, uint64_t length) {
    while (length > 0) {
      const uint64_t index = offset / kWindowBytes, within = offset % kWindowBytes;
      const uint64_t piece = std::min(length, kWindowBytes - within);
      if (uint8_t* window = this->window(image, index)) {
        std::memcpy(window + within, data, piece);
      } else {
        for (uint64_t done = 0; done < piece;) {
          ssize_t n = ::pwrite(image.fd, data + done, piece - done, static_cast<off_t>(offset + done));
          if (n <= 0) return n < 0 ? errno_to_windows(errno) : ERROR_WRITE_FAULT;
          done += static_cast<uint64_t>(n);
        }
      }
      data += piece;
      offset += piece;
      length -= piece;
    }
    return 0;
  }

 private:
  static constexpr uint64_t kWindowBytes = 1 << 20;

  uint8_t* window(Image& image, uint64_t index) {
    {
      std::shared_lock shared(mutex_);
      if (auto w = image.windows.find(index); w != image.windows.end()) return w->second;
    }
    std::lock_guard lock(mutex_);
    auto [w, added] = image.windows.emplace(index, nullptr);
    if (added) w->second = map(image.fd, index);
    return w->second;
  }

  // A mapped page past the end of the file, or one whose blocks the file system cannot find
  // when it is first written (a full disk), would be a SIGBUS: only a window inside the file
  // is mapped, with its blocks reserved first. Images keep their size while the driver runs;
  // only a trim through the inbox driver frees blocks again.
  static uint8_t* map(int fd, uint64_t index) {
    struct stat st;
    const off_t start = static_cast<off_t>(index * kWindowBytes);
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < (index + 1) * kWindowBytes) return nullptr;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, start, kWindowBytes) != 0) return nullptr;
    void* p = ::mmap(nullptr, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }

  std::shared_mutex mutex_;  // shared by every drive's I/O
  std::map<std::string, Image> images_;  // nodes stay put: callers keep an image's address
};

struct DriverState {
  // Shared only by drives' internal I/O that finds its controller remembered; all else takes it
  // alone.
  mutable std::shared_mutex mutex;
  // Drive numbers 0..31, one pool for ID_ALLOC, PCI_NVME_QUERY and BLK_CREATE.
  Owner owners[kDriveNumbers] = {};
  std::map<std::string, int> nvme_numbers;  // bound controller NQN -> drive number
  std::map<std::string, bool> disabled;     // controller id -> disabled until reset
  std::map<int, uint32_t> resets;           // drive number -> resets
  std::map<int, std::string> blk;           // drive number -> PDO name
  std::optional<DriveGroup> dgs[4];
  std::map<uint32_t, VirtualDrive> vds;
  std::set<std::string> forced;
  std::map<int, std::pair<uint32_t, uint32_t>> dblfw;  // drive number -> (nrq, dg)
  std::map<std::string, uint32_t> replaced;
  std::map<std::string, std::shared_ptr<SecurityResponder>> responders;

  // Host memory behind the simulated physical space, made on first use.
  std::vector<Region> regions;
  std::vector<std::pair<void*, size_t>> allocations;
  std::vector<Mapping> mappings;
  int numa_nodes = 2;

  // Read by every request: a lock of its own and a shared copy, so that requests do not queue
  // on the driver's lock just to learn that no test set any.
  std::mutex hooks_mutex;
  std::shared_ptr<const DriverHooks> hooks = std::make_shared<DriverHooks>();
  mutable std::condition_variable_any held_cv;
  std::vector<Pending> held;
  // Threads completing pending requests; each is joined once it has finished.
  struct Completer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Completer> completers;
  // The number a controller had when it went away: it comes back with another one.
  std::map<std::string, int> retired;
  // Bound controller NQN -> its place in the machine's table when last found by number.
  std::map<std::string, size_t> last_index;
  ImageFiles images;
  // Counts the changes of nvme_numbers and last_index (under the lock alone).
  uint64_t numbers_generation = 0;
  // What a drive number's requests found last, with the counts of the changes it was found at:
  // while the driver's numbers, the machine and the pulled drives stay as they were, so does the
  // controller (a drive's every metadata write asks). One lock each: each drive's requests come
  // from a thread of its own.
  struct Found {
    uint64_t numbers = 0, machine = 0, pulled = 0;
    bool operator==(const Found&) const = default;
  };
  struct Remembered {
    std::mutex mutex;
    Found at;
    std::shared_ptr<const Controller> controller;
  };
  Remembered remembered_[kDriveNumbers];

  void reap_completers() {
    for (auto it = completers.begin(); it != completers.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = completers.erase(it);
    }
  }

  // The last reference is going: no other thread can reach the state, so no lock is taken (one
  // here, under the machine's lock, would invert the order every request takes them in).
  ~DriverState() {
    std::vector<Pending> left;
    left.swap(held);
    for (auto& p : left) complete_overlapped(p.overlapped, ERROR_OPERATION_ABORTED, 0);
    for (auto& c : completers) c.thread.join();
    for (auto& [p, n] : allocations) ::munmap(p, n);
  }

  // --- drive numbers
  // The lowest free number, other than `avoid` while another one is free.
  int take(Owner owner, int avoid = -1) {
    int chosen = -1;
    for (int i = 0; i < kDriveNumbers && chosen < 0; ++i)
      if (owners[i] == Owner::none && i != avoid) chosen = i;
    if (chosen < 0 && avoid >= 0 && avoid < kDriveNumbers && owners[avoid] == Owner::none) chosen = avoid;
    if (chosen >= 0) owners[chosen] = owner;
    return chosen;
  }

  // --- controllers of the machine, read afresh (their binding changes under us)
  std::vector<Controller> controllers() const {
    std::vector<Controller> out;
    json list = Machine::get().section("nvme");
    if (!list.is_array()) return out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(controller_of(list[i], i));
    return out;
  }

  static Controller controller_of(const json& j, size_t index) {
    Controller c = identity_of(j, index);
    c.model = j.value("model", "");
    c.serial = j.value("serial", "");
    if (j.contains("namespace")) {
      c.size = j["namespace"].value("size_bytes", uint64_t{0});
      c.lba_bytes = j["namespace"].value("lba_bytes", 512u);
      c.image = Machine::get().path(j["namespace"].value("image", ""));
    }
    c.query = j.value("driver_query", json::object());
    return c;
  }

  // What a sweep needs of a controller: who it is and whether it is bound to us.
  static Controller identity_of(const json& j, size_t index) {
    Controller c;
    c.index = index;
    c.id = j.value("id", "");
    c.nqn = nvme_nqn(j);
    // A pulled controller is gone from the bus: for the driver it is not there at all.
    c.jolvo = j.value("driver", "inbox") == "jolvo";
    c.bound = c.jolvo && !storage_devices().pulled(c.id);
    return c;
  }

  // Gives back the numbers of controllers no longer bound to us.
  void sweep(const std::vector<Controller>& list) {
    for (auto it = nvme_numbers.begin(); it != nvme_numbers.end();) {
      bool bound = std::any_of(list.begin(), list.end(), [&](auto& c) { return c.bound && c.nqn == it->first; });
      if (bound) {
        ++it;
        continue;
      }
      owners[it->second] = Owner::none;
      retired[it->first] = it->second;
      it = nvme_numbers.erase(it);
      ++numbers_generation;
    }
  }

  // Every request by drive number comes here (each internal I/O). The controller is looked for
  // first at the place in the table where it was found last: one entry read, no sweep, as long
  // as it is still there and bound. Anything else (moved, unbound, pulled, unknown number) takes
  // the full walk, which also gives back the numbers of every controller that went away.
  std::optional<Controller> controller_by_number(uint32_t number) {
    std::string wanted;
    size_t hint = 0;
    if (!number_hint(number, &wanted, &hint)) return full_controller_by_number(wanted);
    auto found = hinted_controller(wanted, hint);
    if (!found) return full_controller_by_number(wanted);
    return found;
  }

  // The NQN of a numbered controller and where it was found last; false without such a place.
  bool number_hint(uint32_t number, std::string* wanted, size_t* hint) const {
    for (auto& [nqn, n] : nvme_numbers)
      if (static_cast<uint32_t>(n) == number) *wanted = nqn;
    if (wanted->empty()) return false;
    auto it = last_index.find(*wanted);
    if (it == last_index.end()) return false;
    *hint = it->second;
    return true;
  }

  // The controller at that place when it still is the one wanted and bound; reads only the
  // machine, so it needs no hold of the driver's lock.
  static std::optional<Controller> hinted_controller(const std::string& wanted, size_t hint) {
    std::optional<Controller> found;
    std::optional<std::string> image;
    Machine& machine = Machine::get();
    machine.read_section("nvme", [&](const json& list) {
      if (!list.is_array() || hint >= list.size()) return;
      const json& j = list[hint];
      if (j.value("driver", "inbox") != "jolvo" || nvme_nqn(j) != wanted) return;
      // The fields of the requests by number only; the query overrides stay in the table.
      Controller c;
      c.index = hint;
      c.id = j.value("id", "");
      c.nqn = wanted;
      c.model = j.value("model", "");
      c.serial = j.value("serial", "");
      if (auto ns = j.find("namespace"); ns != j.end()) {
        c.size = ns->value("size_bytes", uint64_t{0});
        c.lba_bytes = ns->value("lba_bytes", 512u);
        image = ns->value("image", "");
      }
      c.jolvo = c.bound = true;
      found = std::move(c);
    });
    if (found && image) found->image = machine.path(*image);
    // Outside the machine's lock: the device module takes it too.
    if (found && machine.module<StorageDevices>().pulled(found->id)) found.reset();
    return found;
  }

  // What a drive number's requests found last (remembered_), if found at these counts.
  std::shared_ptr<const Controller> remembered(uint32_t number, const Found& now) {
    if (number >= kDriveNumbers) return nullptr;
    Remembered& r = remembered_[number];
    std::lock_guard lock(r.mutex);
    return r.at == now ? r.controller : nullptr;
  }
  void remember(uint32_t number, const Found& at, std::shared_ptr<const Controller> c) {
    if (number >= kDriveNumbers) return;
    Remembered& r = remembered_[number];
    std::lock_guard lock(r.mutex);
    r.at = at;
    r.controller = std::move(c);
  }

  std::optional<Controller> full_controller_by_number(const std::string& wanted) {
    std::vector<Controller> ids;
    json found;
    size_t found_index = 0;
    Machine::get().read_section("nvme", [&](const json& list) {
      if (!list.is_array()) return;
      for (size_t i = 0; i < list.size(); ++i) {
        const json& j = list[i];
        Controller c;
        c.index = i;
        c.id = j.value("id", "");
        c.nqn = nvme_nqn(j);
        c.jolvo = j.value("driver", "inbox") == "jolvo";
        if (!wanted.empty() && c.nqn == wanted && found.is_null()) {
          found = j;
          found_index = i;
        }
        ids.push_back(std::move(c));
      }
    });
    for (auto& c : ids) c.bound = c.jolvo && !storage_devices().pulled(c.id);
    sweep(ids);
    if (wanted.empty() || found.is_null() || !nvme_numbers.contains(wanted)) return std::nullopt;
    // Counted only when the place moves: each count makes every drive look its controller up again.
    if (auto [it, added] = last_index.try_emplace(wanted, found_index); added || it->second != found_index) {
      it->second = found_index;
      ++numbers_generation;
    }
    return controller_of(found, found_index);
  }

  static uint64_t usable_sectors(uint64_t size) {
    uint64_t rounded = size & ~uint64_t{4095};
    return rounded > 64 * kMiB ? (rounded - 64 * kMiB) / 512 : 0;
  }

  // --- memory
  void ensure_memory() {
    if (!regions.empty()) return;
    auto reserve = [&](uint64_t phys, uint64_t length) {
      void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) throw std::runtime_error("simulated driver: cannot reserve host memory");
      allocations.emplace_back(p, length);
      regions.push_back({phys, length, static_cast<uint8_t*>(p)});
      return static_cast<uint8_t*>(p);
    };
    for (int n = 0; n < numa_nodes; ++n) {
      uint64_t base = kPoolBase + n * kPoolStride;
      uint8_t* kern = reserve(base, uint64_t{kKernPages} * 4096);
      uint8_t* gpu = reserve(base + kPoolStride / 2, uint64_t{kGpuPages} * 4096);
      // Page tables: the driver address of every page of the pool, in the pool's last pages (from
      // its table start), where the server reads them through its mapping of the pool.
      auto* kt = reinterpret_cast<uint64_t*>(kern + uint64_t{kKernTableStart} * 4096);
      for (uint32_t i = 0; i < kKernPages; ++i) kt[i] = base + i * 4096ull;
      auto* gt = reinterpret_cast<uint64_t*>(gpu + uint64_t{kGpuTableStart} * 4096);
      for (uint32_t i = 0; i < kGpuPages; ++i) gt[i] = base + kPoolStride / 2 + i * 4096ull;
    }
    reserve(kPreallocBase, prealloc_bytes());
    reserve(kBarBase, kBarSize * kMaxControllers);
  }

  uint8_t* host_of(uint64_t phys, uint64_t length) {
    ensure_memory();
    for (auto& r : regions)
      if (phys >= r.phys && length <= r.length && phys - r.phys <= r.length - length) return r.host + (phys - r.phys);
    return nullptr;
  }
};

namespace {

// Disk numbers 0.. belong to the machine's disks and then its NVMe controllers.
int reserved_disk_numbers() {
  return static_cast<int>(Machine::get().section("disks").size() + Machine::get().section("nvme").size());
}

// One decoded request.
struct Reply {
  uint32_t error = 0;
  std::vector<uint8_t> bytes;
};

Reply fail(uint32_t error) { return Reply{error, {}}; }

class Decoder {
 public:
  Decoder(DriverState& s, std::span<const uint8_t> in, uint32_t out_size) : s_(s), in_(in), out_size_(out_size) {}

  Reply run(uint32_t command) {
    if (command == PCI_INTERNAL_IO) return internal_io();
    std::unique_lock lock(s_.mutex);
    switch (command) {
      case DMA_POOL_GET: return expect(0) ? dma_pool() : bad();
      case MAP_ADDR: return expect(24) ? map() : bad();
      case UNMAP_ADDR: return expect(24) ? unmap() : bad();
      case PREALLOC_MEM_GET: return expect(0) ? prealloc() : bad();
      case PCI_NVME_QUERY: return expect(384) ? query() : bad();
      case PCI_NVME_DEALLOC: return expect(4) ? dealloc() : bad();
      case PCI_NVME_RESET: return expect(8) ? nvme_reset() : bad();
      case PCI_NVME_CTRLER_DISABLE: return expect(4) ? disable() : bad();
      case ID_ALLOC: return expect(0) ? id_alloc() : bad();
      case ID_FREE: return expect(4) ? id_free() : bad();
      case BLK_CREATE: return expect(776) ? blk_create() : bad();
      case BLK_DESTROY: return expect(4) ? blk_destroy() : bad();
      case BLK_RESET: return expect(8) ? blk_reset() : bad();
      case DG_CREATE: return expect(160) ? dg_create() : bad();
      case DG_DESTROY: return expect(4) ? dg_destroy() : bad();
      case DG_RESET: return expect(4) ? dg_reset() : bad();
      case DG_RESUME: return expect(140) ? dg_resume() : bad();
      case VD_CREATE: {
        if (!expect(392)) return bad();
        return vd_create(lock);
      }
      case VD_DESTROY: {
        if (!expect(4)) return bad();
        return vd_destroy(lock);
      }
      case VD_RESUME: return expect(8) ? vd_resume() : bad();
      case CPU_NR_GET: return expect(0) ? word(static_cast<uint32_t>(host().value("cpu_count", 1))) : bad();
      case DBLFW_SETUP: return expect(12) ? dblfw_setup() : bad();
      case DBLFW_CLEAR:
        if (!expect(4)) return bad();
        s_.dblfw.erase(static_cast<int>(u32(in_, 0)));
        return {};
      case DRIVER_VERSION_GET: return expect(0) ? version() : bad();
      case FORCEKMEM_SET:
        if (!expect(223)) return bad();
        s_.forced.insert(field_text(in_, 0, 223));
        return {};
      case PD_REPLACE:
        if (!expect(228)) return bad();
        s_.replaced[field_text(in_, 0, 224)] = u32(in_, 224);
        return {};
      case GET_TEST_INFO: return expect(0) ? test_info() : bad();
      case SECURITY_SEND: return security_send(lock);
      case SECURITY_RECV: return expect(16) ? security_recv(lock) : bad();
      case PCI_CONFIG_READ: return expect(24) ? pci(false) : bad();
      case PCI_CONFIG_WRITE: return expect(24) ? pci(true) : bad();
      default: return fail(ERROR_INVALID_FUNCTION);
    }
  }

 private:
  bool expect(size_t size) const { return in_.size() == size; }
  static Reply bad() { return fail(ERROR_INVALID_PARAMETER); }
  static json host() { return Machine::get().section("host"); }
  static json driver() { return Machine::get().section("driver"); }
  Reply sized(size_t size) const {
    if (out_size_ < size) return fail(ERROR_INSUFFICIENT_BUFFER);
    return Reply{0, std::vector<uint8_t>(size, 0)};
  }
  Reply word(uint32_t value) const {
    Reply r = sized(4);
    if (!r.error) put32(r.bytes, 0, value);
    return r;
  }
  Reply echo() const { return Reply{0, std::vector<uint8_t>(in_.begin(), in_.end())}; }

  Reply dma_pool() {
    Reply r = sized(4264);
    if (r.error) return r;
    s_.ensure_memory();
    put32(r.bytes, 0, static_cast<uint32_t>(s_.numa_nodes));
    put32(r.bytes, 4, kKernTableStart);
    put32(r.bytes, 8, kGpuTableStart);
    put32(r.bytes, 12, kKernPages);
    put32(r.bytes, 16, kGpuPages);
    for (int n = 0; n < s_.numa_nodes; ++n) {
      uint64_t base = kPoolBase + n * kPoolStride;
      r.bytes[36 + n] = static_cast<uint8_t>(n);
      put64(r.bytes, 168 + 8 * n, base);
      put64(r.bytes, 1192 + 8 * n, base + kPoolStride / 2);
      put64(r.bytes, 2216 + 8 * n, base + uint64_t{kKernTableStart} * 4096);
      put64(r.bytes, 3240 + 8 * n, base + kPoolStride / 2 + uint64_t{kGpuTableStart} * 4096);
    }
    return r;
  }

  Reply prealloc() {
    Reply r = sized(kPreallocEntries * 8);
    if (r.error) return r;
    s_.ensure_memory();
    uint64_t phys = kPreallocBase;
    size_t i = 0;
    for (auto& a : kPrealloc)
      for (uint32_t k = 0; k < a.count; ++k, phys += a.size) put64(r.bytes, 8 * i++, phys);
    return r;
  }

  Reply map() {
    Reply r = sized(24);
    if (r.error) return r;
    uint64_t phys = u64(in_, 0), length = u64(in_, 16);
    uint8_t* host = length ? s_.host_of(phys, length) : nullptr;
    if (!host) return fail(ERROR_INVALID_PARAMETER);
    s_.mappings.push_back({phys, host, length});
    r.bytes.assign(in_.begin(), in_.end());
    put64(r.bytes, 8, reinterpret_cast<uint64_t>(host));
    return r;
  }

  Reply unmap() {
    uint64_t phys = u64(in_, 0), length = u64(in_, 16);
    auto* host = reinterpret_cast<uint8_t*>(u64(in_, 8));
    // The host address may point into the mapping (a register range registers its second page).
    auto it = std::find_if(s_.mappings.begin(), s_.mappings.end(), [&](const Mapping& m) {
      return m.phys == phys && m.length == length && host >= m.host && host < m.host + m.length;
    });
    if (it == s_.mappings.end()) return fail(ERROR_INVALID_PARAMETER);
    s_.mappings.erase(it);
    return {};
  }

  Reply query() {
    Reply r = echo();
    std::string nqn = field_text(in_, 76, 223);
    auto list = s_.controllers();
    s_.sweep(list);
    auto c = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.bound && x.nqn == nqn; });
    // An unknown controller answers with no capacity; so does one past the register windows
    // (only a controller added while the machine runs can be).
    if (c == list.end() || nqn.empty() || c->index >= kMaxControllers) {
      put64(r.bytes, 16, 0);
      return r;
    }
    int number;
    if (auto it = s_.nvme_numbers.find(nqn); it != s_.nvme_numbers.end()) {
      number = it->second;
    } else {
      auto old = s_.retired.find(nqn);
      number = s_.take(Owner::nvme, old == s_.retired.end() ? -1 : old->second);
      if (number < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
      s_.nvme_numbers[nqn] = number;
      ++s_.numbers_generation;
    }
    const json& q = c->query;
    uint16_t lba_shift = 9;
    while ((1u << lba_shift) < c->lba_bytes && lba_shift < 16) ++lba_shift;
    put64(r.bytes, 0, kBarBase + c->index * kBarSize);
    put64(r.bytes, 16, DriverState::usable_sectors(c->size));
    put32(r.bytes, 24, static_cast<uint32_t>(number));
    put32(r.bytes, 28, q.value("nrq", 32u));
    put16(r.bytes, 32, q.value("stride", uint16_t{4}));
    put16(r.bytes, 34, (q.value("forced", false) || s_.forced.count(nqn)) ? 1 : 0);
    put16(r.bytes, 36, q.value("qlen", uint16_t{10}));
    put16(r.bytes, 38, q.value("mdts", uint16_t{64}));
    put16(r.bytes, 40, lba_shift);
    put16(r.bytes, 42, q.value("mpsmin", uint16_t{0}));
    put_text(r.bytes, 299, 40, pad_field(c->model, 40));
    put_text(r.bytes, 339, 20, pad_field(c->serial, 20));
    put32(r.bytes, 368, q.value("timeout_ms", 30000u));
    put32(r.bytes, 372, q.value("driver_id", 1u));
    return r;
  }

  Reply dealloc() {
    auto c = s_.controller_by_number(u32(in_, 0));
    if (!c) return bad();
    // The usable range only: the metadata area behind it survives.
    uint64_t length = DriverState::usable_sectors(c->size) * 512;
    int fd = open_image_file(c->image, true);
    if (fd < 0) return fail(errno_to_windows(errno));
    int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    if (rc != 0) {
      std::vector<uint8_t> zeros(kMiB, 0);
      rc = 0;
      for (uint64_t at = 0; at < length && rc == 0; at += zeros.size())
        if (::pwrite(fd, zeros.data(), std::min<uint64_t>(zeros.size(), length - at), static_cast<off_t>(at)) < 0)
          rc = -1;
    }
    uint32_t error = rc == 0 ? 0 : errno_to_windows(errno);
    ::close(fd);
    return fail(error);
  }

  Reply nvme_reset() {
    uint32_t number = u32(in_, 4);
    auto c = s_.controller_by_number(number);
    if (!c) return bad();
    s_.disabled[c->id] = false;
    ++s_.resets[static_cast<int>(number)];
    return {};
  }

  Reply disable() {
    auto c = s_.controller_by_number(u32(in_, 0));
    if (!c) return bad();
    s_.disabled[c->id] = true;
    return {};
  }

  Reply id_alloc() {
    Reply r = sized(4);
    if (r.error) return r;
    int n = s_.take(Owner::id);
    if (n < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    put32(r.bytes, 0, static_cast<uint32_t>(n));
    return r;
  }

  Reply id_free() {
    uint32_t n = u32(in_, 0);
    if (n >= kDriveNumbers || s_.owners[n] != Owner::id) return bad();
    s_.owners[n] = Owner::none;
    return {};
  }

  Reply blk_create() {
    std::u16string pdo;
    for (size_t i = 0; i < 256; ++i) {
      char16_t c = static_cast<char16_t>(in_[264 + 2 * i] | (in_[265 + 2 * i] << 8));
      if (c == 0) break;
      pdo.push_back(c);
    }
    std::string name = utf16_to_utf8(pdo);
    if (name.empty()) return bad();
    for (auto& [n, p] : s_.blk)
      if (iequal(p, name)) return fail(ERROR_ALREADY_EXISTS);
    bool known = false;
    for (auto& node : device_tree().nodes())
      if (node.present)
        if (auto p = node.string("PDOName"); p && iequal(*p, name)) known = true;
    if (!known) return fail(ERROR_FILE_NOT_FOUND);
    int number = s_.take(Owner::blk);
    if (number < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    s_.blk[number] = name;
    Reply r = echo();
    put32(r.bytes, 0, static_cast<uint32_t>(number));
    return r;
  }

  Reply blk_destroy() {
    int n = static_cast<int>(u32(in_, 0));
    if (!s_.blk.erase(n)) return bad();
    s_.owners[n] = Owner::none;
    s_.dblfw.erase(n);
    return {};
  }

  Reply blk_reset() {
    int n = static_cast<int>(u32(in_, 4));
    if (!s_.blk.count(n)) return bad();
    ++s_.resets[n];
    return {};
  }

  std::vector<uint32_t> words(size_t at, size_t count) const {
    std::vector<uint32_t> w;
    for (size_t i = 0; i < count; ++i) w.push_back(u32(in_, at + 4 * i));
    return w;
  }

  Reply dg_create() {
    uint32_t id = u32(in_, 0);
    if (id > 3) return bad();
    if (s_.dgs[id]) return fail(ERROR_ALREADY_EXISTS);
    DriveGroup dg;
    dg.block_num = u64(in_, 8);
    dg.parity = in_[16];
    dg.members = in_[17];
    if (dg.members > 32) return bad();
    dg.state_code = u32(in_, 20);
    dg.mode = static_cast<int32_t>(u32(in_, 24));
    dg.member_words = words(28, dg.members);
    s_.dgs[id] = dg;
    return {};
  }

  std::optional<DriveGroup>* dg_slot(uint32_t id) { return id <= 3 && s_.dgs[id] ? &s_.dgs[id] : nullptr; }

  Reply dg_destroy() {
    uint32_t id = u32(in_, 0);
    auto* slot = dg_slot(id);
    if (!slot) return fail(ERROR_NOT_FOUND);
    for (auto& [key, vd] : s_.vds)
      if ((key >> 16) == id) return fail(ERROR_BUSY);
    slot->reset();
    return {};
  }

  Reply dg_reset() {
    auto* slot = dg_slot(u32(in_, 0));
    if (!slot) return fail(ERROR_NOT_FOUND);
    ++(*slot)->resets;
    return {};
  }

  Reply dg_resume() {
    auto* slot = dg_slot(u32(in_, 0));
    if (!slot) return fail(ERROR_NOT_FOUND);
    (*slot)->state_code = u32(in_, 4);
    (*slot)->member_words = words(12, (*slot)->members);
    ++(*slot)->resumes;
    return {};
  }

  Reply vd_create(std::unique_lock<std::shared_mutex>& lock) {
    uint32_t dg = u32(in_, 16), vd = u32(in_, 20);
    if (!dg_slot(dg)) return fail(ERROR_NOT_FOUND);
    uint32_t key = (dg << 16) | (vd & 0xFFFF);
    if (s_.vds.count(key)) return fail(ERROR_ALREADY_EXISTS);
    VirtualDrive v;
    v.nqn = field_text(in_, 68, 223);
    v.block_offset = u64(in_, 0);
    v.block_num = u64(in_, 8);
    char id[64];
    std::snprintf(id, sizeof id, "%x&%x&0", dg, vd & 0xFFFF);
    v.instance_id = std::string("SCSI\\DISK&VEN_JOLVO&PROD_VIRTUAL_DRIVE\\") + id;
    v.path = std::string("\\\\?\\scsi#disk&ven_jolvo&prod_virtual_drive#") + id +
             "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    std::string model = std::string(reinterpret_cast<const char*>(in_.data() + 291), 40);
    std::string serial = std::string(reinterpret_cast<const char*>(in_.data() + 331), 20);
    std::string firmware = std::string(reinterpret_cast<const char*>(in_.data() + 351), 8);
    s_.vds[key] = v;

    // The number is taken and the disk added under the driver's lock, so that two drives started
    // at once do not get one number; only the event is raised without it.
    DeviceTree& tree = device_tree();
    DeviceNode node;
    node.instance_id = v.instance_id;
    node.class_guid = *parse_guid("{4d36e967-e325-11ce-bfc1-08002be10318}");
    node.set_string("DeviceDesc", "Disk drive");
    node.set_string("FriendlyName", "jolvo Virtual Drive SCSI Disk Device");
    node.set_string("PDOName", "\\Device\\JolvoVirtualDrive" + std::to_string(key));
    node.set_string("Parent", kKernelDriverInstance);
    node.interfaces.push_back({GUID_DEVINTERFACE_DISK, v.path, true});
    node.extra["disk"] = {
        // Above every machine disk and controller: a controller keeps its number while bound to us.
        {"number", tree.allocate_disk_number(reserved_disk_numbers())},
        {"bus", "scsi"},
        {"vendor", "JOLVO"},
        {"product", "VIRTUAL_DRIVE"},
        {"model", model},
        {"serial", serial},
        {"firmware", firmware},
        {"size_bytes", v.block_num * 4096},
        // Identification that leads back to the drive: a SCSI name string equal to its NQN.
        {"designators", json::array({{{"code_set", 3}, {"type", 8}, {"association", 0}, {"text", v.nqn}}})},
        {"vd_key", key},
        {"nqn", v.nqn},
    };
    tree.add(std::move(node));
    lock.unlock();
    tree.raise({DeviceEvent::arrival, GUID_DEVINTERFACE_DISK, v.path});
    lock.lock();
    return echo();
  }

  Reply vd_destroy(std::unique_lock<std::shared_mutex>& lock) {
    auto it = s_.vds.find(u32(in_, 0));
    if (it == s_.vds.end()) return fail(ERROR_NOT_FOUND);
    VirtualDrive v = it->second;
    s_.vds.erase(it);
    // As creation adds it: no other request may see the drive gone and its disk still there.
    device_tree().remove(v.instance_id);
    lock.unlock();
    device_tree().raise({DeviceEvent::removal, GUID_DEVINTERFACE_DISK, v.path});
    lock.lock();
    return {};
  }

  Reply vd_resume() {
    auto it = s_.vds.find(u32(in_, 0));
    if (it == s_.vds.end()) return fail(ERROR_NOT_FOUND);
    it->second.resume_flag = u32(in_, 4);
    ++it->second.resumes;
    return {};
  }

  Reply dblfw_setup() {
    uint32_t number = u32(in_, 0), nrq = u32(in_, 4), dg = u32(in_, 8);
    if (number >= kDriveNumbers || s_.owners[number] == Owner::none || dg > 3) return bad();
    s_.dblfw[static_cast<int>(number)] = {nrq, dg};
    return {};
  }

  Reply version() {
    Reply r = sized(64);
    if (!r.error) put_text(r.bytes, 0, 64, driver().value("version", ""));
    return r;
  }

  Reply test_info() {
    Reply r = sized(16);
    if (r.error) return r;
    json c = driver().value("test_counters", json::object());
    put32(r.bytes, 0, c.value("total_gpu_request", 0u));
    put32(r.bytes, 4, c.value("inflight_gpu_request", 0u));
    put32(r.bytes, 8, c.value("total_cpu_request", 0u));
    put32(r.bytes, 12, c.value("inflight_cpu_request", 0u));
    return r;
  }

  // Drives' I/O is the busiest request, 32 drives at once in a configuration save: it reads
  // the driver's state under a shared hold, and the controller's lookup runs outside it. Only
  // a controller that is not where it was last found takes the full walk, alone.
  Reply internal_io() {
    if (in_.size() < 40) return bad();
    uint32_t type = u32(in_, 8);
    uint64_t offset = u64(in_, 24), length = u64(in_, 32);
    if (type > 2 || (type == 1 && in_.size() != 40 + length) || (type != 1 && in_.size() != 40)) return bad();
    if (type == 0 && out_size_ != length) return bad();
    const uint32_t number = u32(in_, 4);
    DriverState::Found now;
    {
      Machine& machine = Machine::get();
      now.machine = machine.generation();
      now.pulled = machine.module<StorageDevices>().pulled_generation();
    }
    std::shared_lock shared(s_.mutex);
    std::unique_lock<std::shared_mutex> alone;
    now.numbers = s_.numbers_generation;
    std::shared_ptr<const Controller> c = s_.remembered(number, now);
    if (!c) {
      shared.unlock();
      alone = std::unique_lock(s_.mutex);
      std::optional<Controller> found = s_.controller_by_number(number);
      if (found) {
        c = std::make_shared<const Controller>(std::move(*found));
        // At the counts read before the lookup: a change since then is looked up again.
        s_.remember(number, now, c);
      }
    }
    if (!c) return bad();
    if (auto d = s_.disabled.find(c->id); d != s_.disabled.end() && d->second) return fail(ERROR_NOT_READY);
    if (auto r = s_.responders.find(c->id); r != s_.responders.end() && r->second->locked())
      return fail(ERROR_ACCESS_DENIED);
    if (type != 2 && (offset > c->size || length > c->size - offset)) return bad();
    // The media need no driver state: drives' I/O runs side by side, as on real queues.
    if (shared.owns_lock()) shared.unlock();
    if (alone.owns_lock()) alone.unlock();
    ImageFiles::Image* image = s_.images.get(c->image);
    int fd = image ? image->fd : -1;
    // An image that cannot be written is still read, opened for the one request.
    const bool own = fd < 0 && type == 0;
    if (own) fd = open_image_file(c->image, false);
    if (fd < 0) return fail(errno_to_windows(errno));
    Reply r;
    if (type == 0) {
      r.bytes.assign(length, 0);
      ssize_t n = ::pread(fd, r.bytes.data(), length, static_cast<off_t>(offset));
      if (n < 0) r = fail(errno_to_windows(errno));
    } else if (type == 1) {
      if (uint32_t error = s_.images.write(*image, in_.data() + 40, offset, length)) r = fail(error);
    } else if (::fdatasync(fd) != 0) {
      r = fail(errno_to_windows(errno));
    }
    if (own) ::close(fd);
    return r;
  }

  std::shared_ptr<SecurityResponder> responder(uint32_t drive_index, uint32_t* error) {
    auto c = s_.controller_by_number(drive_index);
    if (!c) {
      *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    auto it = s_.responders.find(c->id);
    // A drive without security support rejects the commands.
    if (it == s_.responders.end()) {
      *error = ERROR_INVALID_FUNCTION;
      return nullptr;
    }
    return it->second;
  }

  Reply security_send(std::unique_lock<std::shared_mutex>& lock) {
    if (in_.size() < 16) return bad();
    uint32_t n = u32(in_, 8);
    if (in_.size() != uint64_t{n} + 16) return bad();
    uint32_t error = 0;
    auto r = responder(u32(in_, 0), &error);
    if (!r) return fail(error);
    lock.unlock();
    error = r->send(in_[4], static_cast<uint16_t>(in_[6] | (in_[7] << 8)), in_.subspan(12, n));
    lock.lock();
    return fail(error);
  }

  Reply security_recv(std::unique_lock<std::shared_mutex>& lock) {
    uint32_t error = 0;
    auto r = responder(u32(in_, 0), &error);
    if (!r) return fail(error);
    Reply reply{0, std::vector<uint8_t>(out_size_, 0)};
    lock.unlock();
    reply.error = r->receive(in_[4], static_cast<uint16_t>(in_[6] | (in_[7] << 8)), reply.bytes);
    lock.lock();
    if (reply.error) reply.bytes.clear();
    return reply;
  }

  Reply pci(bool write) {
    uint64_t address = u64(in_, 0), width = u64(in_, 16);
    uint32_t offset = u32(in_, 8), value = u32(in_, 12);
    if (width > 4) return bad();
    PciSpace& space = Machine::get().module<PciSpace>();
    if (write) return space.write(address, offset, static_cast<uint32_t>(width), value) ? Reply{} : bad();
    Reply r = sized(4);
    if (r.error) return r;
    uint32_t v = 0;
    if (!space.read(address, offset, static_cast<uint32_t>(width), &v)) return bad();
    put32(r.bytes, 0, v);
    return r;
  }

  static constexpr const char* kKernelDriverInstance = KernelDriver::kInstanceId;
  DriverState& s_;
  std::span<const uint8_t> in_;
  uint32_t out_size_;
};

void deliver(void* out, uint32_t out_size, const std::vector<uint8_t>& reply) {
  if (out && !reply.empty()) std::memcpy(out, reply.data(), std::min<size_t>(out_size, reply.size()));
}

class DriverObject : public Object {
 public:
  explicit DriverObject(std::shared_ptr<DriverState> s) : s_(std::move(s)) {}
  std::string describe() const override { return KernelDriver::kInterfacePath; }

  uint32_t control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned,
                   Overlapped* overlapped) override {
    if (code != IOCTL_MINIPORT_PROCESS_SERVICE_IRP) return ERROR_INVALID_FUNCTION;
    std::span<const uint8_t> envelope(static_cast<const uint8_t*>(in), in ? in_size : 0);
    if (envelope.size() < 16) {
      journal("kernel_driver").add("malformed", {envelope.begin(), envelope.end()});
      return ERROR_INVALID_PARAMETER;
    }
    uint32_t command = u32(envelope, 4);
    // Security payloads carry keys and PINs: only their headers are kept. Nor is a drive write's
    // data: the journal would hold thousands of copies of configuration saves.
    size_t kept = command == SECURITY_SEND || command == SECURITY_RECV ? std::min<size_t>(envelope.size(), 24)
                  : command == PCI_INTERNAL_IO                         ? std::min<size_t>(envelope.size(), 12 + 40)
                                                                       : envelope.size();
    // The journal is looked up once: its lookup and its entries share the process's journal lock.
    static Journal& requests = journal("kernel_driver");
    requests.add(command_name(command), {envelope.begin(), envelope.begin() + kept});
    uint32_t payload_size = u32(envelope, 8);
    if (u32(envelope, 0) != in_size || payload_size != in_size - 16 || u32(envelope, 12 + payload_size) != 0)
      return ERROR_INVALID_PARAMETER;
    std::span<const uint8_t> payload = envelope.subspan(12, payload_size);

    std::shared_ptr<const DriverHooks> hooks_ref;
    {
      std::lock_guard lock(s_->hooks_mutex);
      hooks_ref = s_->hooks;
    }
    const DriverHooks& hooks = *hooks_ref;
    Reply reply;
    if (auto e = injected("KernelDriver", {}, command, payload)) reply.error = *e;
    else reply = Decoder(*s_, payload, out ? out_size : 0).run(command);
    if (!reply.error && hooks.reply) hooks.reply(command, payload, reply.bytes);

    Completion how = hooks.completion ? hooks.completion(command, payload) : Completion{};
    if (!overlapped || how.mode == Completion::immediate) {
      if (how.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(how.delay_ms));
      if (reply.error) return reply.error;
      deliver(out, out_size, reply.bytes);
      *returned = static_cast<uint32_t>(std::min<size_t>(out_size, reply.bytes.size()));
      return ERROR_SUCCESS;
    }
    Pending p{overlapped, out, out_size, std::move(reply.bytes), reply.error};
    std::lock_guard lock(s_->mutex);
    if (how.mode == Completion::held) {
      s_->held.push_back(std::move(p));
      s_->held_cv.notify_all();
    } else {
      s_->reap_completers();
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([p = std::move(p), delay = how.delay_ms, done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        finish(p);
        done->store(true);
      });
      s_->completers.push_back({std::move(t), std::move(done)});
    }
    return ERROR_IO_PENDING;
  }

  static void finish(const Pending& p) {
    if (!p.error) deliver(p.out, p.out_size, p.reply);
    uint32_t bytes = p.error ? 0 : static_cast<uint32_t>(std::min<size_t>(p.out_size, p.reply.size()));
    complete_overlapped(p.overlapped, p.error, bytes);
  }

 private:
  std::shared_ptr<DriverState> s_;
};

bool path_is(std::string_view name, std::string_view path) {
  // The opener sees the path without its "\\?\" prefix.
  return iequal(name, path.substr(4));
}

}  // namespace

KernelDriver::KernelDriver() : state_(std::make_shared<DriverState>()) {}

KernelDriver::~KernelDriver() {
  if (opener_) remove_device_opener(opener_);
}

void KernelDriver::load(Machine& machine, const json& state) {
  json d = state.value("driver", json::object());
  json host = state.value("host", json::object());
  state_->numa_nodes = std::clamp(host.value("numa_nodes", 2), 1, kMaxNodes);
  if (json nvme = state.value("nvme", json::array()); nvme.is_array() && nvme.size() > kMaxControllers)
    throw std::runtime_error("machine.json describes " + std::to_string(nvme.size()) +
                             " NVMe controllers; the simulated driver has register windows for " +
                             std::to_string(kMaxControllers));
  if (d.value("present", true)) {
    DeviceNode node;
    node.instance_id = kInstanceId;
    node.class_guid = *parse_guid("{4d36e97b-e325-11ce-bfc1-08002be10318}");
    node.set_string("DeviceDesc", kDescription);
    node.set_string("FriendlyName", kDescription);
    node.set_string("DriverDesc", kDescription);
    node.set_string("DriverInfPath", "oem7.inf");
    node.set_string("PDOName", "\\Device\\JolvoVirtualController");
    node.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT, kInterfacePath, d.value("interface_active", true)});
    machine.module<DeviceTree>().add(std::move(node));
  }
  uint32_t open_error = d.value("open_error", 0u);
  std::weak_ptr<DriverState> weak = state_;
  opener_ = add_device_opener([weak, open_error](std::string_view name, uint32_t, uint32_t* error)
                                  -> std::shared_ptr<Object> {
    if (!path_is(name, kInterfacePath)) return nullptr;
    auto s = weak.lock();
    if (!s) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    if (open_error) {
      *error = open_error;
      return nullptr;
    }
    return std::make_shared<DriverObject>(s);
  });
}

void KernelDriver::set_hooks(DriverHooks hooks) {
  auto shared = std::make_shared<const DriverHooks>(std::move(hooks));
  std::lock_guard lock(state_->hooks_mutex);
  state_->hooks = std::move(shared);
}

size_t KernelDriver::held_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

bool KernelDriver::wait_held(size_t count, uint32_t timeout_ms) const {
  std::unique_lock lock(state_->mutex);
  return state_->held_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return state_->held.size() >= count; });
}

void KernelDriver::complete_held(size_t index) {
  Pending p;
  {
    std::lock_guard lock(state_->mutex);
    if (index >= state_->held.size()) throw std::out_of_range("no such held driver request");
    p = std::move(state_->held[index]);
    state_->held.erase(state_->held.begin() + static_cast<long>(index));
  }
  DriverObject::finish(p);
}

void KernelDriver::raise_event(uint32_t code, const std::string& nqn) {
  journal("driver_events").add("event " + std::to_string(code) + " " + nqn);
  std::vector<uint8_t> data(4 + nqn.size() + 1, 0);
  std::memcpy(data.data(), &code, 4);
  std::memcpy(data.data() + 4, nqn.data(), nqn.size());
  notification_hub().post_handle_event(kInterfacePath, GUID_JOLVO_DRIVER_EVENT, std::move(data));
}

void KernelDriver::set_security_responder(const std::string& controller_id,
                                          std::shared_ptr<SecurityResponder> responder) {
  std::lock_guard lock(state_->mutex);
  if (responder) state_->responders[controller_id] = std::move(responder);
  else state_->responders.erase(controller_id);
}

int KernelDriver::free_drive_numbers() const {
  std::lock_guard lock(state_->mutex);
  state_->sweep(state_->controllers());
  return static_cast<int>(std::count(std::begin(state_->owners), std::end(state_->owners), Owner::none));
}

size_t KernelDriver::live_mappings() const {
  std::lock_guard lock(state_->mutex);
  return state_->mappings.size();
}

std::optional<int> KernelDriver::drive_number_of(const std::string& nqn) const {
  std::lock_guard lock(state_->mutex);
  state_->sweep(state_->controllers());
  auto it = state_->nvme_numbers.find(nqn);
  return it == state_->nvme_numbers.end() ? std::nullopt : std::optional<int>(it->second);
}

bool KernelDriver::controller_disabled(const std::string& controller_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->disabled.find(controller_id);
  return it != state_->disabled.end() && it->second;
}

uint32_t KernelDriver::reset_count(int drive_number) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->resets.find(drive_number);
  return it == state_->resets.end() ? 0 : it->second;
}

bool KernelDriver::dg_exists(int dg_id) const {
  std::lock_guard lock(state_->mutex);
  return dg_id >= 0 && dg_id <= 3 && state_->dgs[dg_id].has_value();
}

bool KernelDriver::vd_exists(uint32_t key) const {
  std::lock_guard lock(state_->mutex);
  return state_->vds.count(key) != 0;
}

std::string KernelDriver::vd_disk_path(uint32_t key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->vds.find(key);
  return it == state_->vds.end() ? std::string() : it->second.path;
}

bool KernelDriver::forwarding_forced(const std::string& nqn) const {
  std::lock_guard lock(state_->mutex);
  return state_->forced.count(nqn) != 0;
}

bool KernelDriver::forwarding_set(int drive_number) const {
  std::lock_guard lock(state_->mutex);
  return state_->dblfw.count(drive_number) != 0;
}

std::optional<uint32_t> KernelDriver::replaced_dg(const std::string& guid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->replaced.find(guid);
  return it == state_->replaced.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

void KernelDriver::controller_changed(const std::string& controller_id, uint32_t code) {
  std::string nqn;
  bool ours = false;
  {
    std::lock_guard lock(state_->mutex);
    auto list = state_->controllers();
    state_->sweep(list);
    for (auto& c : list)
      if (c.id == controller_id) {
        nqn = c.nqn;
        // Removal: it was ours while it had its slot; arrival: it is ours now.
        ours = code == kDriveRemoved ? c.jolvo : c.bound;
      }
  }
  if (ours && !nqn.empty()) raise_event(code, nqn);
}

void KernelDriver::report_open(std::vector<std::string>& out) const {
  std::lock_guard lock(state_->mutex);
  for (auto& m : state_->mappings) {
    char line[80];
    std::snprintf(line, sizeof line, "driver mapping %#llx (+%llu)", static_cast<unsigned long long>(m.phys),
                  static_cast<unsigned long long>(m.length));
    out.push_back(line);
  }
}

json KernelDriver::control(const std::string& verb, const json& a) {
  if (verb == "help")
    return json::array({"status: drive numbers, DG slots, VDs, forced NQNs and pending work",
                        "event code=N nqn=TEXT: raise a custom device event"});
  if (verb == "event") {
    std::optional<uint32_t> code = integer_arg<uint32_t>(a, "code");
    if (!code) throw std::invalid_argument("event needs code=N");
    raise_event(*code, text_arg_or(a, "nqn", ""));
    return {{"raised", *code}};
  }
  if (verb != "status") return Module::control(verb, a);
  std::lock_guard lock(state_->mutex);
  state_->sweep(state_->controllers());
  json numbers = json::object();
  for (auto& [nqn, n] : state_->nvme_numbers) numbers[nqn] = n;
  json blk = json::object();
  for (auto& [n, pdo] : state_->blk) blk[std::to_string(n)] = pdo;
  json ids = json::array();
  for (int i = 0; i < kDriveNumbers; ++i)
    if (state_->owners[i] == Owner::id) ids.push_back(i);
  json dgs = json::object();
  for (int i = 0; i < 4; ++i)
    if (state_->dgs[i])
      dgs[std::to_string(i)] = {{"members", state_->dgs[i]->members},
                                {"state", state_->dgs[i]->state_code},
                                {"resets", state_->dgs[i]->resets},
                                {"resumes", state_->dgs[i]->resumes}};
  json vds = json::object();
  for (auto& [key, v] : state_->vds) vds[std::to_string(key)] = {{"nqn", v.nqn}, {"disk", v.path}};
  size_t running = 0;
  for (auto& c : state_->completers) running += c.done->load() ? 0 : 1;
  return {{"drive_numbers", numbers},
          {"block_devices", blk},
          {"allocated_ids", ids},
          {"dg_slots", dgs},
          {"vds", vds},
          {"forced_nqns", state_->forced},
          {"pending", {{"held", state_->held.size()}, {"completing", running}, {"threads", state_->completers.size()}}},
          {"mappings", state_->mappings.size()}};
}

}  // namespace sim
