// Who may change things: the API speaks plaintext on loopback and takes no credentials, so the
// calls that change drives, groups, volumes, keys, events or check settings are admitted only
// when the peer's end of the connection belongs to an administrator. Reading stays open to all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace grpc {
class ServerContextBase;
}

inline constexpr const char* kAdministratorRequiredText = "Administrator rights required";

// The address the API listens on ("127.0.0.1:0" or "[::1]:0" as given to the server) and the port
// it got, so that a peer's connection is found among the host's by both of its ends. Until then,
// or for a listener that is no loopback address, no peer can be identified and guarded calls are
// refused.
void set_api_listener(std::string_view address, int port);

// Which refusals are logged, so that another user's calls cannot fill the disk with lines: a
// user's first refusal, then at most one line a second, which counts the refusals left out since
// that user's last line. Callers that cannot be identified count as one user; beyond kMaxUsers
// users at once, the further ones count as one more. Thread-safe.
class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxUsers = 256;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  struct Line {
    bool first = false;     // the user's first line, or the first after it was forgotten
    uint64_t left_out = 0;  // refusals of the user left out since its last line
    std::string who;        // "user 65534", as the line names the user
  };
  // Whether a refusal of `user` (empty: not identified) at `now` gets a line.
  std::optional<Line> admit(std::optional<uint32_t> user, Clock::time_point now);
  size_t users() const;

 private:
  struct Entry {
    Clock::time_point last;  // of its last line
    uint64_t left_out = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::optional<uint32_t>, Entry> entries_;
  std::optional<Entry> others_;  // the users that found no room
};

// `method`: the full method path ("/jvapi.JolvoAPIPublic/DriveGroupCreate").
bool is_guarded_method(std::string_view method);

// Empty when the call may go on; status 7 when `method` is guarded and the peer is no
// administrator or cannot be identified (logged with the peer, within RefusalLines' bound).
// Thread-safe.
std::optional<grpc::Status> refuse_unless_administrator(const grpc::ServerContextBase& context,
                                                        std::string_view method);
