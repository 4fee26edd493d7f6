// md drive groups on a Linux host: the md drive-group file, the live state from mdadm and sysfs,
// and the fstab and systemd pieces of the mount dependencies. Everything goes through Host().
#pragma once

#include <map>
#include <string>
#include <vector>

#include "jolvoctl/internal/mdutil/host.h"
#include "jolvoctl/internal/mdutil/md.h"

namespace jolvoctl::mdutil {

inline constexpr const char* kMDConfigPath = "/etc/jolvo/jolvo_md.conf";
inline constexpr const char* kMDLockPath = "/var/lock/jolvo_md.lock";

std::map<std::string, std::string> parseKeyValuePair(const std::string& text);
std::string trimPartitionSuffix(const std::string& path);

class LinuxMDReader : public MDReader {
 public:
  Error LoadMDConfig(::jvapi::MDConfig* config) override;
  Error GetMDInfoByUUID(const std::string& uuid, MD* md) override;
  Error GetNvmeDevicePath(const std::string& nqn, std::string* path) override;
  std::string GetPDState(const ::jvapi::MDDriveGroup& dg, const std::string& nqn) override;
  std::string GetDGState(const ::jvapi::MDDriveGroup& dg) override;
  std::string VDDevicePath(const std::string& md_uuid) override;
  Error DeleteDG(uint32_t dg_id) override;

  Error GetMDInfo(const std::string& device_path, MD* md);
  // The caller holds the md file's lock.
  Error SaveMDConfig(const ::jvapi::MDConfig& config);
};

struct FstabEntry {
  std::string device, mount_point, type, options;
};
// The entries of "/etc/fstab"; a line that breaks the format fails the whole read.
Error ReadFstab(std::vector<FstabEntry>* entries);
Error GetFSTABDevName(const std::string& field, std::string* name);
std::string GetStripecacheBackendDev(const std::string& name);

// systemd's path escaping ("/srv/a-b" gives "srv-a\x2db", "/" gives "-") and its reverse.
std::string EscapeMountPath(const std::string& mount_point);
std::string UnescapeMountPath(const std::string& unit);

inline constexpr const char* kSystemdUnitFolder = "/etc/systemd/system";
inline constexpr const char* kDropInContent = "[Unit]\nBindsTo=jolvo.service\nAfter=jolvo.service\n";
std::string DropInFolder(const std::string& unit);  // "/etc/systemd/system/<unit>.mount.d"

}  // namespace jolvoctl::mdutil
