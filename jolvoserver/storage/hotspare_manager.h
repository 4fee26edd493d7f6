// Hot-spare bookkeeping: which unconfigured PDs serve which DGs (-1: every DG without its own).
// The service core owns one, over its storage context, and calls it under its service mutex.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/storage_context.h"

using PdGuidMap = std::map<std::string, PhysicalDrivePtr>;

class HotspareManager {
 public:
  // The spares are loaded from and saved to the context's configuration; `storage` must outlive
  // the manager.
  explicit HotspareManager(const StorageContext& storage) : storage_(&storage) {}

  // From the configuration's hotspares; a GUID that names no PD of `pds` is dropped.
  static void load_hotspares(HotspareManager& manager, const PdGuidMap& pds);
  static void set_spare(HotspareManager& manager, const PhysicalDrivePtr& pd, const std::set<int>& dg_ids);
  void remove_spare(const std::string& guid);
  void remove_dg(int dg_id);
  int get_spare_dgs(const std::string& guid, std::set<int>& dg_ids) const;
  // The usable spares of the DG in GUID order: its dedicated ones while it has any, else the
  // global ones; only PDs still spares, unconfigured good and large enough. kErrNotFound when none.
  int pick_spare(int dg_id, uint64_t required_sectors, std::set<std::string>& candidates) const;
  void save_hotspares() const;

  std::map<std::string, PhysicalDrivePtr> spare_drives;
  std::map<std::string, std::set<int>> spare_targets;
  std::map<int, std::set<std::string>> dg_spares;

 private:
  const StorageContext* storage_;
  static void add(HotspareManager& manager, const std::string& guid, int dg_id, const PhysicalDrivePtr& pd);
};
