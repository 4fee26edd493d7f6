// The server's handle on the GPU that runs the data path: device checks, the primary context,
// and the host ranges made visible to the GPU.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "jolvoserver/gpu/device_tables.h"

class JolvoHandle;

class GPUDevice {
 public:
  // Empty on failure (each reason is logged).
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<JolvoHandle> handle, int ordinal);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  int select();
  MappingRecord map_host_memory(uint64_t address, uint64_t length, bool is_memory);
  void unmap_host_memory(uint64_t address, uint64_t length);
  void unmap_host_memory_now(uint64_t address, uint64_t length);
  void flush_unmaps();
  int sm_clock_mhz();

  int pci_domain() const { return pci_domain_; }
  int pci_bus() const { return pci_bus_; }
  int pci_device() const { return pci_device_; }
  int ordinal() const { return ordinal_; }
  const std::string& uuid_text() const { return uuid_; }
  const std::shared_ptr<JolvoHandle>& handle() const { return handle_; }
  uint64_t cc_event_nr_address() const { return cc_event_nr_; }
  uint64_t cc_event_list_address() const { return cc_event_list_; }
  uint64_t* event_buffer() { return events_.data(); }
  size_t mapped_count();
  size_t pending_count();

 private:
  GPUDevice() = default;
  struct Mapping {
    uint64_t host = 0, device = 0, length = 0;
  };
  void release_range(uint64_t address, const Mapping& m, uint64_t length);

  int pci_domain_ = 0, pci_bus_ = 0, pci_device_ = 0;
  int ordinal_ = 0;
  uint64_t bar1_base_ = 0, bar1_size_ = 0;
  bool bar1_enabled_ = false;
  std::shared_ptr<JolvoHandle> handle_;
  std::mutex mutex_;
  std::map<uint64_t, Mapping> mapped_;
  std::map<uint64_t, Mapping> pending_;
  std::string uuid_;
  uint64_t cc_event_nr_ = 0, cc_event_list_ = 0;
  std::array<uint64_t, 8192> events_{};
};

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the management library's key of a device.
std::string gpu_uuid_string(const uint8_t uuid[16]);
// Multiprocessor count of the device last created; the kernel launch sizes its grid from it.
int gpu_sm_count();
