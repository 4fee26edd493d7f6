#include "jolvoserver/host/peer_rights.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include <grpcpp/server_context.h>

#include "jolvoserver/platform/log.h"
#include "port/os/peer.h"

namespace {

// Every call that changes persistent state or the drives. The NVMe-oF and remote-target calls do
// nothing on this server and the not-implemented ones answer by themselves, so they stay open.
constexpr std::array<std::string_view, 19> kGuardedMethods = {
    "/jvapi.JolvoAPIPublic/ConfigEdit",
    "/jvapi.JolvoAPIPublic/ConfigDelete",
    "/jvapi.JolvoAPIPublic/PhysicalDriveCreate",
    "/jvapi.JolvoAPIPublic/PhysicalDriveDelete",
    "/jvapi.JolvoAPIPublic/PhysicalDriveReplace",
    "/jvapi.JolvoAPIPublic/PhysicalDriveEdit",
    "/jvapi.JolvoAPIPublic/DriveGroupCreate",
    "/jvapi.JolvoAPIPublic/DriveGroupEdit",
    "/jvapi.JolvoAPIPublic/DriveGroupDelete",
    "/jvapi.JolvoAPIPublic/VirtualDriveCreate",
    "/jvapi.JolvoAPIPublic/VirtualDriveEdit",
    "/jvapi.JolvoAPIPublic/VirtualDriveDelete",
    "/jvapi.JolvoAPIPublic/EventDelete",
    "/jvapi.JolvoAPIPublic/CCSetScheduleMode",
    "/jvapi.JolvoAPIPublic/CCSetPolicy",
    "/jvapi.JolvoAPIPublic/CCSetExcludedDGs",
    "/jvapi.JolvoAPIPublic/CCStartManualTask",
    "/jvapi.JolvoAPIPublic/CCStopCurrentTask",
    "/jvapi.JolvoAPIPrivate/ExtendedVirtualDriveCreate",
};

// The listening end as the library names a peer ("ipv4:127.0.0.1:50056"); empty while unknown.
std::mutex listener_mutex;
std::string api_listener;

}  // namespace

void set_api_listener(std::string_view address, int port) {
  std::string host(address.substr(0, address.rfind(':')));
  std::string scheme = host.starts_with('[') ? "ipv6:" : "ipv4:";
  std::lock_guard lock(listener_mutex);
  api_listener = port > 0 && port <= 65535 && address.find(':') != std::string_view::npos
                     ? scheme + host + ":" + std::to_string(port)
                     : std::string();
}

bool is_guarded_method(std::string_view method) {
  return std::find(kGuardedMethods.begin(), kGuardedMethods.end(), method) != kGuardedMethods.end();
}

std::optional<grpc::Status> refuse_unless_administrator(const grpc::ServerContextBase& context,
                                                        std::string_view method) {
  if (!is_guarded_method(method)) return std::nullopt;
  std::string peer = context.peer();
  os::LoopbackPeerOwner owner;
  // A peer that cannot be identified is refused like one that is no administrator.
  std::string listener;
  {
    std::lock_guard lock(listener_mutex);
    listener = api_listener;
  }
  if (os::GetLoopbackPeerOwner(peer, listener, &owner) && owner.administrator) return std::nullopt;
  jolvo_log()->warn("Refused {} from {} (process {}): {}", method, peer, owner.process_id,
                    kAdministratorRequiredText);
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdministratorRequiredText);
}
