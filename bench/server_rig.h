// A jolvo_server of its own for the bench and the stress: a machine folder with NVMe drives, a
// free loopback port, the server started and stopped as a program, and a gRPC channel to it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "jolvoapi_public_service.grpc.pb.h"
#include "tests/support/background.h"

namespace bench {

// Runs `program` with `args` to its end; stdin from `input_file` (or /dev/null), stdout and
// stderr to /dev/null. Returns the exit status (128 + the signal), -1 when it did not start.
int run_quiet(const std::string& program, const std::vector<std::string>& args, const std::string& machine = "",
              const std::string& input_file = "");

class ServerRig {
 public:
  // A new machine folder under the temporary folder with `drives` NVMe controllers.
  explicit ServerRig(int drives);
  ~ServerRig();
  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  const std::string& folder() const { return folder_; }
  int port() const { return port_; }
  std::string port_arg() const { return std::to_string(port_); }

  // Starts jolvo_server debug and waits for its listening line; false (and error()) otherwise.
  bool start();
  // SIGTERM and a wait of at most `deadline_ms`; the exit status, or nothing at the deadline
  // (the server is then killed).
  std::optional<int> stop(int deadline_ms = 30000);
  // SIGKILL, as a crash or a power cut ends it.
  void kill();
  // The machine folder outlives the rig, for a look after a finding.
  void keep_folder() { keep_ = true; }
  // The NVMe qualified name of the controller at `index` of machine.json.
  std::string nqn(int index) const;
  bool running() const { return server_ != nullptr; }
  pid_t pid() const { return server_ ? server_->pid() : -1; }
  std::string output() const { return server_ ? server_->output() : std::string(); }

  // A stub on a channel of its own (several stubs give several connections).
  std::unique_ptr<jvapi::JolvoAPIPublic::Stub> stub(bool own_channel = false);
  // `pds` PDs on the first controllers, `dgs` RAID0 groups over them, `vds` VDs spread over the
  // groups: through the server's own operations.
  bool populate(int pds, int dgs, int vds);

  const std::string& error() const { return error_; }
  std::string server_log() const;

  // jolvo-sim with `args` on this machine (a running server's through "live ..."): its exit
  // status and output.
  test_support::Outcome sim(const std::vector<std::string>& args) const;

  // Waits until the server's log holds `text` past where it ended at the last start.
  bool wait_for_log(const std::string& text, int deadline_ms);

  // A loopback port nothing listens on; within $JOLVO_BENCH_PORTS ("FIRST-LAST") when set, so
  // that runs on a shared machine keep to ports of their own.
  static int free_port();

  static std::string server_bin();
  static std::string client_bin();

 private:
  std::string folder_;
  int port_ = 0;
  int drives_ = 0;
  std::unique_ptr<test_support::Background> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string error_;
  uint64_t log_offset_ = 0;
  bool keep_ = false;
};

}  // namespace bench
