// Words of the drive and group replies.
#pragma once

#include <string>

#include "jolvoapi_public.pb.h"

// "low", "normal", "high"; "(null)" for any other speed.
std::string rebuild_speed_to_string(int speed);
// "NVME_PCI", "NVME_FABRIC", "SCSI", "FAKE", "GENERIC_BLK", "NVME_FABRIC_NS"; "UNKNOWN" otherwise.
std::string pd_type_to_string(int type);
