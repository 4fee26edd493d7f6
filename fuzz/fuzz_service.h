// What the targets over a running service in this process share: the one rig of the run, and
// libFuzzer's arguments with its leak check off (this file defines LLVMFuzzerInitialize): the
// service's threads (GPU, worker, drive bring-up tasks) keep running from one input into the
// next, and the check would take what they hold at that moment for leaks. Memory is still checked
// by AddressSanitizer on every access.
#pragma once

#include <cstdint>

#include "bench/service_rig.h"

namespace fuzz {

// The rig of this run, made and started on the first call (`drives` NVMe drives of `bytes` each,
// logging off) and kept until exit, where its service is stopped while the logger and the machine
// still exist.
bench::ServiceRig& service_rig(int drives, uint64_t bytes);

}  // namespace fuzz
