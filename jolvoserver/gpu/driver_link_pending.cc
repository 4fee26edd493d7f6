// The driver channel is not in this tree yet: every command fails, as with no driver present.
// Replaced by the real wrappers when the platform's driver requests land.
#include "jolvoserver/gpu/driver_link.h"

uint64_t gpu_driver_map(const std::shared_ptr<JolvoHandle>&, uint64_t, uint64_t) { return 0; }
void gpu_driver_unmap(const std::shared_ptr<JolvoHandle>&, uint64_t, uint64_t, uint64_t) {}
int gpu_driver_dma_pool(const std::shared_ptr<JolvoHandle>&, void*) { return -5; }
int gpu_driver_prealloc(const std::shared_ptr<JolvoHandle>&, void*) { return -5; }
