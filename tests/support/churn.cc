// Connection churn against a loopback port, as another user may make it: keeps COUNT non-blocking
// connects outstanding and opens a new one for each that ends (closed by the server, refused or
// failed). Usage: jolvo_churn PORT COUNT. Prints "churning" once all are under way, then
// "reconnects N" (the total so far) every second, until its input ends or it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

sockaddr_in g_server{};

// A connect under way, or -1 when none could be made (out of descriptors or ports for now).
int start_connect(int epoll) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&g_server), sizeof g_server) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jolvo_churn PORT COUNT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), count = std::atoi(argv[2]);
  if (port <= 0 || port > 65535 || count <= 0) return 2;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  g_server.sin_family = AF_INET;
  g_server.sin_port = htons(static_cast<uint16_t>(port));
  g_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  epoll_event input{};
  input.events = EPOLLIN | EPOLLHUP;
  input.data.fd = 0;
  // Not every input can be watched (/dev/null cannot): the churn then runs until it is killed.
  (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &input);
  int open = 0;
  for (int i = 0; i < count; ++i)
    if (start_connect(epoll) >= 0) ++open;
  std::printf("churning %d\n", open);
  std::fflush(stdout);
  long reconnects = 0;
  auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  epoll_event events[512];
  while (true) {
    int n = ::epoll_wait(epoll, events, 512, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == 0) {
        char buf[256];
        ssize_t got = ::read(0, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN)) return 0;
        continue;
      }
      // Readable: the server closed it, refused it or sent its first bytes; only an end counts.
      char buf[4096];
      ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
      ::close(fd);
      --open;
      ++reconnects;
    }
    // Every connect that ended is made again at once (those that could not be made, at the next turn).
    while (open < count && start_connect(epoll) >= 0) ++open;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_report) {
      next_report = now + std::chrono::seconds(1);
      std::printf("reconnects %ld\n", reconnects);
      std::fflush(stdout);
    }
  }
}
