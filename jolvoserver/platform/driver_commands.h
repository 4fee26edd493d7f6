// The kernel driver's command set: codes, small records and one thin wrapper per command.
// Wrappers return 0 (or the value read back) on success and kErrIo after logging a failed request,
// unless noted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jolvoserver/platform/driver_request.h"

// CTL_CODE(FILE_DEVICE_CONTROLLER, function, METHOD_BUFFERED, FILE_ANY_ACCESS) = 0x40000 + 4 x function.
constexpr uint32_t jolvo_ioctl_code(uint32_t function) { return 0x40000 + function * 4; }

enum : uint32_t {
  IOCTL_DMA_POOL_GET = jolvo_ioctl_code(0x900),
  IOCTL_MAP_ADDR = jolvo_ioctl_code(0x901),
  IOCTL_UNMAP_ADDR = jolvo_ioctl_code(0x902),
  IOCTL_PREALLOC_MEM_GET = jolvo_ioctl_code(0x903),
  IOCTL_PCI_NVME_QUERY = jolvo_ioctl_code(0x904),
  IOCTL_PCI_NVME_DEALLOC = jolvo_ioctl_code(0x905),
  IOCTL_PCI_NVME_RESET = jolvo_ioctl_code(0x906),
  IOCTL_ID_ALLOC = jolvo_ioctl_code(0x907),
  IOCTL_ID_FREE = jolvo_ioctl_code(0x908),
  IOCTL_BLK_CREATE = jolvo_ioctl_code(0x909),
  IOCTL_BLK_DESTROY = jolvo_ioctl_code(0x90A),
  IOCTL_BLK_RESET = jolvo_ioctl_code(0x90B),
  IOCTL_DG_CREATE = jolvo_ioctl_code(0x90C),
  IOCTL_DG_DESTROY = jolvo_ioctl_code(0x90D),
  IOCTL_VD_CREATE = jolvo_ioctl_code(0x90E),
  IOCTL_VD_DESTROY = jolvo_ioctl_code(0x90F),
  IOCTL_VD_RESUME = jolvo_ioctl_code(0x911),
  IOCTL_CPU_NR_GET = jolvo_ioctl_code(0x913),
  IOCTL_DG_RESET = jolvo_ioctl_code(0x915),
  IOCTL_DBLFW_SETUP = jolvo_ioctl_code(0x916),
  IOCTL_DBLFW_CLEAR = jolvo_ioctl_code(0x917),
  IOCTL_DRIVER_VERSION_GET = jolvo_ioctl_code(0x918),
  IOCTL_FORCEKMEM_SET = jolvo_ioctl_code(0x919),
  IOCTL_PCI_INTERNAL_IO = jolvo_ioctl_code(0x91B),
  IOCTL_SECURITY_SEND = jolvo_ioctl_code(0x91D),
  IOCTL_SECURITY_RECV = jolvo_ioctl_code(0x91E),
  IOCTL_PD_REPLACE = jolvo_ioctl_code(0x91F),
  IOCTL_PCI_NVME_CTRLER_DISABLE = jolvo_ioctl_code(0x920),
  IOCTL_DG_RESUME = jolvo_ioctl_code(0x921),
  IOCTL_GET_TEST_INFO = jolvo_ioctl_code(0x922),
  IOCTL_PCI_CONFIG_READ = jolvo_ioctl_code(0xD13),
  IOCTL_PCI_CONFIG_WRITE = jolvo_ioctl_code(0xD14),
};

// Record sizes of the large commands (their fields belong to the code that fills them).
inline constexpr uint32_t kDmaPoolRecordSize = 4264;
inline constexpr uint32_t kPreallocTableSize = 43840;
inline constexpr uint32_t kPciNvmeQueryRecordSize = 384;
inline constexpr uint32_t kBlkCreateRecordSize = 776;
inline constexpr uint32_t kDgCreateRecordSize = 160;
inline constexpr uint32_t kVdCreateRecordSize = 392;
inline constexpr uint32_t kDgResumeRecordSize = 140;
inline constexpr uint32_t kInternalIoHeaderSize = 40;
inline constexpr uint32_t kForcekmemNqnSize = 223;
inline constexpr uint32_t kPdReplaceGuidSize = 224;

