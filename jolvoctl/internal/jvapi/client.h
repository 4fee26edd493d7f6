// The connection to jolvo_server: one plaintext channel to 127.0.0.1 per process, the liveness
// check, and the small helpers every command shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "jolvoapi_private_service.grpc.pb.h"
#include "jolvoapi_public_service.grpc.pb.h"
#include "jolvoctl/pkg/common/command.h"
#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvapi {

inline constexpr int32_t kDefaultPort = 50056;
inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr std::chrono::seconds kPingTimeout{1};
inline constexpr std::chrono::seconds kCallTimeout{300};

// Both management services over one connection.
class JolvoAPIClient {
 public:
  virtual ~JolvoAPIClient() = default;
  virtual ::jvapi::JolvoAPIPublic::StubInterface& Public() = 0;
  virtual ::jvapi::JolvoAPIPrivate::StubInterface& Private() = 0;
};

class JolvoAPIClientImpl : public JolvoAPIClient {
 public:
  explicit JolvoAPIClientImpl(const std::shared_ptr<grpc::Channel>& channel);
  ::jvapi::JolvoAPIPublic::StubInterface& Public() override { return *public_; }
  ::jvapi::JolvoAPIPrivate::StubInterface& Private() override { return *private_; }

 private:
  std::unique_ptr<::jvapi::JolvoAPIPublic::StubInterface> public_;
  std::unique_ptr<::jvapi::JolvoAPIPrivate::StubInterface> private_;
};

// Fails for ports outside 1 to 65535.
Error SetPort(int32_t port);
int32_t GetPort();
// The cached client, or a new one after a blocking dial of at most 3 seconds; nullptr when the
// server is not reachable (nothing is cached then). A refused connection ends the dial at once:
// nothing listens on the port, so no server is there to wait for.
JolvoAPIClient* GetAPIClient();
// Closes the cached connection, if any.
void CloseAPIClient();
bool HasAPIClient();

// True only when the server answered Ping with the seed XOR the shared constant within 1 s.
bool CheckJolvoServer();

// A client context with a deadline `timeout` from now.
std::unique_ptr<grpc::ClientContext> NewContext(std::chrono::seconds timeout = kCallTimeout);

// The persistent pre-run of every verb that needs the server.
Error CommonCheck(Command& cmd, const Args& args);

std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const google::protobuf::RepeatedPtrField<::jvapi::FailedIDStatus>& failed);

// Completion candidates from the server; empty when there is no server or the call fails.
std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes();

}  // namespace jolvoctl::jvapi
