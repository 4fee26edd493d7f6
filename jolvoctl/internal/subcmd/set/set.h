// Argument readers of `set consistency_check`.
#pragma once

#include <cstdint>

#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::set {

// `args`: schedule_mode <mode> [<y/m/d> <hour>]. The base time is the local hour in Unix seconds.
Error ParseScheduledMode(const Args& args, int* mode, uint64_t* base_epoch);
Error ParsePolicy(const Args& args, int* policy);

}  // namespace jolvoctl::set
