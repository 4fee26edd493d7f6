// A bare API client for tests that need a caller of another user: makes one call to the server on
// 127.0.0.1:PORT and prints "code=N message=TEXT". Usage: jolvo_peer_client PORT create|list
#include <cstdio>
#include <cstring>
#include <string>

#include <grpcpp/grpcpp.h>

#include "jolvoapi_public_service.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT create|list\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials());
  auto stub = jvapi::JolvoAPIPublic::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status status;
  if (std::strcmp(argv[2], "create") == 0) {
    jvapi::DriveGroupCreateRequest request;
    request.set_name("dg");
    jvapi::DriveGroupCreateReply reply;
    status = stub->DriveGroupCreate(&context, request, &reply);
  } else {
    jvapi::DriveGroupListRequest request;
    jvapi::DriveGroupListReply reply;
    status = stub->DriveGroupList(&context, request, &reply);
  }
  std::printf("code=%d message=%s\n", static_cast<int>(status.error_code()), status.error_message().c_str());
  return 0;
}
