#include "jolvoctl/testing/scripted_server.h"

#include <gtest/gtest.h>

#include <future>

#include <grpcpp/generic/generic_stub.h>

#include "jolvoapi_public.pb.h"

namespace jolvoctl::testing {
namespace {

grpc::Status call(int port, const std::string& method, std::string* reply) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(std::string{});
  grpc::ByteBuffer request(&slice, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  std::vector<grpc::Slice> slices;
  reply->clear();
  if (status.ok() && response.Dump(&slices).ok())
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return status;
}

// A script answers its own service's method only; scripting an RPC the services lack is refused.
TEST(ScriptedServer, RoutesByServiceAndMethod) {
  ScriptedServer server;
  ::jvapi::VersionReply version;
  version.set_server_version("9.9");
  server.reply(Public("Version"), version);

  std::string bytes;
  ASSERT_TRUE(call(server.port(), "/jvapi.JolvoAPIPublic/Version", &bytes).ok());
  ::jvapi::VersionReply got;
  ASSERT_TRUE(got.ParseFromString(bytes));
  EXPECT_EQ(got.server_version(), "9.9");
  EXPECT_EQ(call(server.port(), "/jvapi.JolvoAPIPrivate/Version", &bytes).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"JolvoAPIPublic/Version", "JolvoAPIPrivate/Version"}));
  EXPECT_EQ(server.requests_of<::jvapi::VersionRequest>(Public("Version")).size(), 1u);

  EXPECT_THROW(server.reply(Private("Version"), version), std::invalid_argument);
  EXPECT_THROW(server.reply("Version", version), std::invalid_argument);
  EXPECT_THROW(server.reply(Public("Versoin"), version), std::invalid_argument);
}

}  // namespace
}  // namespace jolvoctl::testing
