// jolvo_stress: crash safety of the configuration save. A child saves the configuration (the file
// and every drive's copy) in a loop and is killed with SIGKILL at a random point; after each kill
// a fresh process loads the configuration and reads every drive's copy back.
//
//   jolvo_stress [--kills N] [--fault-steps N] [--seed S] [--part all|PARTS]
//
// Part b (load) runs against jolvo_server, part c (injected driver faults) against the service
// in process (stress_load.cc, stress_faults.cc).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/save_rig.h"
#include "bench/stress.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"
#include "metadata/meta_header.h"
#include "port/sim/builder.h"
#include "port/sim/machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using stress::Options;
using stress::Tally;

constexpr int kDrives = 8;

// --- the child: saves until killed, reporting every finished save's epoch on stdout

int child_main(const std::string& folder, bool once) {
  sim::Machine::use(folder);
  sim::set_sleep_scale(0);
  bench::SaveRig rig(kDrives);
  if (!rig.ok()) {
    std::fprintf(stderr, "saver: %s\n", rig.error().c_str());
    return 2;
  }
  auto config = JolvoConfig::instance();
  if (!config) {
    std::fprintf(stderr, "saver: the configuration does not load\n");
    return 2;
  }
  if (config->message().pd_map_v3().empty()) {
    uint64_t epoch = config->message().config_epoch();
    config->message() = rig.message_with(config->message(), kDrives);
    config->message().set_config_epoch(epoch);
  }
  PdViewMap views = rig.views(kDrives);
  for (uint64_t n = 0;; ++n) {
    // Every save changes the bytes, as a real change of state would.
    (*config->message().mutable_pd_map_v3())[0].set_rebuild_pos(n);
    if (int rc = config->save(&views); rc != 0) {
      std::fprintf(stderr, "saver: save failed: %d\n", rc);
      return 2;
    }
    uint64_t epoch = config->message().config_epoch();
    if (::write(STDOUT_FILENO, &epoch, sizeof epoch) != sizeof epoch) return 2;
    if (once) return 0;
  }
}

// --- the check after a kill

// What one drive's copy says: refused by its checksums, or the epoch of a whole copy.
struct CopyState {
  bool refused = false;
  uint64_t epoch = 0;
  std::string bytes;
};

bool read_copy(JolvoPhysicalDrive& pd, const jvapi::JolvoConfig& m, CopyState& out, std::string& why) {
  std::array<uint8_t, kMetaHeaderSize> header{};
  if (pd.read_metadata(META_REGION_HEADER, header.data(), kMetaHeaderSize) != 0) {
    why = "header unreadable";
    return false;
  }
  MetaHeaderCheck check = check_meta_header(header, m.uuid_low(), m.uuid_high());
  if (check.verdict == MetaHeaderVerdict::bad_header_crc) {
    out.refused = true;
    return true;
  }
  if (check.verdict != MetaHeaderVerdict::valid) {
    why = "header neither valid nor refused by its checksum";
    return false;
  }
  uint64_t length = check.header.JolvoConfSize;
  if (length == 0 || length > kMetaConfigMaxSize) {
    why = "a valid header with a copy length of " + std::to_string(length);
    return false;
  }
  out.bytes.assign(length, '\0');
  if (pd.read_metadata(META_REGION_CONFIG, out.bytes.data(), static_cast<uint32_t>(length)) != 0) {
    why = "copy unreadable";
    return false;
  }
  if (!check_meta_config(check.header, std::span(reinterpret_cast<const uint8_t*>(out.bytes.data()), length))) {
    out.refused = true;
    return true;
  }
  jvapi::JolvoConfig copy;
  if (!copy.ParseFromString(out.bytes)) {
    why = "a copy that passes its checksum does not parse";
    return false;
  }
  out.epoch = copy.config_epoch();
  return true;
}

// Exit 0 when the store loads with epoch `acked` or the one after and every copy is either the
// file's, the one before it, or refused.
int verify_main(const std::string& folder, uint64_t acked) {
  sim::Machine::use(folder);
  sim::set_sleep_scale(0);
  auto config = JolvoConfig::instance();
  if (!config) {
    std::fprintf(stderr, "check: the configuration does not load\n");
    return 1;
  }
  const jvapi::JolvoConfig& m = config->message();
  uint64_t epoch = m.config_epoch();
  if (epoch != acked && epoch != acked + 1) {
    std::fprintf(stderr, "check: loaded epoch %llu after a finished save of epoch %llu\n",
                 static_cast<unsigned long long>(epoch), static_cast<unsigned long long>(acked));
    return 1;
  }
  if (m.pd_map_v3().size() != kDrives) {
    std::fprintf(stderr, "check: loaded %zu PD records of %d\n", m.pd_map_v3().size(), kDrives);
    return 1;
  }
  // The file's bytes as stored, which the drive copies must repeat.
  std::string file_bytes;
  if (read_file_content(config_file_path(), file_bytes, false) < 0) {
    std::fprintf(stderr, "check: the configuration file does not read\n");
    return 1;
  }
  bench::SaveRig rig(kDrives);
  if (!rig.ok()) {
    std::fprintf(stderr, "check: %s\n", rig.error().c_str());
    return 1;
  }
  int refused = 0;
  for (auto& pd : rig.drives()) {
    CopyState c;
    std::string why;
    if (!read_copy(*pd, m, c, why)) {
      std::fprintf(stderr, "check: PD%d: %s\n", pd->pd_id, why.c_str());
      return 1;
    }
    if (c.refused) {
      ++refused;
      continue;
    }
    // A whole copy is the file's, or the one before it while the save that wrote the file was cut.
    bool current = c.epoch == epoch && c.bytes == file_bytes;
    bool previous = epoch == acked + 1 && c.epoch == acked;
    if (!current && !previous) {
      std::fprintf(stderr, "check: PD%d holds a whole copy of epoch %llu beside the file's %llu\n", pd->pd_id,
                   static_cast<unsigned long long>(c.epoch), static_cast<unsigned long long>(epoch));
      return 1;
    }
  }
  std::printf("%d\n", refused);
  return 0;
}

