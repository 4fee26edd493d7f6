/*
 * Keeps one lazily dialled gRPC channel and its client in process-wide state, and runs the shared
 * server queries over it. GetAPIClient probes the port with a plain socket, dials, and caches the
 * client only once the channel is ready; the ping and the ID and path lists all start from it and
 * take nullptr as no answer. The port has to be set before the first successful dial, because a
 * cached client stays on its old port until CloseAPIClient. CommonCheck puts the ping between the
 * root's pre-run and the check of the output format.
 */
#include "jolvoctl/internal/jvapi/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <unordered_set>

#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jvapi_constants.h"

namespace jolvoctl::jvapi {
namespace {

// Guards the port, the channel and the client below. GetAPIClient holds it through the probe and
// the dial, so a second thread waits for that dial instead of starting its own.
std::mutex g_mutex;
int32_t g_port = kDefaultPort;
std::shared_ptr<grpc::Channel> g_channel;
std::unique_ptr<JolvoAPIClient> g_client;

template <class T>
std::vector<std::string> decimal_texts(const google::protobuf::RepeatedField<T>& ids) {
  std::vector<std::string> out;
  for (T id : ids) out.push_back(std::to_string(id));
  return out;
}

// Waits for the channel to be ready; a refused connection shows as a transient failure, while a
// listener that never answers keeps the channel connecting until the deadline.
bool connected(grpc::Channel& channel) {
  // One absolute deadline for the whole loop: several state changes share the 3 seconds instead of
  // each getting 3 of its own.
  const auto deadline = std::chrono::system_clock::now() + kDialTimeout;
  for (;;) {
    // Passing true makes an idle channel start connecting; without it the channel could stay idle
    // until the deadline.
    grpc_connectivity_state state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

// True when the loopback port refuses a plain connection: nothing listens there. Asked before a
// channel is made, so that a stopped server costs no gRPC start (its threads, its resolver).
bool port_refuses(int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Having no socket says nothing about the port, so the answer is left to the gRPC dial.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Loopback answers at once; the dial's own limit bounds a port that does not.
      pollfd p{fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      const int wait_ms = static_cast<int>(std::chrono::milliseconds(kDialTimeout).count());
      // Being writable only means that the attempt has ended; SO_ERROR tells how. A timeout or a
      // failed query resets error to 0, so it is not taken for a refusal.
      if (::poll(&p, 1, wait_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
    }
  }
  ::close(fd);
  return error == ECONNREFUSED;
}

}  // namespace

JolvoAPIClientImpl::JolvoAPIClientImpl(const std::shared_ptr<grpc::Channel>& channel)
    : public_(::jvapi::JolvoAPIPublic::NewStub(channel)), private_(::jvapi::JolvoAPIPrivate::NewStub(channel)) {}

Error SetPort(int32_t port) {
  if (port <= 0 || port > 65535) return Error::Plain("invalid port " + std::to_string(port));
  std::lock_guard lock(g_mutex);
  // Affects the next dial only; an existing client is neither closed nor redirected.
  g_port = port;
  return {};
}

int32_t GetPort() {
  std::lock_guard lock(g_mutex);
  return g_port;
}

// The pointer is borrowed from g_client and dangles after CloseAPIClient, so callers must not keep
// it past that call.
JolvoAPIClient* GetAPIClient() {
  std::lock_guard lock(g_mutex);
  if (g_client) return g_client.get();
  if (port_refuses(g_port)) return nullptr;
  grpc::ChannelArguments channel_args;
  // A proxy named in the environment must not take loopback traffic.
  channel_args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // An event list can pass gRPC's default 4 MiB; the server's send limit bounds the reply.
  channel_args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(g_port), grpc::InsecureChannelCredentials(),
                                           channel_args);
  // Returning here drops the local channel, so the next call probes and dials again and can find a
  // server started meanwhile.
  if (!connected(*channel)) return nullptr;
  g_channel = channel;
  g_client = std::make_unique<JolvoAPIClientImpl>(channel);
  return g_client.get();
}

void CloseAPIClient() {
  std::lock_guard lock(g_mutex);
  g_client.reset();
  g_channel.reset();
}

bool HasAPIClient() {
  std::lock_guard lock(g_mutex);
  return g_client != nullptr;
}

std::unique_ptr<grpc::ClientContext> NewContext(std::chrono::seconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time that starts running here, not when the call is sent, so make a
  // context right before its call and use it for that one call.
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

bool CheckJolvoServer() {
  JolvoAPIClient* client = GetAPIClient();
  if (!client) return false;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Folds the upper half of the nanosecond count into the lower, since the generator takes a
  // 32-bit seed.
  std::mt19937 generator(static_cast<std::mt19937::result_type>(now.count() ^ (now.count() >> 32)));
  uint32_t seed = static_cast<uint32_t>(generator());
  ::jvapi::PingRequest request;
  request.set_seed(seed);
  ::jvapi::PingReply reply;
  auto ctx = NewContext(kPingTimeout);
  // Sent even when the client was cached, so a server that stopped after the dial is noticed.
  grpc::Status status = client->Public().Ping(ctx.get(), request, &reply);
  return status.ok() && reply.seed() == (seed ^ ::jvapi::kPingConstant);
}

Error CommonCheck(Command& cmd, const Args& args) {
  Command& root = cmd.root();
  // Runs before the ping, and its error is returned without being printed here, unlike the two
  // failures below, which are printed and then returned.
  if (root.persistent_pre_run)
    if (Error e = root.persistent_pre_run(cmd, args)) return e;
  if (!CheckJolvoServer()) {
    Error e = jvoutput::GeneralError("JOLVO service is not running");
    jvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  std::string format = GetSetting("format");
  if (format == "json" || format == "default") return {};
  Error e = jvoutput::GeneralError("output format '%s' not supported", format.c_str());
  jvoutput::OutputCommandResult(cmd, e);
  return e;
}

// Keeps the order and the duplicates of ids: {4, 4, 9} with 9 failed gives {4, 4}. Failed IDs that
// are not in ids have no effect.
std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const google::protobuf::RepeatedPtrField<::jvapi::FailedIDStatus>& failed) {
  std::unordered_set<uint32_t> bad;
  for (auto& f : failed) bad.insert(f.id());
  std::vector<uint32_t> out;
  for (uint32_t id : ids)
    if (!bad.count(id)) out.push_back(id);
  return out;
}

std::vector<std::string> GetExistPDIDs() {
  JolvoAPIClient* client = GetAPIClient();
  if (!client) return {};
  ::jvapi::PhysicalDriveListIDReply reply;
  // The temporary context lives until the end of this full expression, which covers the blocking
  // call.
  if (!client->Public().PhysicalDriveListID(NewContext().get(), {}, &reply).ok()) return {};
  return decimal_texts(reply.pd_ids());
}

std::vector<std::string> GetExistDGIDs() {
  JolvoAPIClient* client = GetAPIClient();
  if (!client) return {};
  ::jvapi::DriveGroupListIDReply reply;
  if (!client->Public().DriveGroupListID(NewContext().get(), {}, &reply).ok()) return {};
  return decimal_texts(reply.dg_ids());
}

std::vector<std::string> GetExistVDIDs(uint32_t dg_id) {
  JolvoAPIClient* client = GetAPIClient();
  if (!client) return {};
  ::jvapi::VirtualDriveListIDRequest request;
  request.set_dg_id(dg_id);
  ::jvapi::VirtualDriveListIDReply reply;
  if (!client->Public().VirtualDriveListID(NewContext().get(), request, &reply).ok()) return {};
  return decimal_texts(reply.vd_ids());
}

std::vector<std::string> GetAvailableNVMes() {
  JolvoAPIClient* client = GetAPIClient();
  if (!client) return {};
  ::jvapi::NVMeDriveListPathReply reply;
  if (!client->Public().NVMeDriveListPath(NewContext().get(), {}, &reply).ok()) return {};
  // Copies the paths through the iterator-range constructor, as reply ends with this function.
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

}  // namespace jolvoctl::jvapi
