// A bare API client for tests that need a caller of another user: makes one call to the server on
// 127.0.0.1:PORT and prints "code=N message=TEXT". Usage: jolvo_peer_client PORT create|list [BIND]
// With BIND (an IPv4 address), the client's own end is BIND on the server's own port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "jolvoapi_public_service.grpc.pb.h"

namespace {

// A connection from bind_address:port to 127.0.0.1:port, or -1.
int connect_from(const char* bind_address, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in own{}, server{};
  own.sin_family = server.sin_family = AF_INET;
  own.sin_port = server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::inet_pton(AF_INET, bind_address, &own.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    std::perror("connect_from");
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT create|list [BIND]\n", argv[0]);
    return 2;
  }
  std::string target = std::string("127.0.0.1:") + argv[1];
  std::shared_ptr<grpc::Channel> channel;
  if (argc == 4) {
    int fd = connect_from(argv[3], std::atoi(argv[1]));
    if (fd < 0) return 3;
    channel = grpc::CreateInsecureChannelFromFd(target, fd);
  } else {
    channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }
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
