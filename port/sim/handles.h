// The handle table: every handle of the port names one object of the simulated machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/os/types.h"

namespace os {
struct Overlapped;
}

namespace sim {

// An open file, device or kernel object. Calls return a Windows error (0 on success).
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string describe() const = 0;
  virtual uint32_t read(void* buffer, uint32_t size, uint32_t* done, os::Overlapped* overlapped);
  virtual uint32_t write(const void* buffer, uint32_t size, uint32_t* done, os::Overlapped* overlapped);
  virtual uint32_t seek(int64_t distance, uint32_t method, int64_t* position);
  virtual uint32_t flush();
  virtual uint32_t size(int64_t* size);
  virtual uint32_t control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                           uint32_t* returned, os::Overlapped* overlapped);
  // Waits until the object is signalled: true, or false after `milliseconds` (INFINITE: no limit).
  // Objects that cannot be waited on answer ERROR_INVALID_HANDLE.
  virtual uint32_t wait(uint32_t milliseconds, bool* signalled);
  // The handle is being closed (the object may live on in other references).
  virtual void closing() {}
};

os::Handle add_handle(std::shared_ptr<Object> object);
std::shared_ptr<Object> find_handle(os::Handle handle);
template <class T>
std::shared_ptr<T> find_handle_as(os::Handle handle) {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}
bool close_handle(os::Handle handle);
// Open handles, for leak checks.
size_t open_handle_count();
// "handle 0x104 (disk 3 \\?\scsi#...)" for each open handle, oldest first.
std::vector<std::string> open_handle_descriptions();

}  // namespace sim
