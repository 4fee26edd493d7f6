// A simulated machine with a service object and the API server over it, on a free loopback port,
// with a channel to it. The front ends share the service through a reference that the test can
// drop, to see them answer once the service is gone.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "jolvoapi_async_service.grpc.pb.h"
#include "jolvoapi_private_service.grpc.pb.h"
#include "jolvoapi_public_service.grpc.pb.h"
#include "jolvoserver/host/api_async.h"
#include "jolvoserver/host/api_server.h"
#include "jolvoserver/host/api_sync.h"
#include "jolvoserver/service/testing/service_machine.h"

class ApiServerTest : public ServiceMachineTest {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    ASSERT_NE(service, nullptr);
    // The fixture owns the service; the front ends see it through this reference only.
    shared = std::shared_ptr<JolvoService>(service.get(), [](JolvoService*) {});
    public_api = std::make_unique<JolvoPublicService>(shared);
    private_api = std::make_unique<JolvoPrivateAPIService>(shared);
  }
  void TearDown() override {
    stop();
    async_api.reset();
    public_api.reset();
    private_api.reset();
    shared.reset();
    ServiceMachineTest::TearDown();
  }
  // `with_async` false leaves the asynchronous service (and its reference to the service) out.
  void start(bool initialize = true, bool with_async = true) {
    if (with_async) {
      async_api = std::make_unique<JolvoAsyncAPIService>(notifier, shared);
      if (initialize) {
        ASSERT_EQ(async_api->Initialize(), 0);
      }
      server = start_api_server("127.0.0.1:0", {public_api.get(), private_api.get(), async_api.get()}, &port);
    } else {
      server = start_api_server("127.0.0.1:0", {public_api.get(), private_api.get()}, &port);
    }
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);
    channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
    public_stub = jvapi::JolvoAPIPublic::NewStub(channel);
    private_stub = jvapi::JolvoAPIPrivate::NewStub(channel);
    async_stub = jvapi::JolvoAsyncAPI::NewStub(channel);
  }
  // The order of the server's own stop: end the streams, the server, then the push thread.
  void stop() {
    if (server) stop_api_server(*server, async_api.get());
    server.reset();
    if (async_api) async_api->Shutdown();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  static std::unique_ptr<grpc::ClientContext> context(int seconds = 10) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    return c;
  }

  std::shared_ptr<JolvoService> shared;
  std::unique_ptr<JolvoPublicService> public_api;
  std::unique_ptr<JolvoPrivateAPIService> private_api;
  std::unique_ptr<JolvoAsyncAPIService> async_api;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<jvapi::JolvoAPIPublic::Stub> public_stub;
  std::unique_ptr<jvapi::JolvoAPIPrivate::Stub> private_stub;
  std::unique_ptr<jvapi::JolvoAsyncAPI::Stub> async_stub;
};
