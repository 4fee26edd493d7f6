/*
 * Hosts the service inside the calling process over a simulated machine, and calls its handlers
 * directly, without a network. The constructor builds the machine, then the driver handle and
 * configuration on it; start() makes a service from these and stop() drops it, leaving them for
 * the next start. The simulated machine, its faults and its sleep scale are reached through
 * process-wide state, so the rig sets them up first and clears the faults again at the end.
 */
#include "bench/service_rig.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "bench/save_rig.h"
#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/host/api_conversions.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/config_rules.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/sim/faults.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"
#include "port/sim/nvme_identity.h"

namespace bench {

ServiceRig::ServiceRig(int drives, uint64_t drive_bytes) {
  sim::faults().clear();
  sim::set_sleep_scale(0);
  // The machine comes first: the settings path, the handle and the configuration below are all
  // resolved on it.
  machine_ = std::make_unique<sim::TestMachine>(drive_machine(drives, drive_bytes));
  // The kernels' mode switches would only add waits.
  auto settings = std::filesystem::path(machine_->host_path(server_conf_path()));
  std::filesystem::create_directories(settings.parent_path());
  std::ofstream(settings) << "[global]\nadaptive_gpu_kernel = false\n";
  handle_ = open_kernel_interface();
  config_ = load_product_config();
}

ServiceRig::~ServiceRig() {
  // Teardown runs from user to used: the service first, the machine last.
  stop();
  sim::faults().clear();
  notifier_.reset();
  config_.reset();
  handle_.reset();
  machine_.reset();
}

bool ServiceRig::start() {
  // The constructor does not report a failed open or load; it shows up here as false.
  if (!handle_ || !config_) return false;
  // Each start its own notifier, event log and LED manager, as the server's entry makes them.
  notifier_ = std::make_shared<ResourceUpdateNotifier>();
  service_ = std::make_unique<JolvoService>(handle_, config_, notifier_, JolvoEventDB::open(),
                                            std::make_shared<JolvoLedManager>(handle_), 4);
  if (service_->Initialize() != 0) {
    // A service that failed to initialise is dropped, so running() stays false.
    service_.reset();
    return false;
  }
  return true;
}

void ServiceRig::stop() {
  if (!service_) return;
  service_->stop();
  service_.reset();
}

bool ServiceRig::restart() {
  stop();
  // Reloading makes the new service see only what was saved; stop() and start() alone would reuse
  // the configuration object in memory.
  config_.reset();
  config_ = load_product_config();
  return start();
}

sim::KernelDriver& ServiceRig::driver() { return sim::Machine::get().module<sim::KernelDriver>(); }

std::string ServiceRig::nqn(int index) { return sim::nvme_nqn(sim::Machine::get().section("nvme")[index]); }

grpc::Status ServiceRig::create_pds(const std::vector<int>& controllers) {
  jvapi::PhysicalDriveCreateRequest req;
  for (int c : controllers) req.add_nvme_devs(nqn(c));
  jvapi::PhysicalDriveCreateReply reply;
  grpc::Status s = api_conversions::physical_drive_create(*service_, nullptr, req, &reply);
  // A drive's own failure is turned into an INTERNAL status, so callers need to check just the
  // result; a failed call keeps its own status.
  for (auto& p : reply.pds())
    if (s.ok() && p.code() != 0) return grpc::Status(grpc::StatusCode::INTERNAL, p.error_message());
  return s;
}

grpc::Status ServiceRig::create_dg(jvapi::DriveGroupMode mode, const std::vector<uint32_t>& pd_ids) {
  jvapi::DriveGroupCreateRequest req;
  for (uint32_t id : pd_ids) req.add_pd_ids(id);
  req.set_mode(mode);
  req.set_init_type(jvapi::DGIT_FORCE_CLEAN);
  jvapi::DriveGroupCreateReply reply;
  // The reply is discarded, so the caller learns the outcome from the status alone and gets no new
  // group id.
  return service_->DriveGroupCreate(nullptr, &req, &reply);
}

grpc::Status ServiceRig::create_vd(int dg_id, uint64_t bytes) {
  jvapi::VirtualDriveCreateRequest req;
  req.set_dg_id(dg_id);
  req.set_size(bytes);
  jvapi::VirtualDriveCreateReply reply;
  return service_->VirtualDriveCreate(nullptr, &req, &reply, false);
}

}  // namespace bench
