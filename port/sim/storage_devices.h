// The machine's storage: NVMe controllers (bound to the inbox driver or to "Jolvo NVMe
// Controller") with their root ports, their disks while inbox-bound, the other disks, and the
// volumes, all in the device tree; the disk, controller and volume handles that answer the
// storage control codes and media I/O; driver installation that moves a controller between drivers.
//
// machine.json "nvme" entries (besides what the builder writes) may carry "oacs", "oncs", "vwc",
// "nn", "dlfeat", "vwc_enabled", "smart": {...}, "eui64" (hex), "compatible_drivers":
// [{"description", "inf"}], "install_needs_reboot"; "disks" entries "designators":
// [{"code_set", "type", "association", "text" | "hex"}], "short_io" (transfers move half);
// "volumes" entries "lock_failures" (that many locks fail before one succeeds).
// Journals: "disk_control" (lock, dismount, unlock, attributes, cache, layout, GetLogicalDrives),
// "driver_install".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "port/sim/device_tree.h"
#include "port/sim/machine.h"

namespace sim {

inline constexpr const char* kInboxNvmeDescription = "Standard NVM Express Controller";
inline constexpr const char* kJolvoNvmeDescription = "Jolvo NVMe Controller";

class StorageDevices : public Module {
 public:
  StorageDevices();
  ~StorageDevices() override;
  const char* name() const override { return "storage"; }
  void load(Machine& machine, const json& state) override;

  // Verbs: pull id=..., insert id=..., help.
  json control(const std::string& verb, const json& args) override;

  // The controller's nodes follow its binding in machine.json; `raise` announces its disk.
  void refresh_controller(const std::string& id, bool raise);

  // Pulls an NVMe controller or a plain disk out of the running machine and puts it back, its
  // media kept: its devices leave the tree (and a controller its PCI slot) with removal events
  // and come back with arrivals. Throws std::invalid_argument for an unknown id or a drive that
  // is already out (or in).
  void pull(const std::string& id);
  void insert(const std::string& id);
  bool pulled(const std::string& id) const;
  // Counts the pulls and insertions.
  uint64_t pulled_generation() const { return pulled_generation_.load(std::memory_order_acquire); }

  // What every open of a disk device reads of it. A node never changes (a change replaces it), so
  // this is read once for each node.
  struct DiskFacts {
    std::shared_ptr<const DeviceNode> node;
    const json* fields = nullptr;  // the node's extra["disk"]
    int number = -1;
    uint32_t sector = 512;
    uint64_t length = 0;
    std::string nvme;
    bool short_io = false;
    std::string image;  // the image's host path; empty for a disk without media
  };
  std::shared_ptr<const DiskFacts> disk_facts(const std::shared_ptr<const DeviceNode>& node);

  // Live disk state, by disk number.
  uint64_t disk_attributes(int number) const;
  // Whether any machine of the process had a disk's attributes set: until then every disk's are 0.
  static bool any_disk_attributes();
  void set_disk_attributes(int number, uint64_t attributes, uint64_t mask);
  std::optional<uint32_t> feature(const std::string& controller_id, uint32_t fid) const;
  void set_feature(const std::string& controller_id, uint32_t fid, uint32_t value);
  // Lock of a volume: false while its failures last.
  bool try_lock(const std::string& volume);
  void unlock(const std::string& volume);

  static std::string controller_instance(const json& controller);
  static std::string controller_interface(const json& controller);
  static std::string nvme_disk_instance(const json& controller);
  static std::string nvme_disk_interface(const json& controller);

 private:
  mutable std::mutex mutex_;
  std::map<int, uint64_t> attributes_;
  // One for each instance id: the last node asked for (which the facts keep). Found by the node,
  // so a lookup compares pointers only.
  std::vector<std::pair<const DeviceNode*, std::shared_ptr<const DiskFacts>>> facts_;
  std::map<std::string, std::map<uint32_t, uint32_t>> features_;
  std::map<std::string, int> lock_failures_;
  std::map<std::string, bool> locked_;
  std::set<std::string> pulled_;
  std::atomic<uint64_t> pulled_generation_{0};
  int opener_ = 0;
};

StorageDevices& storage_devices();

}  // namespace sim
