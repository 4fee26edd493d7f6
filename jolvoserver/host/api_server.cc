#include "jolvoserver/host/api_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "jolvoserver/host/api_async.h"
#include "jolvoserver/host/peer_rights.h"

std::unique_ptr<grpc::Server> start_api_server(const std::string& address,
                                               std::initializer_list<grpc::Service*> services,
                                               int* selected_port) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  for (grpc::Service* service : services) builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  if (selected_port) *selected_port = server ? port : 0;
  if (server) set_api_listener(address, port);
  return server;
}

void stop_api_server(grpc::Server& server, JolvoAsyncAPIService* async_service,
                     std::chrono::milliseconds deadline) {
  // A stream lasts until its client goes away, so the shutdown would wait on it for ever.
  if (async_service) async_service->CancelStreams();
  server.Shutdown(std::chrono::system_clock::now() + deadline);
  // A stream opened between the cancel and the shutdown is cancelled by the deadline.
  if (async_service) async_service->CancelStreams();
}
