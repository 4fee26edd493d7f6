#include "tools/jolvo-sim/storage_verbs.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "port/sim/builder.h"
#include "port/sim/machine.h"

namespace jolvo_sim {
namespace {

namespace fs = std::filesystem;

sim::NvmeSpec g_nvme;
uint64_t g_nvme_mib = 4096;
sim::DiskSpec g_disk;
uint64_t g_disk_mib = 65536;
std::string g_remove_id;
std::optional<std::string> g_maker, g_model, g_version, g_bios, g_cpu;

bool known_id(const sim::json& state, const std::string& id) {
  for (const char* list : {"nvme", "disks"})
    for (auto& e : state.value(list, sim::json::array()))
      if (e.value("id", "") == id) return true;
  return false;
}

}  // namespace

StorageVerbs add_storage_verbs(CLI::App& app) {
  StorageVerbs v;
  v.add = app.add_subcommand("add", "add an NVMe controller or a disk to a stopped machine");
  v.add->require_subcommand(1);
  v.add_nvme = v.add->add_subcommand("nvme", "an NVMe controller with one namespace");
  v.add_nvme->add_option("id", g_nvme.id, "name, also of its backing file")->required();
  v.add_nvme->add_option("--bdf", g_nvme.bdf, "PCI address, e.g. 0000:5e:00.0")->required();
  v.add_nvme->add_option("--root-port", g_nvme.root_port, "PCI address of the root port above it");
  v.add_nvme->add_option("--slot", g_nvme.slot, "slot number of that root port");
  v.add_nvme->add_option("--numa", g_nvme.numa_node, "NUMA node");
  v.add_nvme->add_option("--serial", g_nvme.serial, "serial number")->required();
  v.add_nvme->add_option("--model", g_nvme.model, "model number");
  v.add_nvme->add_option("--subnqn", g_nvme.subnqn, "subsystem NQN (empty: reported blank)");
  v.add_nvme->add_option("--size-mib", g_nvme_mib, "namespace size in MiB");
  v.add_nvme->add_option("--driver", g_nvme.driver, "inbox or jolvo")->check(CLI::IsMember({"inbox", "jolvo"}));
  v.add_disk = v.add->add_subcommand("disk", "a SATA/SAS disk");
  v.add_disk->add_option("id", g_disk.id, "name, also of its backing file")->required();
  v.add_disk->add_option("--vendor", g_disk.vendor, "vendor id");
  v.add_disk->add_option("--product", g_disk.product, "product id");
  v.add_disk->add_option("--serial", g_disk.serial, "serial number")->required();
  v.add_disk->add_option("--bus", g_disk.bus, "sata or sas")->check(CLI::IsMember({"sata", "sas"}));
  v.add_disk->add_option("--size-mib", g_disk_mib, "size in MiB");
  v.add_disk->add_option("--numa", g_disk.numa_node, "NUMA node");
  v.remove = app.add_subcommand("remove", "remove an NVMe controller or a disk (and its media) from a stopped machine");
  v.remove->add_option("id", g_remove_id, "its name")->required();
  v.set = app.add_subcommand("set", "set the system information of a stopped machine");
  v.set->add_option("--manufacturer", g_maker, "Win32_ComputerSystem.Manufacturer");
  v.set->add_option("--model", g_model, "Win32_ComputerSystem.Model");
  v.set->add_option("--product-version", g_version, "Win32_ComputerSystemProduct.Version");
  v.set->add_option("--bios-version", g_bios, "Win32_BIOS.SMBIOSBIOSVersion");
  v.set->add_option("--cpu-brand", g_cpu, "processor brand string");
  return v;
}

int run_storage_verbs(const StorageVerbs& v, const std::string& folder) {
  if (!v.add->parsed() && !v.remove->parsed() && !v.set->parsed()) return -1;
  if (!sim::machine_exists(folder)) {
    std::cerr << "jolvo-sim: no machine in " << folder << " (run `jolvo-sim init`)\n";
    return 1;
  }
  // Hardware changes only while no server uses the machine.
  if (fs::exists(folder + "/control.sock")) {
    std::cerr << "jolvo-sim: the machine in " << folder << " is in use by a running server; stop it first\n";
    return 1;
  }
  sim::json state = sim::read_machine_file(folder);
  if (v.add->parsed()) {
    std::string id = v.add_nvme->parsed() ? g_nvme.id : g_disk.id;
    if (id.empty() || id.find_first_of("/\\") != std::string::npos) {
      std::cerr << "jolvo-sim: not a device name: " << id << "\n";
      return 1;
    }
    if (known_id(state, id)) {
      std::cerr << "jolvo-sim: the machine already has " << id << "\n";
      return 1;
    }
    sim::MachineBuilder b;
    b.state() = state;
    if (v.add_nvme->parsed()) {
      g_nvme.size_bytes = g_nvme_mib << 20;
      b.add_nvme(g_nvme);
    } else {
      g_disk.size_bytes = g_disk_mib << 20;
      b.add_disk(g_disk);
    }
    b.write(folder);  // makes the backing file; existing ones are kept
    std::cout << "added " << id << "\n";
    return 0;
  }
  if (v.remove->parsed()) {
    bool found = false;
    for (const char* list : {"nvme", "disks"}) {
      auto& entries = state[list];
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].value("id", "") != g_remove_id) continue;
        std::string image = entries[i].contains("namespace") ? entries[i]["namespace"].value("image", "")
                                                              : entries[i].value("image", "");
        entries.erase(i);
        if (!image.empty()) fs::remove(folder + "/" + image);
        found = true;
        break;
      }
    }
    if (!found) {
      std::cerr << "jolvo-sim: the machine has no " << g_remove_id << "\n";
      return 1;
    }
    // Volumes on the disk go with it.
    auto& volumes = state["volumes"];
    for (size_t i = volumes.size(); i-- > 0;)
      for (auto& e : volumes[i].value("extents", sim::json::array()))
        if (e.value("disk", "") == g_remove_id) {
          volumes.erase(i);
          break;
        }
    sim::write_machine_file(folder, state);
    std::cout << "removed " << g_remove_id << "\n";
    return 0;
  }
  if (g_maker) state["sysinfo"]["manufacturer"] = *g_maker;
  if (g_model) state["sysinfo"]["model"] = *g_model;
  if (g_version) state["sysinfo"]["product_version"] = *g_version;
  if (g_bios) state["sysinfo"]["bios_version"] = *g_bios;
  if (g_cpu) state["host"]["cpu_brand"] = *g_cpu;
  sim::write_machine_file(folder, state);
  std::cout << "system information set\n";
  return 0;
}

}  // namespace jolvo_sim
