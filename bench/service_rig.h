// A started JolvoService in this process over a simulated machine of its own with small NVMe
// drives: the bench's in-process figures, the driver-fault stress and the handler fuzz target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jolvoserver/service/service.h"
#include "port/sim/builder.h"

namespace sim {
class KernelDriver;
}

namespace bench {

class ServiceRig {
 public:
  // The machine of drive_machine(drives), made this process's machine, with sleeps scaled to nothing.
  explicit ServiceRig(int drives, uint64_t drive_bytes = 128ull << 20);
  ~ServiceRig();
  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  // A new service over the stored files; false when it does not start.
  bool start();
  // The running service stopped and a new one started over the files it left.
  bool restart();
  void stop();

  JolvoService& service() { return *service_; }
  bool running() const { return service_ != nullptr; }
  JolvoConfig& config() { return *config_; }
  sim::KernelDriver& driver();
  const sim::TestMachine& machine() const { return *machine_; }
  // The NVMe qualified name of the controller at `index` of machine.json.
  static std::string nqn(int index);

  // Through the service's own handlers: PDs on these controllers (in order), a group of these
  // PDs without initialisation, a VD of `bytes` on a group.
  grpc::Status create_pds(const std::vector<int>& controllers);
  grpc::Status create_dg(jvapi::DriveGroupMode mode, const std::vector<uint32_t>& pd_ids);
  grpc::Status create_vd(int dg_id, uint64_t bytes);

 private:
  std::unique_ptr<sim::TestMachine> machine_;
  std::shared_ptr<JolvoHandle> handle_;
  std::shared_ptr<JolvoConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::unique_ptr<JolvoService> service_;
};

}  // namespace bench
