// A simulated machine with a service object over it. Each service gets its own notifier, event
// log and LED manager, made as the program's entry makes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/config_rules.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"
#include "port/sim/testing.h"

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
  // A GPU thread a stop left behind, once it has ended after all.
  void join_stranded_gpu_thread() {
    s_.gpu_thread_handle.join();
    s_.gpu_thread_stranded = false;
  }
  // One worker cycle's passes, as the worker runs them.
  void run_passes() {
    std::lock_guard lock(s_.service_mutex);
    s_.run_passes();
  }
  void set_worker_round(uint64_t n) { s_.worker_round = n; }
  uint64_t worker_round() const { return s_.worker_round.load(); }
  HotspareManager& hotspares() { return s_.hotspares; }
  CCManager* cc_manager() const { return s_.cc_manager.get(); }
  const StorageContext& storage() const { return s_.storage; }
  void fail_thread_start(const std::string& which) {
    s_.before_thread_start = [which](const char* w) {
      if (which == w) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
  const DriveGroupMap& dgs() const { return s_.dgs; }
  std::set<std::pair<int, int>>& vd_clean_pending() { return s_.vd_clean_pending; }
  std::set<std::pair<int, int>>& vd_cache_pending() { return s_.vd_cache_pending; }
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
  // Runs `f` under the service mutex and the GPU mutex, taken in a kicker's order: the GPU
  // thread's own saves are then kept out too.
  template <class F>
  void gpu_locked(F f) {
    std::lock_guard lock(s_.service_mutex);
    std::lock_guard gpu(s_.gpu_mutex);
    f();
  }
  void start_threads() { s_.start_threads(); }
  // The bodies that assume the service mutex, for a test that holds it.
  int initialize_locked() { return s_.initialize_locked(); }
  // PhysicalDriveCreate's body as PhysicalDriveReplace calls it.
  grpc::Status create_pds_for_replacement(const jvapi::PhysicalDriveCreateParameter& request,
                                          jvapi::PhysicalDriveCreateReply* reply) {
    return s_.create_pds_locked(request, get_rootfs_disk_ids(), reply, true);
  }
  // The handlers must bear a service without an LED manager.
  // The worker reads the manager through the drives, under the service mutex.
  void drop_led_manager() {
    std::lock_guard lock(s_.service_mutex);
    s_.led_manager.reset();
  }
  LedRuntimeConfig led_config() { return s_.led_manager->config_snapshot(); }
  // Gives the service a GPU and an IPC page of the test's without a start-up, and a kernel runner
  // over that page and `tables` (none without both).
  void install(std::shared_ptr<GPUDevice> gpu, IPCPage* ipc, DeviceTables* tables = nullptr) {
    s_.gpu = std::move(gpu);
    s_.ipc = ipc;
    s_.kernel_runner.reset();
    if (ipc && tables)
      s_.kernel_runner.emplace(MappingRecord{.host = reinterpret_cast<uint64_t>(ipc)}, *tables, s_.cpu_count,
                               s_.kick_cv, s_.done_cv);
  }

  // --- ops_vd
  void clear_dg_pending(int dg_id) {
    std::lock_guard lock(s_.service_mutex);
    s_.clear_dg_pending(dg_id);
  }

 private:
  JolvoService& s_;
};

class ServiceMachineTest : public ::testing::Test {
 protected:
  explicit ServiceMachineTest(const sim::MachineBuilder& builder = sim::MachineBuilder::default_machine())
      : machine(builder) {}

  sim::TestMachine machine;
  std::shared_ptr<JolvoHandle> handle;
  std::shared_ptr<JolvoConfig> config;
  // The running service's, made with it.
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<JolvoEventDB> event_log;
  std::shared_ptr<JolvoLedManager> leds;
  std::unique_ptr<JolvoService> service;
  sim::KernelDriver* driver = nullptr;

  void SetUp() override {
    sim::faults().clear();
    sim::set_sleep_scale(0);
    handle = open_kernel_interface();
    ASSERT_NE(handle, nullptr);
    driver = &sim::Machine::get().module<sim::KernelDriver>();
    config = load_product_config();
    ASSERT_NE(config, nullptr);
    make_service();
  }
  void TearDown() override {
    if (service) {
      ServiceTestAccess(*service).stop_worker();
      ServiceTestAccess(*service).locked_stop_gpu_thread();
      service.reset();
    }
    leds.reset();
    event_log.reset();
    sim::faults().clear();
    notifier.reset();
    config.reset();
    handle.reset();
  }
  // A new service with a new notifier, event log and LED manager, the old ones gone first.
  void make_service() {
    service.reset();
    leds.reset();
    event_log.reset();
    notifier = std::make_shared<ResourceUpdateNotifier>();
    event_log = JolvoEventDB::open();
    leds = std::make_shared<JolvoLedManager>(handle);
    service = std::make_unique<JolvoService>(handle, config, notifier, event_log, leds, 4);
  }
  // Events written since the event log opened, oldest first.
  std::vector<EventRecord> logged_events() const {
    std::vector<EventRecord> list;
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    return list;
  }
  // A new service over the configuration loaded again from its file, as a server start has it.
  void reload_service() {
    service.reset();
    config.reset();
    config = load_product_config();
    ASSERT_NE(config, nullptr);
    make_service();
  }
  ServiceTestAccess access() { return ServiceTestAccess(*service); }

  jvapi::JolvoConfig& msg() { return config->message(); }
  static std::string fake_guid(int pd_id) { return "jolvo.fake:pd" + std::to_string(pd_id); }
  // Stored records of simulated drives and groups, as a saved configuration holds them.
  void add_pd(int pd_id, int dg_id = -1, jvapi::PhysicalDriveType type = jvapi::PDT_FAKE) {
    jvapi::PhysicalDriveConfig r;
    r.set_pd_type(type);
    r.set_guid(fake_guid(pd_id));
    r.set_pd_id(pd_id);
    r.set_dg_id(dg_id);
    r.set_flags(dg_id >= 0 ? jvapi::PDF_USED : 0);
    (*msg().mutable_pd_map_v3())[pd_id] = r;
  }
  // A RAID1 DG over the PDs, with `vds` VDs of 1000 blocks each.
  jvapi::DriveGroupConfig& add_dg(int dg_id, std::vector<int> pd_ids, int vds = 0) {
    for (int id : pd_ids) add_pd(id, dg_id);
    auto& dg = (*msg().mutable_dg_map())[dg_id];
    dg.set_dg_id(dg_id);
    dg.set_mode(jvapi::DGM_RAID1);
    dg.set_block_num(3000);
    dg.set_free_block_num(3000 - 1000 * vds);
    dg.set_used_block_num(1000 * vds);
    dg.set_uuid(0x1000 + dg_id);
    dg.set_sync_pos(~uint64_t{0});
    dg.set_rebuild_speed(jvapi::RBS_NORMAL);
    for (size_t i = 0; i < pd_ids.size(); ++i) (*dg.mutable_physical_drives_map())[i] = fake_guid(pd_ids[i]);
    for (int v = 0; v < vds; ++v) {
      auto& vd = (*dg.mutable_virtual_drives_map())[v];
      vd.set_dg_id(dg_id);
      vd.set_vd_id(v);
      vd.set_block_offset(1000 * v);
      vd.set_block_num(1000);
      vd.set_nqn("nqn.2023-01.com.jolvo:dg" + std::to_string(dg_id) + "vd" + std::to_string(v));
      vd.set_model("Jolvo VD");
      vd.set_serial(fmt::format("{:016x}", 0xABC0 + dg_id * 16 + v));
      vd.set_fw_rev("1.0");
      vd.set_cache_dg_vd_id(-1);
    }
    return dg;
  }
  // Started with the kernels running (adaptive mode off, so that an idle group still runs); the
  // worker's passes are then stepped by the test, not by its thread.
  void start() {
    settings("[global]\nadaptive_gpu_kernel = false\n");
    ASSERT_EQ(service->Initialize(), 0);
    access().stop_worker();
  }
  // Worker passes until `done`, read under the service mutex, holds; false past `limit`.
  template <class F>
  bool passes_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      access().run_passes();
      bool ok;
      access().locked([&] { ok = done(); });
      if (ok) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The running drive of a simulated PD record, and a running group.
  PhysicalDrivePtr pd(int pd_id) { return service->physical_drives().at(fake_guid(pd_id)); }
  JolvoDriveGroup& dg(int dg_id) { return *access().dgs().at(dg_id); }
  void settings(const std::string& text) {
    auto path = std::filesystem::path(machine.host_path(server_conf_path()));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string read_host_file(const std::string& windows_path) const {
    std::ifstream in(machine.host_path(windows_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The WWID that a machine disk ("sas0") reports: the identifier its PD goes by.
  static std::string wwid_of(const std::string& disk) {
    std::string wwid, model;
    uint64_t size = 0;
    bool flag = false;
    EXPECT_EQ(scsi_get_dev_info(sim::testing::disk_interface_path(disk), wwid, model, size, flag), 0);
    return wwid;
  }
};
