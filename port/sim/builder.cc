/*
 * Assembles a simulated machine in memory, as a JSON state and a list of drive files, and lays it
 * out in a folder. The constructor fills the host sections and leaves the device arrays empty; the
 * add and set methods extend them and return the builder for chaining. Nothing is written until
 * write() or write_media() runs. TestMachine puts a built machine in a temporary folder, makes it
 * the process's machine and deletes the folder at the end.
 */
#include "port/sim/builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "jolvoserver/persistence/version.h"
#include "port/sim/machine.h"
#include "port/sim/paths.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

json host_defaults() {
  return {
      {"computer_name", "JOLVO-SIM"},
      {"cpu_brand", "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"},
      {"cpu_count", 64},
      {"numa_nodes", 2},
      {"env",
       {{"ProgramFiles", "C:\\Program Files"},
        {"ProgramData", "C:\\ProgramData"},
        {"SystemRoot", "C:\\Windows"},
        {"windir", "C:\\Windows"},
        {"SystemDrive", "C:"},
        {"TEMP", "C:\\Windows\\Temp"},
        {"TMP", "C:\\Windows\\Temp"},
        {"COMPUTERNAME", "JOLVO-SIM"}}},
  };
}

// Extending an empty file with ftruncate sets its length without writing data, so a 64 GiB disk
// takes almost no space where the file system supports holes. A file that exists is kept as it is,
// whatever its size, so media survive a second write.
void make_sparse(const std::string& path, uint64_t size) {
  if (fs::exists(path)) return;
  // Owner only: the media hold the drives' data and configuration copies, as a raw disk does.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot create backing file " + path);
  }
  ::close(fd);
}

}  // namespace

