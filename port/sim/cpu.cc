// CPUID of the simulated host: the brand leaves answer machine.json "host.cpu_brand" when the
// machine sets it; every other leaf is the build host's own (zeros off x86).
#include <algorithm>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "port/os/cpu.h"
#include "port/sim/machine.h"

namespace os {

void cpuid(uint32_t leaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  sim::json host = sim::Machine::get().section("host");
  if (host.contains("cpu_brand") && host["cpu_brand"].is_string()) {
    if (leaf == 0x80000000u) {
      regs[0] = 0x80000004u;
      return;
    }
    if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
      std::string brand = host["cpu_brand"].get<std::string>();
      char block[48] = {};
      std::memcpy(block, brand.data(), std::min<size_t>(brand.size(), sizeof block));
      std::memcpy(regs, block + 16 * (leaf - 0x80000002u), 16);
      return;
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(leaf, 0, &a, &b, &c, &d)) {
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
  }
#endif
}

}  // namespace os
