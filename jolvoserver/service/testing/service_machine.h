// A simulated machine with a service object over it. The fixture installs the process-wide
// ShutdownCleaner, so every singleton made during a test (configuration store, event database,
// LED manager, notifier) is reset at its end and the next test starts clean.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/persistence/shutdown_cleaner.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"

// What tests may see and drive of the service beyond its public face.
class ServiceTestAccess {
 public:
  explicit ServiceTestAccess(JolvoService& s) : s_(s) {}
  std::mutex& gpu_mutex() { return s_.gpu_mutex; }
  bool gpu_thread_enabled() {
    std::lock_guard lock(s_.gpu_mutex);
    return s_.gpu_thread_enabled;
  }
  bool gpu_thread_started() const { return s_.gpu_thread_handle.joinable(); }
  bool worker_started() const { return s_.worker_handle.joinable(); }
  bool kernel_stopped() const { return s_.gpu_kernel_stopped.load(); }
  // Before the threads start only: the GPU thread reads it unguarded.
  void set_adaptive(bool v) { s_.adaptive_gpu_kernel = v; }
  void set_reboot_pending(bool v) { s_.hags_reboot_pending = v; }
  void set_ready(bool v) { s_.ready = v; }
  std::shared_ptr<GPUDevice> gpu() const { return s_.gpu; }
  std::shared_ptr<DMASpace> dma() const { return s_.dma; }
  std::shared_ptr<JolvoEventDB> event_db() const { return s_.event_db; }
  std::vector<std::shared_ptr<JolvoPhysicalDrive>>& attach_pending() { return s_.attach_pending; }
  std::vector<std::shared_ptr<JolvoPhysicalDrive>>& detach_pending() { return s_.detach_pending; }
  void stop_gpu_thread() { s_.stop_gpu_thread(); }
  void locked_stop_gpu_thread() {
    std::lock_guard lock(s_.service_mutex);
    s_.stop_gpu_thread();
  }
  void stop_worker() { s_.stop_worker(); }
  void fail_thread_start(const std::string& which) {
    s_.before_thread_start = [which](const char* w) {
      if (which == w) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
  const DriveGroupMap& dgs() const { return s_.dgs; }
  JolvoConfig& config() { return *s_.config; }
  bool adaptive() const { return s_.adaptive_gpu_kernel; }
  int open_gpu() { return s_.open_gpu(); }
  void set_kick_deadline(std::chrono::milliseconds d) { s_.kick_deadline = d; }
  void set_gpu_thread_enabled(bool v) {
    std::lock_guard lock(s_.gpu_mutex);
    s_.gpu_thread_enabled = v;
  }
  // Runs `f` under the service mutex, as every kicker does.
  template <class F>
  void locked(F f) {
    std::lock_guard lock(s_.service_mutex);
    f();
  }
  void start_threads() { s_.start_threads(); }
  // Gives the service a GPU and an IPC page of the test's without a start-up.
  void install(std::shared_ptr<GPUDevice> gpu, IPCPage* ipc) {
    s_.gpu = std::move(gpu);
    s_.ipc = ipc;
  }

 private:
  JolvoService& s_;
};

class ServiceMachineTest : public ::testing::Test {
 protected:
  explicit ServiceMachineTest(const sim::MachineBuilder& builder = sim::MachineBuilder::default_machine())
      : machine(builder) {}

  sim::TestMachine machine;
  ShutdownCleaner process_cleaner;
  std::shared_ptr<JolvoHandle> handle;
  std::shared_ptr<JolvoConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::unique_ptr<JolvoService> service;
  sim::KernelDriver* driver = nullptr;

  void SetUp() override {
    sim::faults().clear();
    sim::set_sleep_scale(0);
    set_process_shutdown_cleaner(&process_cleaner);
    host_nvme_qps_reset();
    handle = open_kernel_interface();
    ASSERT_NE(handle, nullptr);
    driver = &sim::Machine::get().module<sim::KernelDriver>();
    config = JolvoConfig::instance();
    ASSERT_NE(config, nullptr);
    notifier = ResourceUpdateNotifier::get_instance();
    make_service();
  }
  void TearDown() override {
    if (service) {
      ServiceTestAccess(*service).stop_worker();
      ServiceTestAccess(*service).locked_stop_gpu_thread();
      service.reset();
    }
    sim::faults().clear();
    notifier.reset();
    config.reset();
    handle.reset();
    process_cleaner.run();
    set_process_shutdown_cleaner(nullptr);
  }
  void make_service() { service = std::make_unique<JolvoService>(handle, config, notifier, 4); }
  ServiceTestAccess access() { return ServiceTestAccess(*service); }

  static void host_nvme_qps_reset() {
    std::memset(static_cast<void*>(host_nvme_qps()), 0xFF, sizeof(NvmeQueuePair) * kNvmeQpCount);
  }
  std::string read_host_file(const std::string& windows_path) const {
    std::ifstream in(machine.host_path(windows_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};