// --- the parent

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Starts this program with `args`; its stdout comes back on *out_fd when asked for.
pid_t spawn(const std::vector<std::string>& args, int* out_fd) {
  std::vector<char*> argv;
  std::string self = self_path();
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (out_fd) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd) {
    ::close(fds[1]);
    *out_fd = fds[0];
  }
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads every epoch the child reported; returns the last (0 when none).
uint64_t drain(int fd, bool until_first) {
  uint64_t last = 0, e = 0;
  for (;;) {
    ssize_t n = ::read(fd, &e, sizeof e);
    if (n == static_cast<ssize_t>(sizeof e)) {
      last = e;
      if (until_first) return last;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return last;
    }
  }
}

Tally crash_safety(const Options& o) {
  Tally t;
  std::string folder = (fs::temp_directory_path() / ("jolvo-stress-" + std::to_string(::getpid()))).string();
  fs::remove_all(folder);
  bench::drive_machine(kDrives, 96ull << 20).write(folder);
  std::mt19937 rng(o.seed);

  // The first save: the copies exist before the first kill.
  int fd = -1;
  pid_t pid = spawn({"--saver", folder, "--once"}, &fd);
  uint64_t acked = drain(fd, false);
  ::close(fd);
  if (pid < 0 || wait_exit(pid) != 0 || acked == 0) {
    std::fprintf(stderr, "stress: the first save did not finish\n");
    t.failed = 1;
    return t;
  }
  int refused_total = 0;
  uint64_t saves = 0;
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < o.kills; ++k) {
    pid = spawn({"--saver", folder}, &fd);
    // Two saves give the length of one; the kill lands anywhere in the next two.
    uint64_t first = drain(fd, true);
    auto first_at = std::chrono::steady_clock::now();
    uint64_t second = first ? drain(fd, true) : 0;
    auto one_save = std::chrono::steady_clock::now() - first_at;
    if (pid < 0 || first == 0 || second == 0) {
      std::fprintf(stderr, "stress: kill %d: the saver did not start saving\n", k);
      if (pid > 0) wait_exit(pid);
      ::close(fd);
      ++t.failed;
      break;
    }
    std::uniform_int_distribution<int64_t> delay(
        0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(one_save).count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    uint64_t last = drain(fd, false);
    ::close(fd);
    acked = last ? last : second;
    saves += acked - first + 1;

    int out = -1;
    pid_t check = spawn({"--check", folder, std::to_string(acked)}, &out);
    char buf[32] = {};
    ssize_t n = ::read(out, buf, sizeof buf - 1);
    ::close(out);
    if (check < 0 || wait_exit(check) != 0) {
      std::fprintf(stderr, "stress: kill %d (after epoch %llu) left a configuration that fails the check\n", k,
                   static_cast<unsigned long long>(acked));
      ++t.failed;
      break;  // the folder is kept for a look
    }
    if (n > 0) refused_total += std::atoi(buf);
    ++t.passed;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash safety: %d kills, %llu finished saves, %d drive copies refused by their checksum, %.1f s\n",
              t.passed + t.failed, static_cast<unsigned long long>(saves), refused_total, seconds);
  if (t.failed == 0) fs::remove_all(folder);
  else std::printf("crash safety: machine kept in %s\n", folder.c_str());
  return t;
}

struct StressPart {
  const char* name;
  const char* what;
  std::function<Tally(const Options&)> run;
};

const std::vector<StressPart>& parts() {
  static const std::vector<StressPart> table = {
      {"a", "crash safety of the configuration save", crash_safety},
      {"b", "load: concurrent clients and change streams", stress::load},
      {"c", "driver faults during DG create, VD create and PD replace", stress::driver_faults},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // The drives' bring-up and teardown lines would bury the figures.
  jolvo_log()->set_level(spdlog::level::warn);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--saver") return child_main(args[1], args.size() > 2 && args[2] == "--once");
  if (args.size() == 3 && args[0] == "--check") return verify_main(args[1], std::strtoull(args[2].c_str(), nullptr, 10));

  Options o;
  o.seed = static_cast<unsigned>(std::random_device{}());
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--kills") o.kills = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--fault-steps") o.fault_steps = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--seed") o.seed = static_cast<unsigned>(std::strtoul(args[i + 1].c_str(), nullptr, 10));
    else if (args[i] == "--part") o.part = args[i + 1];
    else {
      std::fprintf(stderr, "usage: jolvo_stress [--kills N] [--fault-steps N] [--seed S] [--part all|PARTS]\n");
      return 2;
    }
  }
  std::printf("stress: seed %u\n", o.seed);
  Tally total;
  for (const StressPart& p : parts()) {
    if (o.part != "all" && o.part.find(p.name) == std::string::npos) continue;
    Tally t = p.run(o);
    total.passed += t.passed;
    total.failed += t.failed;
  }
  std::printf("stress: %d passed, %d failed\n", total.passed, total.failed);
  return total.failed == 0 ? 0 : 1;
}
