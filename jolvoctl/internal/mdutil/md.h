// The Linux md drive groups that the client keeps itself: their configuration and live state,
// as the list, describe and delete commands read them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "jolvoapi_private.pb.h"
#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::mdutil {

// The live state of one md array.
struct MD {
  std::string Name, Metadata, UUID, Level, State;
  int64_t NrDevices = 0;
  std::map<uint32_t, std::string> Devices;
  std::map<std::string, std::string> DeviceState;
  uint64_t Capacity = 0;
  double SyncStatus = 0;
  uint64_t SyncPos = 0;
};

// Where the md configuration and state come from.
class MDReader {
 public:
  virtual ~MDReader() = default;
  // The md drive-group file; a missing file is an empty configuration.
  virtual Error LoadMDConfig(::jvapi::MDConfig* config) = 0;
  virtual Error GetMDInfoByUUID(const std::string& uuid, MD* md) = 0;
  // "/dev/nvmeXnY" of the namespace whose subsystem has `nqn`.
  virtual Error GetNvmeDevicePath(const std::string& nqn, std::string* path) = 0;
  virtual std::string GetPDState(const ::jvapi::MDDriveGroup& dg, const std::string& nqn) = 0;
  virtual std::string GetDGState(const ::jvapi::MDDriveGroup& dg) = 0;
  // "/dev/" + the last element of the md-uuid link's target; empty when unreadable.
  virtual std::string VDDevicePath(const std::string& md_uuid) = 0;
  // Removes an md drive group and its members from the file; status 5 "DG%d not found" when
  // the file has no such group.
  virtual Error DeleteDG(uint32_t dg_id) = 0;
};

// The reader of a host without md drive groups. This is the configuration every host has
// until it keeps md drive groups (and the only one on Windows hosts): no file, so an empty
// configuration, no arrays, no namespaces; deleting a group finds none.
class EmptyMDReader : public MDReader {
 public:
  Error LoadMDConfig(::jvapi::MDConfig* config) override;
  Error GetMDInfoByUUID(const std::string& uuid, MD* md) override;
  Error GetNvmeDevicePath(const std::string& nqn, std::string* path) override;
  std::string GetPDState(const ::jvapi::MDDriveGroup& dg, const std::string& nqn) override;
  std::string GetDGState(const ::jvapi::MDDriveGroup& dg) override;
  std::string VDDevicePath(const std::string& md_uuid) override;
  Error DeleteDG(uint32_t dg_id) override;
};

// The process's reader (on Linux the host's md arrays through Host(), elsewhere EmptyMDReader,
// unless replaced).
MDReader& Reader();
// Replaces the reader; returns the previous one. Tests use it for fixtures.
std::unique_ptr<MDReader> SetReader(std::unique_ptr<MDReader> reader);

}  // namespace jolvoctl::mdutil
