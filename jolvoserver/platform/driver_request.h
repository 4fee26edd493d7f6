// The channel to the product's kernel driver: the shared handle, the request envelope and its
// completion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "port/os/types.h"

class JolvoHandle {
 public:
  virtual os::Handle native_handle() const = 0;
  virtual ~JolvoHandle() = default;
};

// Owns one operating-system handle and closes it once, with the last reference.
class JolvoWinHandle : public JolvoHandle {
 public:
  explicit JolvoWinHandle(os::Handle handle) : handle_(handle) {}
  ~JolvoWinHandle() override;
  JolvoWinHandle(const JolvoWinHandle&) = delete;
  JolvoWinHandle& operator=(const JolvoWinHandle&) = delete;
  os::Handle native_handle() const override { return handle_; }

 private:
  os::Handle handle_;
};

// The driver's device, opened for overlapped I/O; empty when there is none.
std::shared_ptr<JolvoHandle> open_kernel_interface();
// A device or file path opened for synchronous read and write; empty on failure.
std::shared_ptr<JolvoHandle> open_device_handle(const std::string& path);

// One request in its envelope {u32 size + 16, u32 command, u32 size, input, u32 0}. True when the
// driver completed it with success; otherwise *error holds the Windows error.
bool driver_ioctl(os::Handle handle, uint32_t command, const void* input, uint32_t input_size, void* output,
                  uint32_t output_size, int* error);
