#include "jolvoctl/testing/scripted_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "jolvoapi_public.pb.h"

namespace jolvoctl::testing {
namespace {

// Driven on this thread, so nothing here is touched by a thread of gRPC's.
grpc::Status call(int port, const std::string& method, std::string* reply,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;  // outlives the call
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(std::string{});
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::Status status;
  auto rpc = stub.PrepareUnaryCall(&ctx, method, request, &queue);
  rpc->StartCall();
  rpc->Finish(&response, &status, &status);
  void* tag;
  bool ok;
  EXPECT_TRUE(queue.Next(&tag, &ok) && tag == &status && ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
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

// Handlers run side by side: two calls each wait in the handler until both have come.
TEST(ScriptedServer, AnswersCallsWhileAHandlerWaits) {
  std::mutex mutex;
  std::condition_variable met;
  int arrived = 0;
  ScriptedServer server;  // its workers end before what its handler uses
  server.on(Public("Version"), [&](const std::string&, std::string*) {
    std::unique_lock lock(mutex);
    ++arrived;
    met.notify_all();
    return met.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 2; })
               ? grpc::Status::OK
               : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the other call did not come meanwhile");
  });
  std::string bytes, other_bytes;
  grpc::Status other;
  std::thread caller([&] { other = call(server.port(), "/jvapi.JolvoAPIPublic/Version", &other_bytes); });
  grpc::Status mine = call(server.port(), "/jvapi.JolvoAPIPublic/Version", &bytes);
  caller.join();
  EXPECT_TRUE(mine.ok()) << mine.error_message();
  EXPECT_TRUE(other.ok()) << other.error_message();
}

// A client that gives up while its handler still runs, and the server gone at once: the handler's
// answer comes after the shutdown and must not be started on a queue that is shut down.
TEST(ScriptedServer, GoesAwayWhileAHandlerOutlivesItsClient) {
  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<ScriptedServer>();
    server->on(Public("Version"), [](const std::string&, std::string* reply) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      *reply = ::jvapi::VersionReply().SerializeAsString();
      return grpc::Status::OK;
    });
    std::string bytes;
    EXPECT_EQ(call(server->port(), "/jvapi.JolvoAPIPublic/Version", &bytes, std::chrono::milliseconds(200)).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    server.reset();
  }
}

}  // namespace
}  // namespace jolvoctl::testing
