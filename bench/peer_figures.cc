// Figures of the administrator check: root's guarded call while another user (uid 65534) holds
// tens of thousands of idle descriptors, against the same call with none held. The owner of the
// caller's connection is asked of the kernel for that one socket, so what other users hold must
// not show in the call's time.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/server_rig.h"

namespace bench {

namespace {

constexpr uid_t kOther = 65534;
constexpr int kHolders = 4;
constexpr int kPipesEach = 9500;  // 19,000 descriptors a process

// Processes of the other user, each holding its pipes until it is killed.
struct Holders {
  std::vector<pid_t> pids;

  bool start() {
    if (!pids.empty()) return true;
    for (int i = 0; i < kHolders; ++i) {
      int ready[2];
      if (::pipe(ready) != 0) return false;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        rlimit r{2 * kPipesEach + 64, 2 * kPipesEach + 64};
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
        for (int p = 0; p < kPipesEach; ++p) {
          int fds[2];
          if (::pipe(fds) != 0) ::_exit(3);
        }
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
      }
      ::close(ready[1]);
      char c = 0;
      bool up = pid > 0 && ::read(ready[0], &c, 1) == 1;
      ::close(ready[0]);
      if (pid > 0) pids.push_back(pid);
      if (!up) {
        stop();
        return false;
      }
    }
    return true;
  }
  void stop() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pids.clear();
  }
};

struct GuardedCall {
  std::unique_ptr<ServerRig> rig;
  Holders holders;
  int answer = -1;  // jolvoctl's exit status for the deletion of a group that does not exist

  bool set_up() {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "guarded call figure: needs root, to hold descriptors as another user\n");
      return false;
    }
    rig = std::make_unique<ServerRig>(2);
    if (!rig->start()) {
      std::fprintf(stderr, "guarded call figure: %s\n", rig->error().c_str());
      return false;
    }
    answer = delete_group();
    return answer > 0 && rig->server_log().find("Refused") == std::string::npos;
  }
  // A client started as root starts it, after the other user's processes (a walk of the host's
  // processes in their order would meet them first), and asks for the deletion of a group that does
  // not exist: guarded, and it changes nothing.
  int delete_group() {
    return run_quiet(ServerRig::client_bin(), {"delete", "dg", "3", "--daemon-port", rig->port_arg()}, rig->folder());
  }
  void call() {
    int status = delete_group();
    if (status != answer) throw RunFailed("jolvoctl delete dg exited with " + std::to_string(status));
  }
  double timed(bool held) {
    if (held && !holders.start()) throw RunFailed("the other user's processes could not hold their descriptors");
    if (!held) holders.stop();
    return time_us([this] { call(); });
  }
  void tear_down() {
    holders.stop();
    rig.reset();
  }
};

}  // namespace

std::vector<Figure> peer_figures() {
  auto guarded = std::make_shared<GuardedCall>();
  std::vector<Figure> table;
  table.push_back(Figure{
      .name = "guarded call, another user holding 76,000 descriptors / none",
      .target = 1.2,
      .set_up = [guarded] { return guarded->set_up(); },
      .subject = {"jolvoctl delete dg (none there) while uid 65534 holds 4 x 19,000 pipes", {}, {},
                  [guarded] { return guarded->timed(true); }},
      .baseline = {"the same, nothing held", {}, {}, [guarded] { return guarded->timed(false); }},
      .tear_down = [guarded] { guarded->tear_down(); }});
  return table;
}

}  // namespace bench
