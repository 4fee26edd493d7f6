// Helpers of the physical-drive operations.
#pragma once

#include <string>

#include "jolvoserver/service/query_words.h"

struct NvmeCapabilityInfo;

// Empty when the NVMe controller can serve as a PD, else the reason it cannot.
std::string check_nvme_capabilities(const NvmeCapabilityInfo& info);
// A PhysicalDriveMarker from its word, in any case; PDM_UNKNOWN for other words.
int pd_marker_from_string(const std::string& text);
