/*
 * Starts the API server and checks it from the client side: that it reports itself healthy, that
 * reflection lists and describes the services, and that a second server cannot take its port. The
 * fixture base supplies the server, channel, stub and call contexts, so each test calls start()
 * before it uses them. The reflect helper runs one request over a bidirectional stream and hands
 * back the single reply for the tests to inspect.
 */
#include "jolvoserver/host/api_server.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/generic_stub.h>

#include <set>

#include "testing/grpc/health/v1/health.grpc.pb.h"
#include "testing/grpc/reflection/v1alpha/reflection.pb.h"
#include "jolvoserver/host/testing/api_fixture.h"

namespace {

class ApiServerBuildTest : public ApiServerTest {};

TEST_F(ApiServerBuildTest, HealthServiceAnswersServing) {
  start();
  auto health = grpc::health::v1::Health::NewStub(channel);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = health->Check(context().get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
}

// One request on the reflection stream, through the library's own generic client.
reflection_wire::v1alpha::ServerReflectionResponse reflect(grpc::Channel& channel,
                                                           const reflection_wire::v1alpha::ServerReflectionRequest& request) {
  using Request = reflection_wire::v1alpha::ServerReflectionRequest;
  using Response = reflection_wire::v1alpha::ServerReflectionResponse;
  // The stub wants shared ownership, so the channel passed in must already be held by a
  // shared_ptr, as the fixture's is.
  grpc::TemplatedGenericStub<Request, Response> stub(channel.shared_from_this());
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  // Next below has no timeout of its own; the deadline makes a stalled operation complete, so the
  // test fails instead of hanging.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto call = stub.PrepareCall(&context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  Response response;
  grpc::Status status;
  void* tag = nullptr;
  bool ok = false;
  // Each step waits for its own tag before the next starts.
  auto step = [&](intptr_t want) {
    // Next returns false only once the queue is shut down and drained; whether the operation
    // itself worked is in ok.
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(reinterpret_cast<intptr_t>(tag), want);
    return ok;
  };
  call->StartCall(reinterpret_cast<void*>(1));
  // After a failed start or write the later steps are skipped, but WritesDone and Finish still
  // run, because Finish is what yields the status.
  if (step(1)) {
    call->Write(request, reinterpret_cast<void*>(2));
    if (step(2)) {
      call->Read(&response, reinterpret_cast<void*>(3));
      // A failed read leaves the response empty, which the callers' own checks then catch.
      step(3);
    }
  }
  // Half-closing tells the reflection service that no more requests follow, so it can end the
  // stream and Finish can complete.
  call->WritesDone(reinterpret_cast<void*>(4));
  step(4);
  call->Finish(&status, reinterpret_cast<void*>(5));
  step(5);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // A completion queue has to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return response;
}

TEST_F(ApiServerBuildTest, ReflectionListsTheApiAndDescribesItsMethods) {
  start();
  reflection_wire::v1alpha::ServerReflectionRequest list;
  list.set_list_services("");
  auto listed = reflect(*channel, list);
  std::set<std::string> names;
  for (const auto& s : listed.list_services_response().service()) names.insert(s.name());
  // Only these three must be present; further services in the list do no harm.
  for (const char* want : {"jvapi.JolvoAPIPublic", "jvapi.JolvoAPIPrivate", "jvapi.JolvoAsyncAPI"})
    EXPECT_TRUE(names.count(want)) << want;

  reflection_wire::v1alpha::ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("jvapi.JolvoAPIPublic");
  auto described = reflect(*channel, symbol);
  ASSERT_FALSE(described.has_error_response()) << described.error_response().error_message();
  ASSERT_GT(described.file_descriptor_response().file_descriptor_proto_size(), 0);
  // Reflection sends each file descriptor as serialized bytes, so it is parsed before its fields
  // can be compared.
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(described.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "jolvoapi_public_service.proto");
  // Stops the test here unless there is exactly one service, since service(0) is read next.
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method(0).name(), "Version");
}

TEST_F(ApiServerBuildTest, ASecondServerOnAPortInUseFailsInsteadOfSharingIt) {
  start();
  JolvoPublicService other(shared);
  // The gate binds the port before the server is built, so the clash shows as an empty pointer.
  auto second = start_api_server(address(), {&other});
  EXPECT_EQ(second, nullptr);
  // The first one still answers.
  jvapi::NVMeoFTargetListReply reply;
  grpc::Status status = public_stub->NVMeoFTargetList(context().get(), {}, &reply);
  // Any other status will do, as the test is not about the handler's answer; UNAVAILABLE is what a
  // client gets when it cannot reach a server.
  EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

}  // namespace
