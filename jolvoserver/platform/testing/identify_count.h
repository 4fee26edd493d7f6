// Counts the NVMe Identify commands the simulated machine's devices are sent while it lives.
#pragma once

#include <cstdint>

#include "jolvoserver/platform/nvme_passthrough.h"
#include "port/sim/faults.h"

class IdentifyCount {
 public:
  // A rule that matches every Identify query and never fires: its count of seen calls is the tally.
  IdentifyCount()
      : id_(sim::faults().add({.fn = "DeviceIoControl",
                               .match =
                                   [](const sim::CallInfo& c) {
                                     return c.code == IOCTL_STORAGE_QUERY_PROPERTY && c.input.size() >= 16 &&
                                            c.input[12] == 1;  // protocol data type: Identify
                                   },
                               .nth = UINT32_MAX,
                               .times = 0,
                               .label = "identify count"})) {}
  ~IdentifyCount() { sim::faults().remove(id_); }
  IdentifyCount(const IdentifyCount&) = delete;
  IdentifyCount& operator=(const IdentifyCount&) = delete;

  uint32_t total() const {
    for (const auto& s : sim::faults().status())
      if (s.id == id_) return s.seen;
    return 0;
  }

 private:
  int id_;
};
