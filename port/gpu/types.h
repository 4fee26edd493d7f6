// Types of the GPU port: device addresses, our own error codes, the GPU module's kernels and
// variables. Our own declarations; no vendor header is included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gpu {

// An address in the GPU's address space. Never dereferenced by the host.
using DevPtr = uint64_t;

// Results of the runtime calls.
enum Error : int {
  Success = 0,
  ErrorInvalidValue = 1,
  ErrorMemoryAllocation = 2,
  ErrorInitialization = 3,
  ErrorNoDevice = 4,
  ErrorInvalidDevice = 5,
  ErrorInvalidSymbol = 6,
  ErrorInvalidDevicePointer = 7,
  ErrorInvalidConfiguration = 8,
  ErrorInvalidResourceHandle = 9,
  ErrorHostMemoryAlreadyRegistered = 10,
  ErrorHostMemoryNotRegistered = 11,
  ErrorNotReady = 12,
  ErrorLaunchFailure = 13,
  ErrorIllegalAddress = 14,
  ErrorSetOnActiveProcess = 15,
  ErrorNotSupported = 16,
  ErrorUnknown = 17,
};

// Streams are opaque; nullptr is the default stream.
struct StreamObject;
using Stream = StreamObject*;

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// The six kernels of the GPU module.
enum class Kernel : int {
  gpu_post_upload_init,
  gpu_ipc_init,
  gpu_queue_init,
  gpu_run_prep,
  gpu_nvme_main,
  gpu_k2,
};
constexpr int kKernelCount = 6;
const char* kernel_name(Kernel k);

// Arguments of a launch: every kernel of the module takes at most two integer arguments.
struct KernelArgs {
  uint64_t a0 = 0;
  uint64_t a1 = 0;
};

// The device variables of the GPU module the host touches.
enum class Symbol : int {
  dma_pool,
  addr_offs,
  nvme_qps,
  kern_paddr_tbls,
  gpu_paddr_tbls,
  bar1_paddr_base,
  bar1_gaddr_base,
  bar1_page_nr,
  bar1_paddr_tbl,
  bar1_gaddr_pdprp,
  bar1_gaddr_pdp2p,
  bar1_counter_pages,
  cc_event_nr,
  cc_event_list,
  globalPrintfBuffer,
  printfBufferPtr,
  printfBufferLength,
  raid_pool_used,
  raid_cmd_pool,
  pjob_pool,
};
constexpr int kSymbolCount = 20;
const char* symbol_name(Symbol s);
size_t symbol_size(Symbol s);

}  // namespace gpu
