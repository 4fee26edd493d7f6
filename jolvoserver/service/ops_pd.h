// Helpers of the physical-drive operations.
#pragma once

#include <string>

struct NvmeCapabilityInfo;

// Empty when the NVMe controller can serve as a PD, else the reason it cannot.
std::string check_nvme_capabilities(const NvmeCapabilityInfo& info);
// A PhysicalDriveMarker from its word, in any case; PDM_UNKNOWN for other words.
int pd_marker_from_string(const std::string& text);
// The word of a PhysicalDriveType ("NVME_PCI", "SCSI", ...), "UNKNOWN" for other values.
std::string pd_type_word(int type);
