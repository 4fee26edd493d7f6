/*
 * Thin wrappers that turn typed arguments into the byte records the driver takes, send them with
 * driver_ioctl on the handle's native handle, and map the outcome to a return code. Most go
 * through request(), directly or by way of request_u32 and request_pair; the others call
 * driver_ioctl themselves because they log different wording or return something other than a
 * status. Nothing is kept between calls. Large records arrive as bare pointers and are passed on
 * with a fixed size, so the caller must supply at least that many bytes.
 */
#include "jolvoserver/platform/driver_commands.h"

#include <cstring>
#include <vector>

#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/pdo_name.h"
#include "jolvoserver/platform/errors.h"

namespace {

// The shared pattern: one request, "<name> with error {}" and -5 when it fails.
int request(const JolvoHandlePtr& handle, uint32_t command, const char* name, const void* in, uint32_t in_size,
            void* out = nullptr, uint32_t out_size = 0, uint32_t* error_out = nullptr) {
  int error = 0;
  // Success returns before error_out is touched, so a caller's error variable keeps its old value
  // unless the request failed.
  if (driver_ioctl(handle->native_handle(), command, in, in_size, out, out_size, &error)) return 0;
  jolvo_log()->error("{} with error {}", name, error);
  if (error_out) *error_out = static_cast<uint32_t>(error);
  return kErrIo;
}

// The value travels as four bytes. A negative int is converted modulo 2^32, so -1 is sent as
// 0xFFFFFFFF.
int request_u32(const JolvoHandlePtr& handle, uint32_t command, const char* name, int value) {
  auto v = static_cast<uint32_t>(value);
  return request(handle, command, name, &v, sizeof v);
}

// The order of the arguments is the order on the wire: first = -1 and second = 9 are sent as FF FF
// FF FF 09 00 00 00.
int request_pair(const JolvoHandlePtr& handle, uint32_t command, const char* name, int first, int second) {
  uint32_t v[2] = {static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
  return request(handle, command, name, v, sizeof v);
}

}  // namespace

// The pool is written by the reply alone, and its size is not checked here: it must have room for
// kDmaPoolRecordSize bytes.
int ioctl_dma_pool_get(const JolvoHandlePtr& handle, void* pool) {
  int error = 0;
  if (driver_ioctl(handle->native_handle(), IOCTL_DMA_POOL_GET, nullptr, 0, pool, kDmaPoolRecordSize, &error))
    return 0;
  jolvo_log()->error("Failed to get DMA pool, error = {}", error);
  return kErrIo;
}

// One three-word record serves as request and reply: the arguments go in words 0 and 2, and word 1
// comes back as the address. Because word 1 starts at 0, a reply that leaves it alone also gives
// null, but without a log line.
void* ioctl_map_addr(const JolvoHandlePtr& handle, uint64_t first, uint64_t second) {
  uint64_t record[3] = {first, 0, second};
  int error = 0;
  if (!driver_ioctl(handle->native_handle(), IOCTL_MAP_ADDR, record, sizeof record, record, sizeof record, &error)) {
    jolvo_log()->error("Failed to map address, error = {}", error);
    return nullptr;
  }
  return reinterpret_cast<void*>(record[1]);
}

// There is no status to return, so a failed unmap shows only in the log.
void ioctl_unmap_addr(const JolvoHandlePtr& handle, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t record[3] = {a, b, c};
  int error = 0;
  if (!driver_ioctl(handle->native_handle(), IOCTL_UNMAP_ADDR, record, sizeof record, nullptr, 0, &error))
    jolvo_log()->error("Failed to unmap address, error = {}", error);
}

int ioctl_prealloc_mem_get(const JolvoHandlePtr& handle, void* buffer) {
  int error = 0;
  if (driver_ioctl(handle->native_handle(), IOCTL_PREALLOC_MEM_GET, nullptr, 0, buffer, kPreallocTableSize, &error))
    return 0;
  jolvo_log()->error("Failed to get prealloc memory, error = {}", error);
  return kErrIo;
}

// A request can succeed and still yield an error here: the 64-bit value at offset 16 of the reply
// decides between 0 and kErrNoMemory, and that second case logs nothing. The text logged on
// failure starts at offset 76 and can be at most 384 - 76 = 308 bytes long.
int ioctl_pci_nvme_query(const JolvoHandlePtr& handle, void* record) {
  auto* r = static_cast<uint8_t*>(record);
  int error = 0;
  if (!driver_ioctl(handle->native_handle(), IOCTL_PCI_NVME_QUERY, r, kPciNvmeQueryRecordSize, r,
                    kPciNvmeQueryRecordSize, &error)) {
    // The NQN field ends with the record, whether or not it holds a zero byte.
    size_t n = 0;
    while (76 + n < kPciNvmeQueryRecordSize && r[76 + n] != 0) ++n;
    jolvo_log()->error("Failed to query pci-nvme {}, error = {}", std::string(reinterpret_cast<char*>(r + 76), n),
                       error);
    return kErrIo;
  }
  uint64_t sectors;
  // Copied out with memcpy because the caller's pointer is untyped and need not be aligned for a
  // uint64_t.
  std::memcpy(&sectors, r + 16, sizeof sectors);
  return sectors == 0 ? kErrNoMemory : 0;
}

int ioctl_pci_nvme_dealloc(const JolvoHandlePtr& handle, int drive_number) {
  return request_u32(handle, IOCTL_PCI_NVME_DEALLOC, "IOCTL_PCI_NVME_DEALLOC", drive_number);
}

int ioctl_pci_nvme_reset(const JolvoHandlePtr& handle, int dg_id, int drive_number) {
  return request_pair(handle, IOCTL_PCI_NVME_RESET, "IOCTL_PCI_NVME_RESET", dg_id, drive_number);
}

int ioctl_id_alloc(const JolvoHandlePtr& handle) {
  // Prefilled with all ones because 0 would look like a real ID. Callers can treat a negative
  // result as no ID: -1 for an unwritten reply, kErrIo for a failed request.
  uint32_t id = 0xFFFFFFFFu;
  int error = 0;
  if (!driver_ioctl(handle->native_handle(), IOCTL_ID_ALLOC, nullptr, 0, &id, sizeof id, &error)) {
    jolvo_log()->error("Failed to alloc ID, error = {}", error);
    return kErrIo;
  }
  return static_cast<int>(id);
}

int ioctl_id_free(const JolvoHandlePtr& handle, int drive_number) {
  auto v = static_cast<uint32_t>(drive_number);
  int error = 0;
  if (driver_ioctl(handle->native_handle(), IOCTL_ID_FREE, &v, sizeof v, nullptr, 0, &error)) return 0;
  jolvo_log()->error("Failed to free ID, error = {}", error);
  return kErrIo;
}

// The record is changed in place, first by the name lookup and then by the driver's reply. If the
// lookup fails, its result is returned unchanged and no command is sent.
int ioctl_blk_create(const JolvoHandlePtr& handle, void* record) {
  auto* r = static_cast<uint8_t*>(record);
  int rc = get_pdo_name(r);
  if (rc != 0) {
    size_t n = 0;
    while (n < 256 && r[8 + n] != 0) ++n;
    jolvo_log()->error("Failed to get PDO name of {}", std::string(reinterpret_cast<char*>(r + 8), n));
    return rc;
  }
  // This empties the path string at offset 8 by clearing its first byte; the bytes after it still
  // go out. It has to follow the lookup and its error message, which prints the path from the same
  // place.
  r[8] = 0;
  return request(handle, IOCTL_BLK_CREATE, "IOCTL_BLK_CREATE", r, kBlkCreateRecordSize, r, kBlkCreateRecordSize);
}

int ioctl_blk_destroy(const JolvoHandlePtr& handle, int drive_number) {
  return request_u32(handle, IOCTL_BLK_DESTROY, "IOCTL_BLK_DESTROY", drive_number);
}

int ioctl_blk_reset(const JolvoHandlePtr& handle, int dg_id, int drive_number) {
  return request_pair(handle, IOCTL_BLK_RESET, "IOCTL_BLK_RESET", dg_id, drive_number);
}

int ioctl_dg_create(const JolvoHandlePtr& handle, const void* record) {
  return request(handle, IOCTL_DG_CREATE, "IOCTL_DG_CREATE", record, kDgCreateRecordSize);
}

int ioctl_dg_destroy(const JolvoHandlePtr& handle, int dg_id) {
  return request_u32(handle, IOCTL_DG_DESTROY, "IOCTL_DG_DESTROY", dg_id);
}

int ioctl_vd_create(const JolvoHandlePtr& handle, void* record) {
  return request(handle, IOCTL_VD_CREATE, "IOCTL_VD_CREATE", record, kVdCreateRecordSize, record,
                 kVdCreateRecordSize);
}

int ioctl_vd_destroy(const JolvoHandlePtr& handle, uint32_t vd_key) {
  return request(handle, IOCTL_VD_DESTROY, "IOCTL_VD_DESTROY", &vd_key, sizeof vd_key);
}

// The low word goes first: 0x0000000100000007 is sent as the words 7 and 1.
int ioctl_vd_resume(const JolvoHandlePtr& handle, uint64_t value) {
  uint32_t v[2] = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  return request(handle, IOCTL_VD_RESUME, "IOCTL_VD_RESUME", v, sizeof v);
}

int ioctl_cpu_nr_get(const JolvoHandlePtr& handle) {
  // Starting from 0 makes a successful but empty reply read as 0 instead of an indeterminate
  // value.
  uint32_t n = 0;
  int error = 0;
  if (!driver_ioctl(handle->native_handle(), IOCTL_CPU_NR_GET, nullptr, 0, &n, sizeof n, &error)) {
    jolvo_log()->error("Failed to get cpu nr, {}", error);
    return kErrIo;
  }
  return static_cast<int>(n);
}

int ioctl_dg_reset(const JolvoHandlePtr& handle, int dg_id) {
  return request_u32(handle, IOCTL_DG_RESET, "IOCTL_DG_RESET", dg_id);
}

int ioctl_dblfw_setup(const JolvoHandlePtr& handle, const DblfwSetupRecord* record) {
  return request(handle, IOCTL_DBLFW_SETUP, "IOCTL_DBLFW_SETUP", record, sizeof *record);
}

int ioctl_dblfw_clear(const JolvoHandlePtr& handle, int drive_number) {
  return request_u32(handle, IOCTL_DBLFW_CLEAR, "IOCTL_DBLFW_CLEAR", drive_number);
}

int ioctl_driver_version_get(const JolvoHandlePtr& handle, std::string& text) {
  char buffer[64] = {};
  int rc = request(handle, IOCTL_DRIVER_VERSION_GET, "IOCTL_DRIVER_VERSION_GET", nullptr, 0, buffer, sizeof buffer);
  if (rc != 0) return rc;
  // The reply need not end in a zero byte, so the scan is also bounded by the buffer. A short
  // reply ends at the zero fill.
  size_t n = 0;
  while (n < sizeof buffer && buffer[n] != 0) ++n;
  text.assign(buffer, n);
  return 0;
}

int ioctl_forcekmem_set(const JolvoHandlePtr& handle, const std::string& nqn) {
  // The field has a fixed length and no reserved terminator: a shorter name is padded with zeros,
  // while a name of 300 bytes is cut to its first 223 without an error.
  char field[kForcekmemNqnSize] = {};
  std::memcpy(field, nqn.data(), std::min<size_t>(nqn.size(), sizeof field));
  return request(handle, IOCTL_FORCEKMEM_SET, "IOCTL_FORCEKMEM_SET", field, sizeof field);
}

// The direction word at offset 8 chooses how the data travels. The address at offset 16 is used as
// a pointer in this process, so the buffer it names must stay valid for the length given at offset
// 32 until the call returns.
int ioctl_pci_internal_io(const JolvoHandlePtr& handle, const void* request_header, uint32_t* error) {
  const auto* h = static_cast<const uint8_t*>(request_header);
  uint32_t direction;
  uint64_t address, length;
  std::memcpy(&direction, h + 8, 4);
  std::memcpy(&address, h + 16, 8);
  std::memcpy(&length, h + 32, 8);
  void* data = reinterpret_cast<void*>(address);
  if (direction == 1) {
    // Outgoing data must follow the header in one input buffer, so both are copied together: a
    // 512-byte transfer sends 40 + 512 = 552 bytes.
    std::vector<uint8_t> staging(kInternalIoHeaderSize + length);
    std::memcpy(staging.data(), h, kInternalIoHeaderSize);
    // With no data the address may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (length) std::memcpy(staging.data() + kInternalIoHeaderSize, data, length);
    return request(handle, IOCTL_PCI_INTERNAL_IO, "IOCTL_PCI_INTERNAL_IO", staging.data(),
                   static_cast<uint32_t>(staging.size()), nullptr, 0, error);
  }
  // Incoming data needs no staging: only the header is sent, and the reply is written straight
  // into the caller's buffer.
  if (direction == 0)
    return request(handle, IOCTL_PCI_INTERNAL_IO, "IOCTL_PCI_INTERNAL_IO", h, kInternalIoHeaderSize, data,
                   static_cast<uint32_t>(length), error);
  // For other direction values the header goes alone and the address and length are ignored.
  return request(handle, IOCTL_PCI_INTERNAL_IO, "IOCTL_PCI_INTERNAL_IO", h, kInternalIoHeaderSize, nullptr, 0, error);
}

int ioctl_pd_replace(const JolvoHandlePtr& handle, const std::string& guid, int dg_id) {
  // 228 is the 224-byte GUID field plus the 4-byte group ID, so it must change together with
  // kPdReplaceGuidSize.
  uint8_t record[228] = {};
  // At most 223 bytes are copied, which leaves the last byte of the field zero and the text
  // terminated however long the GUID is.
  std::memcpy(record, guid.data(), std::min<size_t>(guid.size(), kPdReplaceGuidSize - 1));
  auto dg = static_cast<uint32_t>(dg_id);
  std::memcpy(record + kPdReplaceGuidSize, &dg, sizeof dg);
  return request(handle, IOCTL_PD_REPLACE, "IOCTL_PD_REPLACE", record, sizeof record);
}

int ioctl_pci_nvme_ctrler_disable(const JolvoHandlePtr& handle, int drive_number) {
  return request_u32(handle, IOCTL_PCI_NVME_CTRLER_DISABLE, "IOCTL_PCI_NVME_CTRLER_DISABLE", drive_number);
}

int ioctl_dg_resume(const JolvoHandlePtr& handle, const void* record) {
  return request(handle, IOCTL_DG_RESUME, "IOCTL_DG_RESUME", record, kDgResumeRecordSize);
}

int ioctl_get_test_info(const JolvoHandlePtr& handle, TestInfoRecord* counters) {
  return request(handle, IOCTL_GET_TEST_INFO, "IOCTL_GET_TEST_INFO", nullptr, 0, counters, sizeof *counters);
}