void add_install_files(MachineBuilder& b) {
  auto read = [](const std::string& name) {
    std::string path = std::string(JOLVO_INSTALL_FILES_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // A failed open leaves the stream in a failed state, so one test after the copy is enough. An
    // empty file passes and gives an empty string.
    if (!in) throw std::runtime_error("missing generated install file " + path);
    return s.str();
  };
  b.add_file("C:\\Program Files\\Tessaradisk\\l10n\\en-us.json", read("en-us.json"));
  b.add_file("C:\\Program Files\\Tessaradisk\\conf\\jolvoserver.conf", read("jolvoserver.conf"));
  // The installed server program, as far as the client runs it: "-v" prints the build's version.
  b.add_file("C:\\Program Files\\Tessaradisk\\bin\\jolvo_server.exe", "");
  // The key is the whole command line, arguments included, and the entry gives the output and exit
  // code recorded for it.
  b.state()["commands"]["jolvo_server.exe -v"] = {{"output", std::string(kJolvoBuildVersion) + "\n"}, {"exit_code", 0}};
}

// Each device list starts as an empty array so that the add methods can append and write_media()
// can loop over it on a machine without devices.
MachineBuilder::MachineBuilder() {
  state_ = {
      {"format", 1},
      {"host", host_defaults()},
      {"sysinfo",
       {{"manufacturer", "Simulated Systems"},
        {"model", "SIM-2U8N"},
        {"product_version", "1.0"},
        {"bios_version", "SIMBIOS 2.4.1"}}},
      {"gpus", json::array()},
      {"nvme", json::array()},
      {"disks", json::array()},
      {"volumes", json::array()},
      {"pci", {{"root_ports", json::array()}}},
      {"registry", json::object()},
      {"driver", {{"present", true}, {"version", "1.4.0.2611"}}},
      // The system's own programs that the server runs around a driver switch, through the
      // command interpreter (built in, so it has no entry).
      {"commands", {{"diskperf.exe", {{"exit_code", 0}}}, {"taskkill.exe", {{"exit_code", 128}}}}},
  };
  add_file("C:\\Windows\\System32\\cmd.exe", "");
  add_file("C:\\Windows\\System32\\diskperf.exe", "");
  add_file("C:\\Windows\\System32\\taskkill.exe", "");
}

MachineBuilder MachineBuilder::default_machine() {
  MachineBuilder b;
  // A host already set up for the server: hardware GPU scheduling is on, so its first start
  // needs no reboot.
  b.state_["registry"][kGraphicsDriversKey][kHwSchMode] = {{"type", 4}, {"data", 2}};
  b.add_gpu(GpuSpec{});
  b.add_disk(DiskSpec{.id = "sys0", .serial = "SIMSYS000001", .system = true});
  // Eight NVMe controllers in slots 1-8, the first four on NUMA node 0, the rest on node 1.
  for (int i = 0; i < 8; ++i) {
    char bdf[16], port[16], serial[24];
    // For i = 5 this gives the address 0000:d9:00.0 below root port 0000:d7:03.0, with serial
    // SIMN00001005, slot 6 and node 1. Each controller gets its own bus and its own root port.
    std::snprintf(bdf, sizeof bdf, "0000:%02x:00.0", (i < 4 ? 0x5e : 0xd8) + (i % 4));
    std::snprintf(port, sizeof port, "0000:%02x:%02x.0", i < 4 ? 0x5d : 0xd7, 2 + (i % 4));
    std::snprintf(serial, sizeof serial, "SIMN%08d", 1000 + i);
    b.add_nvme(NvmeSpec{.id = "nvme" + std::to_string(i),
                        .bdf = bdf,
                        .root_port = port,
                        .slot = i + 1,
                        .numa_node = i < 4 ? 0 : 1,
                        .serial = serial});
  }
  // Must follow the add_nvme calls: the LED files and bays are made for the root ports that stand
  // in the builder at this moment.
  add_default_led_files(b);
  add_install_files(b);
  return b;
}

// The image path comes from the id alone, so ids must differ between devices; two with the same
// id, disks included, would share one backing file.
MachineBuilder& MachineBuilder::add_nvme(const NvmeSpec& s) {
  state_["nvme"].push_back({
      {"id", s.id},
      {"bdf", s.bdf},
      {"root_port", s.root_port},
      {"slot", s.slot},
      {"numa_node", s.numa_node},
      {"vendor_id", s.vendor_id},
      {"subsystem_vendor_id", s.subsystem_vendor_id},
      {"model", s.model},
      {"serial", s.serial},
      {"firmware", s.firmware},
      {"subnqn", s.subnqn},
      {"version", s.version},
      {"namespace", {{"size_bytes", s.size_bytes}, {"lba_bytes", s.lba_bytes}, {"image", "disks/" + s.id + ".img"}}},
      {"driver", s.driver},
  });
  if (!s.root_port.empty()) {
    bool known = false;
    // A root port is entered once, so with several controllers below the same port the slot of the
    // first one added stands. A controller without a root port adds no entry.
    for (auto& p : state_["pci"]["root_ports"]) known = known || p["bdf"] == s.root_port;
    if (!known)
      state_["pci"]["root_ports"].push_back({{"bdf", s.root_port}, {"slot", s.slot}, {"slot_led", true}, {"npem", false}});
  }
  return *this;
}

MachineBuilder& MachineBuilder::add_disk(const DiskSpec& s) {
  state_["disks"].push_back({
      {"id", s.id},
      {"bus", s.bus},
      {"vendor", s.vendor},
      {"product", s.product},
      {"serial", s.serial},
      {"size_bytes", s.size_bytes},
      {"numa_node", s.numa_node},
      {"image", "disks/" + s.id + ".img"},
      {"system", s.system},
  });
  // The extent length is unsigned, so a system disk must be larger than 1 MiB or the subtraction
  // wraps. The default 64 GiB disk gives 68719476736 - 1048576 = 68718428160 bytes. Volume name
  // and mount point are fixed, which leaves room for one system disk per machine.
  if (s.system) {
    // The C: volume fills the disk behind a 1 MiB gap.
    state_["volumes"].push_back({
        {"name", "\\\\?\\Volume{4c1b2a90-0000-0000-0000-100000000000}\\"},
        {"mount_points", {"C:\\"}},
        {"extents", {{{"disk", s.id}, {"offset", 1 << 20}, {"length", s.size_bytes - (1 << 20)}}}},
    });
  }
  return *this;
}

MachineBuilder& MachineBuilder::add_gpu(const GpuSpec& s) {
  state_["gpus"].push_back({
      {"name", s.name},
      {"uuid", s.uuid},
      {"pci_bus_id", s.pci_bus_id},
      {"sm_count", s.sm_count},
      {"cc_major", s.cc_major},
      {"cc_minor", s.cc_minor},
      {"memory_bytes", s.memory_bytes},
      {"numa_node", s.numa_node},
  });
  return *this;
}

// Replaces the whole section, so other keys put there through state() are lost.
MachineBuilder& MachineBuilder::set_sysinfo(const std::string& manufacturer, const std::string& model,
                                            const std::string& product_version, const std::string& bios_version) {
  state_["sysinfo"] = {{"manufacturer", manufacturer},
                       {"model", model},
                       {"product_version", product_version},
                       {"bios_version", bios_version}};
  return *this;
}

MachineBuilder& MachineBuilder::set_env(const std::string& name, const std::string& value) {
  state_["host"]["env"][name] = value;
  return *this;
}

MachineBuilder& MachineBuilder::set_cpu(const std::string& brand, int count) {
  state_["host"]["cpu_brand"] = brand;
  state_["host"]["cpu_count"] = count;
  return *this;
}

// Takes a drive letter, a colon and a slash of either kind, since write_media() cuts off exactly
// these three characters. Entries are not merged: two for one path are both written, in the order
// they were added.
MachineBuilder& MachineBuilder::add_file(const std::string& windows_path, const std::string& content) {
  if (windows_path.size() < 3 || windows_path[1] != ':' || (windows_path[2] != '\\' && windows_path[2] != '/'))
    throw std::invalid_argument("not a drive path: " + windows_path);
  files_.emplace_back(windows_path, content);
  return *this;
}

void MachineBuilder::write(const std::string& given) const {
  // All of it in the folder judged: no link on the way is read again.
  const std::string folder = judge_machine_folder(given);
  write_media(folder);
  // The state goes out last, so when creating the media throws, this call has not written
  // machine.json.
  write_machine_file(folder, state_);
}

void MachineBuilder::write_media(const std::string& folder) const {
  // Opening an image creates the file but not its parent, so the folder has to exist before the
  // loops below.
  make_machine_folders(folder + "/disks");
  for (const char* d : {"drives/C/Program Files/Tessaradisk/bin", "drives/C/Program Files/Tessaradisk/conf",
                        "drives/C/Program Files/Tessaradisk/logs", "drives/C/Program Files/Tessaradisk/l10n",
                        "drives/C/Program Files/Tessaradisk/led_conf", "drives/C/Windows/INF",
                        "drives/C/Windows/Temp", "drives/C/ProgramData"})
    make_machine_folders(folder + "/" + d);
  // The state is const here, and operator[] on a const json object requires the key to exist. Code
  // that edits state() must keep "nvme" and "disks", and the image and size of each entry.
  for (auto& n : state_["nvme"]) make_sparse(folder + "/" + n["namespace"]["image"].get<std::string>(), n["namespace"]["size_bytes"]);
  for (auto& d : state_["disks"]) make_sparse(folder + "/" + d["image"].get<std::string>(), d["size_bytes"]);
  for (const auto& [windows_path, content] : files_) {
    // Maps a Windows path into the machine's folder: "c:\Temp\a.txt" loses "c:\", and becomes
    // drives/C/Temp/a.txt. The drive letter is upper-cased because host file names are
    // case-sensitive and the folders above use "C".
    std::string rel = windows_path.substr(3);
    for (char& c : rel)
      if (c == '\\') c = '/';
    fs::path host = fs::path(folder) / "drives" / std::string(1, static_cast<char>(std::toupper((unsigned char)windows_path[0]))) / rel;
    make_machine_folders(host.parent_path().string());
    write_machine_text(host.string(), content);
  }
}

TestMachine::TestMachine(const MachineBuilder& builder) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/jolvo-machine-XXXXXX";
  // mkdtemp replaces the X characters in place and creates the folder for the owner only, so
  // pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary machine folder");
  folder_ = pattern;
  builder.write(folder_);
  Machine::use(folder_);
}

TestMachine::~TestMachine() {
  // Released before the files go, so the process does not keep a machine whose folder is being
  // deleted. The error_code overload reports a failed removal in ec instead of throwing out of the
  // destructor.
  Machine::release_if(folder_);
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string TestMachine::host_path(const std::string& windows_path) const { return resolve_path(windows_path).path; }

}  // namespace sim
