// Service information: none of these takes the service mutex or passes the gate, so a client's
// liveness check and its version query answer while a long operation holds the service.
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/driver_commands.h"
#include "schema/jvapi_constants.h"
#include "jolvoserver/service/service.h"

namespace {
constexpr int32_t kGpuType = 57;
}

grpc::Status JolvoService::Ping(Ctx*, const jvapi::PingRequest* request, jvapi::PingReply* reply) {
  reply->set_seed(request->seed() ^ jvapi::kPingConstant);
  return grpc::Status::OK;
}

grpc::Status JolvoService::Version(Ctx*, const jvapi::VersionRequest*, jvapi::VersionReply* reply) {
  reply->set_server_version(std::string(kJolvoBuildVersion));
  // The identifier halves are set when the store loads and never change afterwards.
  reply->set_uuid_low(config->message().uuid_low());
  reply->set_uuid_high(config->message().uuid_high());
  reply->set_gpu_type(kGpuType);
  reply->set_product_line(JolvoConfig::product_line());
  return grpc::Status::OK;
}

grpc::Status JolvoService::ServiceStatus(Ctx*, const jvapi::ServiceStatusRequest*,
                                         jvapi::ServiceStatusReply* reply) {
  reply->set_service_ready(ready.load());
  reply->set_controller_available(true);
  reply->set_need_reboot(hags_reboot_pending.load());
  return grpc::Status::OK;
}

grpc::Status JolvoService::ExtendedVersion(Ctx*, const jvapi::ExtendedVersionRequest*,
                                           jvapi::ExtendedVersionReply* reply) {
  std::string text;
  // A refusal is logged by the driver layer; the reply then carries no version.
  if (ioctl_driver_version_get(driver, text) == 0) reply->set_kmod_version(text);
  return grpc::Status::OK;
}

grpc::Status JolvoService::Test(Ctx*, const jvapi::TestRequest*, jvapi::TestReply* reply) {
  TestInfoRecord record{};
  if (ioctl_get_test_info(driver, &record) != 0)
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get test info");
  reply->set_total_gpu_request(static_cast<int32_t>(record.total_gpu_request));
  reply->set_total_cpu_request(static_cast<int32_t>(record.total_cpu_request));
  reply->set_inflight_gpu_request(static_cast<int32_t>(record.inflight_gpu_request));
  reply->set_inflight_cpu_request(static_cast<int32_t>(record.inflight_cpu_request));
  return grpc::Status::OK;
}

grpc::Status JolvoService::NVMeoFTargetNoop(Ctx*) { return grpc::Status::OK; }

grpc::Status JolvoService::RemoteTargetUnsupported(Ctx*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}
