// The API's own loopback listener in front of the RPC library: it accepts every connection itself
// and hands on only those within bounds (in all, per peer user, and while enough descriptors stay
// free for the server's own files), so a flood of idle connections can neither use up the
// descriptors nor leave the listener dead; a connection refused is closed at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server_builder.h>

struct ConnectionLimits {
  size_t total = 512;     // connections handed on at once
  size_t per_peer = 64;   // of them, from one user other than root and the server's own
  size_t reserve = 64;    // descriptors kept free; other users stop at twice as many
  int idle_ms = 300000;   // a connection without calls for this long is closed by the library

  // The defaults, each replaced by its variable when set to a positive number (the reserve may be 0):
  // JOLVO_MAX_CONNECTIONS, JOLVO_MAX_PEER_CONNECTIONS, JOLVO_FD_RESERVE, JOLVO_CONNECTION_IDLE_MS.
  static ConnectionLimits from_environment();
};

class ConnectionGate {
 public:
  // Binds and listens on `address` ("HOST:PORT", numeric); false when it cannot (the port is taken
  // or the address is malformed), said on standard error and in the log
  // ("Failed to listen on 127.0.0.1:50056: Address already in use").
  bool listen(const std::string& address, const ConnectionLimits& limits);
  int port() const { return port_; }
  // Starts accepting into `acceptor` (from the server's builder, the server started).
  void start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);
  // Stops accepting and closes the listener; connections handed on stay the library's.
  void stop();
  ~ConnectionGate();

 private:
  struct Handed {
    int fd;
    unsigned long inode;
    long uid;  // -1: not known
  };
  static constexpr int kBacklog = 65535;
  static constexpr size_t kBatch = 4096;  // connections taken from the queue at once: all it holds
  // How long another user's count beyond its share is taken as it stands before it is made exact.
  static constexpr std::chrono::milliseconds kPruneInterval{20};

  void run();
  void accept_one(int fd);
  void prune();
  size_t handed_to(long uid) const;

  ConnectionLimits limits_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int spare_fd_ = -1;  // given up to accept and drop a connection when descriptors run out
  int port_ = 0;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::thread thread_;
  // No lock: only the gate's own thread touches these.
  std::vector<Handed> handed_;
  std::chrono::steady_clock::time_point pruned_{};
  size_t used_ = 0;   // descriptors open: counted at each batch, and each connection handed on
  size_t limit_ = 0;  // the descriptor limit, at each batch
};

// Raises the process's soft descriptor limit to its hard one.
void raise_descriptor_limit();
