// A caller that opens stream after stream on an HTTP/2 connection and never ends one, written by
// hand as an attacker would, in bursts, connecting again when the server closes it: the server's
// memory stays bounded and root's calls are answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The server's resident memory in kB (VmRSS), -1 when it cannot be read.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void put_frame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  out->push_back(static_cast<char>(length >> 16));
  out->push_back(static_cast<char>(length >> 8));
  out->push_back(static_cast<char>(length));
  out->push_back(static_cast<char>(type));
  out->push_back(static_cast<char>(flags));
  out->push_back(static_cast<char>((stream >> 24) & 0x7f));  // the reserved bit clear
  out->push_back(static_cast<char>(stream >> 16));
  out->push_back(static_cast<char>(stream >> 8));
  out->push_back(static_cast<char>(stream));
  *out += payload;
}

// A header block of literal fields without indexing, new names (names and values under 127 bytes).
std::string literal_headers(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\0');
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return block;
}

// One connection to the API that sends streams' HEADERS and nothing more, after the exchange of
// settings every HTTP/2 client makes; what the server sends is read and dropped, so that nothing
// on the caller's side holds the server back.
class StreamOpener {
 public:
  explicit StreamOpener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) heard_ = true;
      closed_ = true;
    });
    std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    put_frame(&start, 0x4, 0, 0, "");  // SETTINGS, none changed
    if (!send_all(start)) return;
    // The server's SETTINGS come first; acknowledged, they hold for this connection.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!heard_ && !closed_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string ack;
    put_frame(&ack, 0x4, 0x1, 0, "");
    connected_ = heard_ && send_all(ack);
  }
  ~StreamOpener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool closed_by_server() const { return closed_; }

  // `count` new streams to `path`, none ended; false once the connection takes no more.
  bool open_streams(int count, const std::string& path, const std::string& authority) {
    const std::string block = literal_headers({{":method", "POST"},
                                               {":scheme", "http"},
                                               {":path", path},
                                               {":authority", authority},
                                               {"content-type", "application/grpc"},
                                               {"te", "trailers"}});
    std::string frames;
    for (int i = 0; i < count; ++i) {
      put_frame(&frames, 0x1, 0x4, next_stream_, block);  // HEADERS, END_HEADERS only
      next_stream_ += 2;
      if (frames.size() >= 1 << 16 || i == count - 1) {
        if (!send_all(frames)) return false;
        frames.clear();
      }
    }
    return true;
  }

 private:
  bool send_all(const std::string& bytes) {
    // A server that stops reading is waited for a while, not for ever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t at = 0; at < bytes.size();) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0 || std::chrono::steady_clock::now() > end) return false;
      if (!(p.revents & POLLOUT)) continue;
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) at += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> heard_{false}, closed_{false};
  uint32_t next_stream_ = 1;
  std::thread reader_;
};

class StreamBurstTest : public E2eTest {};

TEST_F(StreamBurstTest, BurstsOfUnendedStreamsKeepTheServerBoundedAndRootAnswered) {
  start_server();
  ctl_expect({"version"});
  const long before = rss_kb(server_pid());
  ASSERT_GT(before, 0);
  long most = before;
  int connections = 1;
  auto attacker = std::make_unique<StreamOpener>(port_);
  ASSERT_TRUE(attacker->connected());
  for (int burst = 0; burst < 3; ++burst) {
    // A connection the server has closed is made again, as the attacker would.
    if (attacker->closed_by_server()) {
      attacker = std::make_unique<StreamOpener>(port_);
      ++connections;
      ASSERT_TRUE(attacker->connected()) << "burst " << burst + 1;
    }
    attacker->open_streams(20000, "/jvapi.JolvoAPIPublic/Ping", "127.0.0.1:" + std::to_string(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    most = std::max(most, rss_kb(server_pid()));
    // Root is answered while the attacker's streams are held.
    ctl_expect({"version"});
  }
  std::fprintf(stderr, "server RSS %ld kB before, at most %ld kB over three bursts on %d connection(s)\n", before,
               most, connections);
  EXPECT_LT(most - before, 100 * 1024) << "kB grown: " << most - before;
  attacker.reset();
  ctl_expect({"version"});
}

}  // namespace
}  // namespace e2e
