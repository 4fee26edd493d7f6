// Who may change things: the API speaks plaintext on loopback and takes no credentials, so the
// calls that change drives, groups, volumes, keys, events or check settings are admitted only
// when the peer's end of the connection belongs to an administrator. Reading stays open to all.
#pragma once

#include <optional>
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

// `method`: the full method path ("/jvapi.JolvoAPIPublic/DriveGroupCreate").
bool is_guarded_method(std::string_view method);

// Empty when the call may go on; status 7 when `method` is guarded and the peer is no
// administrator or cannot be identified (logged with the peer). Thread-safe.
std::optional<grpc::Status> refuse_unless_administrator(const grpc::ServerContextBase& context,
                                                        std::string_view method);
