/*
 * Decides whether a call that changes state may go on, by asking which local user owns the
 * caller's end of the loopback connection. A guarded method from anyone but an identified
 * administrator gets PERMISSION_DENIED; a nullopt result lets the call proceed. The owner lookup
 * needs the listening end, so set_api_listener has to record it first. Refusals are logged through
 * one shared limiter that keeps a bounded table of users, and each of the two shared states has
 * its own mutex.
 */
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

RefusalLines g_refusal_lines;

// The listening end as the library names a peer ("ipv4:127.0.0.1:50056"); empty while unknown.
std::mutex listener_mutex;
std::string api_listener;

}  // namespace

// Returns the line to log, or nullopt when this refusal is only counted. With refusals at 0, 0.2,
// 0.5 and 1 kInterval, the first gives a line with first set, the next two are counted, and the
// last gives a line with left_out 2.
std::optional<RefusalLines::Line> RefusalLines::admit(std::optional<uint32_t> user, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user);
  // Pruning runs only when the user was not found, so it cannot erase the entry that `it` points
  // to.
  if (it == entries_.end() && entries_.size() >= kMaxUsers) {
    // Forgotten: users whose last line is old and who have nothing left to count.
    std::erase_if(entries_, [&](const auto& e) { return e.second.left_out == 0 && now - e.second.last >= kInterval; });
  }
  Line line;
  Entry* entry;
  bool first = false;
  if (it != entries_.end()) {
    entry = &it->second;
    line.who = user ? "user " + std::to_string(*user) : "callers that could not be identified";
  } else if (entries_.size() < kMaxUsers) {
    entry = &entries_[user];
    first = true;
    line.who = user ? "user " + std::to_string(*user) : "callers that could not be identified";
  } else {
    // With the table full, all further users share this one entry, so memory and log volume stay
    // bounded however many users call.
    first = !others_;
    if (first) others_.emplace();
    entry = &*others_;
    line.who = "users beyond the first " + std::to_string(kMaxUsers);
  }
  // A new entry has no earlier line to measure from, so `first` skips the interval test.
  if (!first && now - entry->last < kInterval) {
    ++entry->left_out;
    return std::nullopt;
  }
  line.first = first;
  line.left_out = entry->left_out;
  // Only a logged line moves `last`; if counted refusals did too, a steady caller would never get
  // another line.
  entry->last = now;
  entry->left_out = 0;
  return line;
}

size_t RefusalLines::users() const {
  std::lock_guard lock(mutex_);
  return entries_.size() + (others_ ? 1 : 0);
}

// The port in `address` is dropped for `port`: "[::1]:0" with 50056 becomes "ipv6:[::1]:50056".
void set_api_listener(std::string_view address, int port) {
  std::string host(address.substr(0, address.rfind(':')));
  std::string scheme = host.starts_with('[') ? "ipv6:" : "ipv4:";
  std::lock_guard lock(listener_mutex);
  api_listener = port > 0 && port <= 65535 && address.find(':') != std::string_view::npos
                     ? scheme + host + ":" + std::to_string(port)
                     : std::string();
}

// Compares the full path exactly, so a method absent from the list is open to every caller.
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
    // Copied out so that the lock is not held during the owner lookup.
    std::lock_guard lock(listener_mutex);
    listener = api_listener;
  }
  const bool known = os::GetLoopbackPeerOwner(peer, listener, &owner);
  if (known && owner.administrator) return std::nullopt;
  if (auto line = g_refusal_lines.admit(known ? owner.user_id : std::nullopt, RefusalLines::Clock::now())) {
    std::string more;
    if (line->first)
      more = "; further refusals of " + line->who + " are logged at most once a second";
    else if (line->left_out > 0)
      more = " (" + std::to_string(line->left_out) + " more refusals of " + line->who + " left out since the last line)";
    jolvo_log()->warn("Refused {} from {} (process {}): {}{}", method, peer, owner.process_id,
                      kAdministratorRequiredText, more);
  }
  // The refusal stands whether or not a line was logged.
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdministratorRequiredText);
}
