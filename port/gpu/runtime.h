// The GPU runtime calls the server makes: device selection and properties, host registration,
// memory and symbol copies, streams, kernel launches and function attributes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/gpu/types.h"

namespace gpu {

// set_device_flags
enum : unsigned { DeviceMapHost = 8 };
// host_register
enum : unsigned { HostRegisterPortable = 1, HostRegisterMapped = 2, HostRegisterIoMemory = 4 };

struct DeviceProperties {
  char name[256] = {};
  // Sixteen raw bytes, not text and without a closing zero. ml_device_get_handle_by_uuid takes a
  // character string, so these bytes can't be passed to it as they are.
  uint8_t uuid[16] = {};
  size_t total_global_mem = 0;
  size_t shared_mem_per_block = 0;
  int multi_processor_count = 0;
  int major = 0;
  int minor = 0;
  int pci_domain_id = 0;
  int pci_bus_id = 0;
  int pci_device_id = 0;
};

enum class Limit : int { StackSize };
enum class DeviceAttribute : int { MaxSharedMemoryPerBlock, MaxSharedMemoryPerBlockOptin };
enum class FuncAttribute : int { PreferredSharedMemoryCarveout, MaxDynamicSharedMemorySize };

struct FuncAttributes {
  size_t shared_size_bytes = 0;          // static shared memory
  int max_dynamic_shared_size_bytes = 0;
  // Starts at -1, so a field nobody filled in differs from a carveout of 0.
  int preferred_shmem_carveout = -1;
  int max_threads_per_block = 0;
};

Error set_device(int ordinal);
Error get_device_count(int* count);
Error set_device_flags(unsigned flags);
Error get_device_properties(DeviceProperties* props, int ordinal);
Error driver_get_version(int* version);
Error device_get_limit(size_t* value, Limit limit);
// The limit comes first here, while device_get_limit takes its output pointer first.
Error device_set_limit(Limit limit, size_t value);
Error device_get_attribute(int* value, DeviceAttribute attr, int ordinal);

Error get_symbol_address(DevPtr* address, Symbol symbol);
Error memcpy_to_symbol(Symbol symbol, const void* src, size_t count, size_t offset = 0);
Error memcpy_from_symbol(void* dst, Symbol symbol, size_t count, size_t offset = 0);
// Unlike in the plain copies, offset has no default because stream follows it; a copy from the
// start of the variable passes 0 explicitly.
Error memcpy_to_symbol_async(Symbol symbol, const void* src, size_t count, size_t offset, Stream stream);
Error memcpy_from_symbol_async(void* dst, Symbol symbol, size_t count, size_t offset, Stream stream);

// These names hide the C library's inside namespace gpu, so host memory there needs the std:: or
// :: form. DevPtr is an integer, so passing a host pointer to free or memset as the address does
// not compile.
Error malloc(DevPtr* address, size_t size);
Error free(DevPtr address);
Error memset(DevPtr address, int value, size_t count);
Error memcpy_htod(DevPtr dst, const void* src, size_t count);
Error memcpy_dtoh(void* dst, DevPtr src, size_t count);
Error memcpy_dtoh_async(void* dst, DevPtr src, size_t count, Stream stream);

// The HostRegister flags are separate bits and combine with |, so portable and mapped together are
// 3.
Error host_register(void* host, size_t size, unsigned flags);
Error host_get_device_pointer(DevPtr* device, void* host, unsigned flags);
Error host_unregister(void* host);

Error device_synchronize();
// The last error of this thread; reading it resets it.
Error get_last_error();
const char* get_error_string(Error error);

Error stream_create(Stream* stream);
Error stream_query(Stream stream);
Error stream_synchronize(Stream stream);
Error stream_destroy(Stream stream);

// Leaving args out passes 0 for both a0 and a1, and a default Dim3 is 1 x 1 x 1.
Error launch_kernel(Kernel kernel, Dim3 grid, Dim3 block, size_t dynamic_shared, Stream stream,
                    const KernelArgs& args = {});
Error func_set_attribute(Kernel kernel, FuncAttribute attr, int value);
Error func_get_attributes(FuncAttributes* attrs, Kernel kernel);

}  // namespace gpu
