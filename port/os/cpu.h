// The processor's identification instruction.
#pragma once

#include <cstdint>

namespace os {

// EAX, EBX, ECX, EDX of one leaf (sub-leaf 0).
void cpuid(uint32_t leaf, uint32_t regs[4]);

}  // namespace os
