// Test view of the simulated CryptoAPI.
#pragma once

#include <cstddef>

namespace sim {

// Provider contexts and hash objects not yet released or destroyed.
size_t live_crypt_objects();

}  // namespace sim
