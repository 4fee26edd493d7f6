// Builds simulated machines: the default one of `jolvo-sim init` and the small ones of tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

// Where the server's GPU scheduling setting lives in the registry of machine.json.
inline constexpr const char* kGraphicsDriversKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
inline constexpr const char* kHwSchMode = "HwSchMode";

struct NvmeSpec {
  std::string id;           // "nvme0"; also names the backing file disks/<id>.img
  std::string bdf;          // "0000:5e:00.0"
  std::string root_port;    // BDF of the root port above it
  int slot = 0;             // physical slot number of that root port
  int numa_node = 0;
  uint16_t vendor_id = 0x1e4b;
  uint16_t subsystem_vendor_id = 0x1e4b;
  std::string model = "SIM NVMe SSD 3840";
  std::string serial;
  std::string firmware = "SIM10001";
  std::string subnqn;       // empty: the controller reports a blank SUBNQN
  uint32_t version = 0x00010400;  // NVMe 1.4
  uint64_t size_bytes = 4ull << 30;
  uint32_t lba_bytes = 512;
  std::string driver = "inbox";  // "inbox" (stornvme) or "jolvo"
};

struct DiskSpec {
  std::string id;           // "sys0"; backing file disks/<id>.img
  std::string bus = "sata";
  std::string vendor = "SIMDISK";
  std::string product = "SIM SATA SSD";
  std::string serial;
  uint64_t size_bytes = 64ull << 30;
  int numa_node = 0;
  bool system = false;      // holds the C: volume with the Windows folder
};

struct GpuSpec {
  std::string name = "SimGPU A100";
  std::string uuid = "GPU-5d1f3a2c-7b4e-4c1a-9f00-3e2d1c0b0a01";
  std::string pci_bus_id = "0000:17:00.0";
  int sm_count = 40;
  int cc_major = 8;
  int cc_minor = 0;
  uint64_t memory_bytes = 40ull << 30;
  int numa_node = 0;
};

class MachineBuilder {
 public:
  // A bare machine: host, system information and a C: drive, no devices.
  MachineBuilder();
  // One GPU, eight NVMe controllers on two NUMA nodes, a system disk with C:, slot LED registers,
  // and the product's installed files (event texts, settings). Throws std::runtime_error when the
  // build's generated install files are missing.
  static MachineBuilder default_machine();

  MachineBuilder& add_nvme(const NvmeSpec& spec);
  MachineBuilder& add_disk(const DiskSpec& spec);
  MachineBuilder& add_gpu(const GpuSpec& spec);
  MachineBuilder& set_sysinfo(const std::string& manufacturer, const std::string& model,
                              const std::string& product_version, const std::string& bios_version);
  MachineBuilder& set_env(const std::string& name, const std::string& value);
  MachineBuilder& set_cpu(const std::string& brand, int count);
  // A file of the host's drives ("C:\\Program Files\\..."), written with the machine.
  MachineBuilder& add_file(const std::string& windows_path, const std::string& content);
  // Everything else: sections of machine.json as later modules read them.
  json& state() { return state_; }
  const json& state() const { return state_; }

  // Writes machine.json, the sparse backing files and the C: drive into `folder`.
  void write(const std::string& folder) const;
  // All of it but machine.json (backing files that exist are kept).
  void write_media(const std::string& folder) const;

 private:
  json state_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// The default machine's LED configuration folder and BMC bays, for its vendor, product and root
// ports as they stand in `b` (led_files.cc).
void add_default_led_files(MachineBuilder& b);

// The product's install folder as its installer leaves it: the event text table and the settings
// file with the defaults, generated from the server's built-in tables at build time. Throws
// std::runtime_error when the build has not generated them.
void add_install_files(MachineBuilder& b);

// A machine in a temporary folder, made this process's machine for the test's lifetime.
class TestMachine {
 public:
  explicit TestMachine(const MachineBuilder& builder = MachineBuilder::default_machine());
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;
  const std::string& folder() const { return folder_; }
  // Host path of a Windows path on this machine.
  std::string host_path(const std::string& windows_path) const;

 private:
  std::string folder_;
};

// The largest sleep scale: a simulated minute then lasts at most 100 minutes.
inline constexpr double kMaxSleepScale = 100;

// Scales every os::Sleep (0: sleeps return at once); the simulated time slept is still counted.
// Without this call the scale is $JOLVO_SLEEP_SCALE, else machine.json "host": {"sleep_scale"},
// else 1. An environment text that is no number from 0 is ignored, one above kMaxSleepScale
// capped, and either said once on stderr.
void set_sleep_scale(double scale);
void clear_sleep_scale();  // back to the environment's or the machine's scale
double sleep_scale();
void set_machine_sleep_scale(double scale);  // machine load
uint64_t slept_milliseconds();

}  // namespace sim
