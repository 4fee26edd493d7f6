// A bare API client for tests that need a caller of another user: makes one call to the server on
// 127.0.0.1:PORT and prints "code=N message=TEXT". Usage: jolvo_peer_client PORT create|list [BIND]
// With BIND (an IPv4 address), the client's own end is BIND on the server's own port.
//
// Two callers that speak HTTP/2 by hand to ask for the deletion of PD ID and never wait for the
// answer:
//   jolvo_peer_client PORT half-close ID IDLE TRIES  holds IDLE idle connections, then TRIES times
//     sends the request, waits for the server's PING and shuts its end down for writing,
//     and prints "sent=N" (how many requests went out) once the server has closed or gone quiet.
//   jolvo_peer_client PORT cancel ID  sends the request, waits for the PING and cancels the
//     stream; prints "cancelled" and keeps the connection until its input ends.
//
//   jolvo_peer_client PORT flood SECONDS  makes DriveGroupCreate calls one after another on one
//     channel for SECONDS, and prints "calls=N refused=M" (M: those answered 7).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

int connect_to(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

bool send_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum FrameType : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6 };

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  uint32_t size = static_cast<uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) out += static_cast<char>((size >> shift) & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xFF);
  return out + payload;
}

// A header field as a literal the decoder never indexes, its name given in full (texts under 127).
std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

// Preface, settings, and on stream 1 a PhysicalDriveDelete of `pd` whose end is sent with it.
std::string delete_request(int port, uint32_t pd) {
  jvapi::PhysicalDriveDeleteRequest request;
  request.add_pd_ids(pd);
  std::string message = request.SerializeAsString();
  std::string body(1, '\0');
  for (int shift : {24, 16, 8, 0}) body += static_cast<char>((message.size() >> shift) & 0xFF);
  body += message;
  std::string headers = "\x83\x86";  // :method POST, :scheme http
  headers += literal(":path", "/jvapi.JolvoAPIPublic/PhysicalDriveDelete");
  headers += literal(":authority", "127.0.0.1:" + std::to_string(port));
  headers += literal("content-type", "application/grpc");
  headers += literal("te", "trailers");
  constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  return std::string(kPreface, sizeof kPreface - 1) + frame(kSettings, 0, 0, "") +
         frame(kHeaders, kEndHeaders, 1, headers) + frame(kData, kEndStream, 1, body);
}

// Reads frames until the server's PING (true), its end of the stream or `ms` of quiet (false);
// acknowledges its settings on the way. With `until_ping` false, reads to the end.
bool read_frames(int fd, bool until_ping, int ms) {
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    while (in.size() >= 9) {
      size_t size = (static_cast<uint8_t>(in[0]) << 16) | (static_cast<uint8_t>(in[1]) << 8) | static_cast<uint8_t>(in[2]);
      if (in.size() < 9 + size) break;
      uint8_t type = static_cast<uint8_t>(in[3]), flags = static_cast<uint8_t>(in[4]);
      in.erase(0, 9 + size);
      if (type == kSettings && !(flags & 0x1)) send_all(fd, frame(kSettings, 0x1, 0, ""));
      if (type == kPing && !(flags & 0x1) && until_ping) return true;
    }
  }
}

// Connections that only say the preface, and nothing more.
std::vector<int> idle_connections(int port, int count) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0 || !send_all(fd, std::string(kPreface, sizeof kPreface - 1))) break;
    held.push_back(fd);
  }
  return held;
}

int half_close(int port, uint32_t pd, int idle, int tries) {
  std::vector<int> held = idle_connections(port, idle);
  int sent = 0;
  for (int i = 0; i < tries; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    if (send_all(fd, delete_request(port, pd))) {
      ++sent;
      read_frames(fd, true, 2000);
      ::shutdown(fd, SHUT_WR);
      read_frames(fd, false, 2000);
    }
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
  std::printf("sent=%d\n", sent);
  return 0;
}

// Keeps the connection open once the stream is cancelled, until its input ends.
int cancel(int port, uint32_t pd) {
  int fd = connect_to(port);
  if (fd < 0) return 3;
  constexpr char kCancel[] = {0, 0, 0, 8};
  if (!send_all(fd, delete_request(port, pd))) return 3;
  read_frames(fd, true, 2000);
  if (!send_all(fd, frame(kRstStream, 0, 1, std::string(kCancel, 4)))) return 3;
  std::printf("cancelled\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::close(fd);
  return 0;
}

int flood(int port, int seconds) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = jvapi::JolvoAPIPublic::NewStub(channel);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long calls = 0, refused = 0;
  while (std::chrono::steady_clock::now() < end) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    jvapi::DriveGroupCreateRequest request;
    request.set_name("dg");
    jvapi::DriveGroupCreateReply reply;
    grpc::Status status = stub->DriveGroupCreate(&context, request, &reply);
    ++calls;
    if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) ++refused;
  }
  std::printf("calls=%ld refused=%ld\n", calls, refused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[2], "half-close") == 0)
    return half_close(std::atoi(argv[1]), static_cast<uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                      std::atoi(argv[5]));
  if (argc == 4 && std::strcmp(argv[2], "flood") == 0) return flood(std::atoi(argv[1]), std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[2], "cancel") == 0)
    return cancel(std::atoi(argv[1]), static_cast<uint32_t>(std::atoi(argv[3])));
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
