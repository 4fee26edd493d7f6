// The gRPC server of the management API, built one way for the program and for tests: plaintext
// on the given address, the library's health service and server reflection. Its connections come
// through a ConnectionGate, which bounds them (see ConnectionLimits) and binds the port unshared
// (a second server on a port in use fails instead of splitting the calls with the first); the
// library closes a connection that stays without calls.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>

#include <grpcpp/server.h>

class JolvoAsyncAPIService;

// Registers the services in the order given and starts the server; empty when it cannot start
// (the port is taken or the address is malformed). `selected_port`, when given, receives the
// bound port (useful with port 0).
std::unique_ptr<grpc::Server> start_api_server(const std::string& address,
                                               std::initializer_list<grpc::Service*> services,
                                               int* selected_port = nullptr);

// Calls the server has begun and the library has not yet finished with; 0 for a server not
// started by start_api_server or already stopped. A client has its reply before the server's
// thread is done with the call.
int api_calls_running(const grpc::Server& server);

// Ends every open resource-change stream, then shuts the server down; calls still running when
// `deadline` has passed are cancelled by the library. Once no call has run for a moment, the
// connections left are closed without waiting for their clients to answer. Returns once every
// call is done.
void stop_api_server(grpc::Server& server, JolvoAsyncAPIService* async_service,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
