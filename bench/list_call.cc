// jolvo_bench_call PORT: the least a client can do for `list pd`: one PhysicalDriveList call over
// loopback gRPC, its reply printed as JSON. The bench's baseline for the real client.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "jolvoapi_public_service.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jolvo_bench_call PORT\n");
    return 2;
  }
  auto stub = jvapi::JolvoAPIPublic::NewStub(
      grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  jvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  jvapi::PhysicalDriveListReply reply;
  grpc::Status status = stub->PhysicalDriveList(&context, request, &reply);
  if (!status.ok()) {
    std::fprintf(stderr, "PhysicalDriveList: %s\n", status.error_message().c_str());
    return 1;
  }
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(reply, &json);
  std::fwrite(json.data(), 1, json.size(), stdout);
  return reply.physical_drives_size() > 0 ? 0 : 1;
}
