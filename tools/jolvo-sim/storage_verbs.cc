/*
 * Changes the hardware and system information of a stopped machine by editing its machine.json.
 * Registering the verbs binds their options to the file-level variables below, the command-line
 * parse fills those, and the run function then reads them, so the calls must come in that order.
 * Each change happens in a callback that edits the state in memory. Backing files are made or
 * deleted only after that update has succeeded, so a refused change leaves them alone.
 */
#include "tools/jolvo-sim/storage_verbs.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "port/sim/builder.h"
#include "port/sim/machine.h"

namespace jolvo_sim {
namespace {

namespace fs = std::filesystem;

// These live at file level because CLI11 holds references to them after the registering function
// has returned. Their initial values are the defaults of options that are not given.
sim::NvmeSpec g_nvme;
// Sizes are taken in MiB, apart from the spec, and turned into bytes when the device is added.
uint64_t g_nvme_mib = 4096;
sim::DiskSpec g_disk;
uint64_t g_disk_mib = 65536;
std::string g_remove_id;
// Optional, so that an option not given, which leaves the field alone, differs from one given as
// an empty string, which overwrites it.
std::optional<std::string> g_maker, g_model, g_version, g_bios, g_cpu, g_hw_sch_mode;

// Marks the refusals raised in this code, so that they are reported here, while other exceptions
// pass on to the caller.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks through controllers and disks together: `remove` takes a bare id and searches both lists,
// so an id must be unique across them.
bool known_id(const sim::json& state, const std::string& id) {
  for (const char* list : {"nvme", "disks"})
    for (auto& e : state.value(list, sim::json::array()))
      if (e.value("id", "") == id) return true;
  return false;
}

}  // namespace

// The returned pointers belong to `app` and are good only as long as it lives; they are kept to
// ask later which verb was parsed.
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
  v.set->add_option("--hw-sch-mode", g_hw_sch_mode, "registry HwSchMode of the GPU scheduling: a number, or none to clear it")
      ->check([](const std::string& t) {
        // CLI11 takes an empty string as "valid" and any other as the error text. Fewer than 10
        // characters means at most 999999999, which fits in 32 bits, so the later std::stoul
        // cannot go out of range.
        return t == "none" || (!t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos)
                   ? std::string()
                   : std::string("a number or none");
      });
  return v;
}

