// LED and SED configuration. SED keys are secrets: they are stored only through the configuration
// store (which keeps them protected), and no reply or log line of these calls carries one.
#include <fmt/format.h>

#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"
#include "metadata/meta_header.h"

namespace {

// Far more than the drives a system holds; a request beyond it is no key list of this system.
constexpr size_t kMaxSedKeysPerRequest = 256;

grpc::Status unknown_type(int type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("Unknown config type: {}", type));
}

// The legacy key form derives its bytes from the GUID, so an empty one must never reach the store.
grpc::Status empty_guid() {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "SED GUID must not be empty");
}

}  // namespace

grpc::Status JolvoService::ConfigEdit(Ctx*, const jvapi::ConfigEditRequest* request, jvapi::ConfigEditReply*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // Every drive carries the whole configuration in its region: one that does not fit there could
  // not be restored from the drives.
  auto too_large = [this] {
    const size_t size = config->stored_size();
    if (size <= kMetaConfigMaxSize) return false;
    jolvo_log()->error("ConfigEdit: refused, the configuration would be {} bytes", size);
    return true;
  };
  const grpc::Status region_full(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 fmt::format("The configuration would exceed the metadata region of {} bytes",
                                             kMetaConfigMaxSize));
  switch (request->type()) {
    case jvapi::CT_LED: {
      // led_conf() is the empty message when the request carries the other member.
      const jvapi::LedConfig& led = request->led_conf();
      // The enable command goes to the BMC as raw requests and the slots take register writes:
      // only the platform's command and real slots are taken from a caller.
      std::string why;
      if (led_manager->check_api_led_config(led, why) != 0)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
      const jvapi::LedConfig before = config->message().led_conf();
      const bool had = config->message().has_led_conf();
      config->set_led_config(led);
      if (too_large()) {
        if (had) config->set_led_config(before);
        else config->message().clear_led_conf();
        return region_full;
      }
      led_manager->apply_led_config(led);
      break;
    }
    case jvapi::CT_SED: {
      const auto& keys = request->sed_conf().key_map();
      size_t count = 0;
      for (const auto& [guid, ranges] : keys) {
        if (guid.empty()) return empty_guid();
        count += ranges.range_key_size();
      }
      if (count > kMaxSedKeysPerRequest)
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            fmt::format("Too many SED keys in one request: {} (at most {})", count,
                                        kMaxSedKeysPerRequest));
      // A key for a present drive that cannot lock would never be used.
      for (const auto& [guid, ranges] : keys) {
        auto pd = pds.find(guid);
        if (pd == pds.end() || !pd->second || pd->second->state == jvapi::PDS_MISSING) continue;
        if (pd->second->locking_feature() == 0)
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              fmt::format("PD{} ({}) has no locking feature; no SED key stored", pd->second->pd_id, guid));
      }
      // A key the store cannot protect leaves every stored key as it was.
      const jvapi::SedConfig before = config->message().sed_conf();
      for (const auto& [guid, ranges] : keys) {
        for (const auto& [range, key] : ranges.range_key()) {
          if (config->set_sed_key(guid, range, key) != 0) {
            *config->message().mutable_sed_conf() = before;
            return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to store the SED key of " + guid);
          }
        }
      }
      if (too_large()) {
        *config->message().mutable_sed_conf() = before;
        return region_full;
      }
      break;
    }
    default:
      return unknown_type(request->type());
  }
  return save_config_answer("ConfigEdit: ");
}

grpc::Status JolvoService::ConfigDescribe(Ctx*, const jvapi::ConfigDescribeRequest* request,
                                          jvapi::ConfigDescribeReply* reply) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  switch (request->type()) {
    case jvapi::CT_LED:
      if (!led_manager->config_applied()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
      *reply->mutable_led_conf() = config->message().led_conf();
      return grpc::Status::OK;
    case jvapi::CT_SED: {
      auto* guids = reply->mutable_sed_reply();
      for (const auto& [guid, ranges] : config->message().sed_conf().key_map()) guids->add_guids(guid);
      return grpc::Status::OK;
    }
    default:
      return unknown_type(request->type());
  }
}

grpc::Status JolvoService::ConfigDelete(Ctx*, const jvapi::ConfigDeleteRequest* request, jvapi::ConfigDeleteReply*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  switch (request->type()) {
    case jvapi::CT_LED:
      led_manager->clear_led_config();
      config->message().clear_led_conf();
      break;
    case jvapi::CT_SED: {
      const jvapi::SedDeleteRequest& what = request->sed_req();
      if (what.flags() == 1) {
        // Through the store, so that the drives' records lose their keys as well.
        std::vector<std::pair<std::string, uint32_t>> all;
        for (const auto& [guid, ranges] : config->message().sed_conf().key_map())
          for (const auto& [range, key] : ranges.range_key()) all.emplace_back(guid, range);
        for (const auto& [guid, range] : all) config->remove_sed_key(guid, range);
        config->message().mutable_sed_conf()->clear_key_map();
        break;
      }
      if (what.guid().empty()) return empty_guid();
      // Range 0 is the one that unlocks a drive; the request's range is not read.
      if (!config->has_sed_key(what.guid(), 0))
        return grpc::Status(grpc::StatusCode::NOT_FOUND, what.guid() + " not found in SED key map");
      config->remove_sed_key(what.guid(), 0);
      break;
    }
    default:
      return unknown_type(request->type());
  }
  return save_config_answer("ConfigDelete: ");
}
