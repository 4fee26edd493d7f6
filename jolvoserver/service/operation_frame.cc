#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

std::optional<grpc::Status> JolvoService::ServiceReadyGate() const {
  if (hags_reboot_pending.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kRebootText);
  if (!ready.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  return std::nullopt;
}

void JolvoService::save_config() {
  PdViewMap views;
  for (auto& [guid, pd] : pds) views.emplace(guid, JolvoPhysicalDrive::view_of(pd));
  // A failed save logs itself; the caller's change stands either way.
  config->save(&views);
  notifier->notify({jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC});
}