int run_storage_verbs(const StorageVerbs& v, const std::string& folder) {
  // -1 tells the caller to go on with its other subcommands; 0 and 1 are exit codes.
  if (!v.add->parsed() && !v.remove->parsed() && !v.set->parsed()) return -1;
  if (!sim::machine_exists(folder)) {
    std::cerr << "jolvo-sim: no machine in " << folder << " (run `jolvo-sim init`)\n";
    return 1;
  }
  // An early look that gives a helpful message. A server can still start after it, which the
  // update reports with MachineServed, caught at the end.
  if (refuse_if_served(folder, v.set->parsed() ? "set" : v.add->parsed() ? "add" : "remove")) return 1;
  // Each verb is one read-modify-write of machine.json: a refusal throws and leaves it as it was.
  try {
    if (v.add->parsed()) {
      std::string id = v.add_nvme->parsed() ? g_nvme.id : g_disk.id;
      // The id also names the backing file, so a path separator in it would point to another
      // folder.
      if (id.empty() || id.find_first_of("/\\") != std::string::npos) throw Refusal("not a device name: " + id);
      // Declared outside the callback because write_media needs the builder, with the new device
      // in it, after the file has been updated.
      sim::MachineBuilder b;
      sim::update_stopped_machine_file(folder, [&](sim::json& state) {
        if (known_id(state, id)) throw Refusal("the machine already has " + id);
        // The builder works on its own state, so the present machine is copied in, the device
        // added, and the result copied back.
        b.state() = state;
        if (v.add_nvme->parsed()) {
          // A shift by 20 turns MiB into bytes: the default 4096 becomes 4294967296, that is 4
          // GiB.
          g_nvme.size_bytes = g_nvme_mib << 20;
          b.add_nvme(g_nvme);
        } else {
          g_disk.size_bytes = g_disk_mib << 20;
          b.add_disk(g_disk);
        }
        state = b.state();
      });
      b.write_media(folder);  // makes the backing file; existing ones are kept
      std::cout << "added " << id << "\n";
      return 0;
    }
    if (v.remove->parsed()) {
      // Noted while the entry still exists, since the file can be deleted only after the update,
      // when the entry is gone.
      std::string image;
      sim::update_stopped_machine_file(folder, [&](sim::json& state) {
        bool found = false;
        for (const char* list : {"nvme", "disks"}) {
          auto& entries = state[list];
          for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].value("id", "") != g_remove_id) continue;
            // A controller keeps the image name in its namespace, a disk at its top level. An
            // entry without one leaves this empty, and no file is deleted.
            image = entries[i].contains("namespace") ? entries[i]["namespace"].value("image", "")
                                                     : entries[i].value("image", "");
            // Erasing shifts the later entries down, so the loop is left at once; the outer loop
            // still goes on to the other list.
            entries.erase(i);
            found = true;
            break;
          }
        }
        if (!found) throw Refusal("the machine has no " + g_remove_id);
        // Volumes on the disk go with it.
        auto& volumes = state["volumes"];
        // Runs backwards because erasing moves later volumes down: after volume 1 of 0, 1, 2 goes,
        // old volume 2 sits at 1, and it has already been looked at. One extent on the removed
        // device is enough to drop the whole volume, even if it also spans others.
        for (size_t i = volumes.size(); i-- > 0;)
          for (auto& e : volumes[i].value("extents", sim::json::array()))
            if (e.value("disk", "") == g_remove_id) {
              volumes.erase(i);
              // Needed after the erase: index i now means another volume or none, and a second
              // matching extent would erase that one too.
              break;
            }
      });
      // A file that is already gone is no error for fs::remove, so the removal still counts as
      // done.
      if (!image.empty()) fs::remove(folder + "/" + image);
      std::cout << "removed " << g_remove_id << "\n";
      return 0;
    }
    // Only the options given are written. Indexing with [] creates a missing "sysinfo" or "host"
    // object on the way.
    sim::update_stopped_machine_file(folder, [&](sim::json& state) {
      if (g_maker) state["sysinfo"]["manufacturer"] = *g_maker;
      if (g_model) state["sysinfo"]["model"] = *g_model;
      if (g_version) state["sysinfo"]["product_version"] = *g_version;
      if (g_bios) state["sysinfo"]["bios_version"] = *g_bios;
      if (g_cpu) state["host"]["cpu_brand"] = *g_cpu;
      if (g_hw_sch_mode) {
        // The option's check has already run, so the text is either "none" or one to nine digits,
        // and it is stored as a number, not as text.
        auto& key = state["registry"][sim::kGraphicsDriversKey];
        if (*g_hw_sch_mode == "none") key.erase(sim::kHwSchMode);
        else key[sim::kHwSchMode] = {{"type", 4}, {"data", std::stoul(*g_hw_sch_mode)}};
      }
    });
    std::cout << "system information set\n";
    return 0;
  } catch (const Refusal& r) {
    std::cerr << "jolvo-sim: " << r.what() << "\n";
    return 1;
  } catch (const sim::MachineServed&) {
    // A server started after the first look.
    refuse_if_served(folder, v.set->parsed() ? "set" : v.add->parsed() ? "add" : "remove");
    return 1;
  }
}

// Tells only how things stand at this moment and holds nothing, so callers must also handle a
// server that starts later. Prints nothing when it returns false.
bool refuse_if_served(const std::string& folder, const std::string& verb) {
  if (!sim::machine_served(folder)) return false;
  std::cerr << "jolvo-sim: a running server serves the machine in " << folder << "; `" << verb
            << "` changes only a stopped machine (use `jolvo-sim live MODULE VERB ...`, see `jolvo-sim live MODULE help`)\n";
  return true;
}

}  // namespace jolvo_sim