struct DblfwSetupRecord {
  uint32_t drive_number;
  uint32_t nrq;
  uint32_t dg_id;
};
static_assert(sizeof(DblfwSetupRecord) == 12);

// IOCTL_GET_TEST_INFO reply, in the driver's order.
struct TestInfoRecord {
  uint32_t total_gpu_request;
  uint32_t inflight_gpu_request;
  uint32_t total_cpu_request;
  uint32_t inflight_cpu_request;
};
static_assert(sizeof(TestInfoRecord) == 16);

using JolvoHandlePtr = std::shared_ptr<JolvoHandle>;

int ioctl_dma_pool_get(const JolvoHandlePtr& handle, void* pool);
// The host address the driver mapped (its reply at +8); null on failure.
void* ioctl_map_addr(const JolvoHandlePtr& handle, uint64_t first, uint64_t second);
void ioctl_unmap_addr(const JolvoHandlePtr& handle, uint64_t a, uint64_t b, uint64_t c);
int ioctl_prealloc_mem_get(const JolvoHandlePtr& handle, void* buffer);
// The 384-byte record is sent and overwritten by the reply; kErrNoMemory when the reply has no
// capacity.
int ioctl_pci_nvme_query(const JolvoHandlePtr& handle, void* record);
int ioctl_pci_nvme_dealloc(const JolvoHandlePtr& handle, int drive_number);
int ioctl_pci_nvme_reset(const JolvoHandlePtr& handle, int dg_id, int drive_number);
// The new drive number (-1 when the driver wrote none).
int ioctl_id_alloc(const JolvoHandlePtr& handle);
int ioctl_id_free(const JolvoHandlePtr& handle, int drive_number);
// Fills the PDO name from the device path first; that step's own negative result when it fails.
int ioctl_blk_create(const JolvoHandlePtr& handle, void* record);
int ioctl_blk_destroy(const JolvoHandlePtr& handle, int drive_number);
int ioctl_blk_reset(const JolvoHandlePtr& handle, int dg_id, int drive_number);
int ioctl_dg_create(const JolvoHandlePtr& handle, const void* record);
int ioctl_dg_destroy(const JolvoHandlePtr& handle, int dg_id);
int ioctl_vd_create(const JolvoHandlePtr& handle, void* record);
int ioctl_vd_destroy(const JolvoHandlePtr& handle, uint32_t vd_key);
// Key in the low half, resume flag in the high half.
int ioctl_vd_resume(const JolvoHandlePtr& handle, uint64_t value);
int ioctl_cpu_nr_get(const JolvoHandlePtr& handle);
int ioctl_dg_reset(const JolvoHandlePtr& handle, int dg_id);
int ioctl_dblfw_setup(const JolvoHandlePtr& handle, const DblfwSetupRecord* record);
int ioctl_dblfw_clear(const JolvoHandlePtr& handle, int drive_number);
// `text` changes only on success.
int ioctl_driver_version_get(const JolvoHandlePtr& handle, std::string& text);
int ioctl_forcekmem_set(const JolvoHandlePtr& handle, const std::string& nqn);
// `request`: the 40-byte header; its data buffer is named by the address at +16. 0 or kErrIo; on
// failure `error`, when given, receives the driver's Windows error.
int ioctl_pci_internal_io(const JolvoHandlePtr& handle, const void* request, uint32_t* error = nullptr);
int ioctl_pd_replace(const JolvoHandlePtr& handle, const std::string& guid, int dg_id);
int ioctl_pci_nvme_ctrler_disable(const JolvoHandlePtr& handle, int drive_number);
int ioctl_dg_resume(const JolvoHandlePtr& handle, const void* record);
int ioctl_get_test_info(const JolvoHandlePtr& handle, TestInfoRecord* counters);
