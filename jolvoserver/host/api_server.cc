#include "jolvoserver/host/api_server.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "jolvoserver/host/api_async.h"
#include "jolvoserver/host/connection_gate.h"
#include "jolvoserver/host/peer_rights.h"

namespace {

// The listener of each running server, until stop_api_server.
std::mutex g_gates_mutex;
std::map<const grpc::Server*, std::unique_ptr<ConnectionGate>> g_gates;

}  // namespace

std::unique_ptr<grpc::Server> start_api_server(const std::string& address,
                                               std::initializer_list<grpc::Service*> services,
                                               int* selected_port) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  if (selected_port) *selected_port = 0;
  const ConnectionLimits limits = ConnectionLimits::from_environment();
  // Our own listener, not the library's: it bounds what it hands on and survives running out of
  // descriptors. Binding it first keeps a port in use from being shared.
  auto gate = std::make_unique<ConnectionGate>();
  if (!gate->listen(address, limits)) return nullptr;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, limits.idle_ms);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, std::min(limits.idle_ms, 20000));
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  for (grpc::Service* service : services) builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  if (!server) return nullptr;
  const int port = gate->port();
  gate->start(std::move(acceptor));
  {
    std::lock_guard lock(g_gates_mutex);
    g_gates[server.get()] = std::move(gate);
  }
  if (selected_port) *selected_port = port;
  set_api_listener(address, port);
  return server;
}

void stop_api_server(grpc::Server& server, JolvoAsyncAPIService* async_service,
                     std::chrono::milliseconds deadline) {
  std::unique_ptr<ConnectionGate> gate;
  {
    std::lock_guard lock(g_gates_mutex);
    if (auto it = g_gates.find(&server); it != g_gates.end()) {
      gate = std::move(it->second);
      g_gates.erase(it);
    }
  }
  if (gate) gate->stop();  // no new connections from here on
  // A stream lasts until its client goes away, so the shutdown would wait on it for ever.
  if (async_service) async_service->CancelStreams();
  server.Shutdown(std::chrono::system_clock::now() + deadline);
  // A stream opened between the cancel and the shutdown is cancelled by the deadline.
  if (async_service) async_service->CancelStreams();
}
