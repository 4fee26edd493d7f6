// jolvo_stress: crash safety of the configuration save. A child saves the configuration (the file
// and every drive's copy) in a loop and is killed with SIGKILL at a random point; after each kill
// a fresh process loads the configuration and reads every drive's copy back before it saves.
//
//   jolvo_stress [--kills N] [--fault-steps N] [--server-kills N] [--full-rounds N] [--seed S]
//                [--part all|PARTS]
//
// Part b (load) runs against jolvo_server, part c (injected driver faults) against the service
// in process, parts d and e (kills and a full disk) against jolvo_server (stress_load.cc,
// stress_faults.cc, stress_server.cc).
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
#include "jolvoserver/storage/config_rules.h"
#include "metadata/meta_header.h"
#include "port/sim/builder.h"
#include "port/sim/machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using stress::Options;
using stress::Tally;

constexpr int kDrives = 8;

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

// True when the store loaded with epoch `acked` or the one after and every copy is either the
// file's, the one before it, or refused; `refused` counts the refused copies.
bool check_store(const JolvoConfig& config, const bench::SaveRig& rig, uint64_t acked, int& refused) {
  const jvapi::JolvoConfig& m = config.message();
  uint64_t epoch = m.config_epoch();
  if (epoch != acked && epoch != acked + 1) {
    std::fprintf(stderr, "check: loaded epoch %llu after a finished save of epoch %llu\n",
                 static_cast<unsigned long long>(epoch), static_cast<unsigned long long>(acked));
    return false;
  }
  if (m.pd_map_v3().size() != kDrives) {
    std::fprintf(stderr, "check: loaded %zu PD records of %d\n", m.pd_map_v3().size(), kDrives);
    return false;
  }
  // The file's bytes as stored, which the drive copies must repeat.
  std::string file_bytes;
  if (read_file_content(config_file_path(), file_bytes, false) < 0) {
    std::fprintf(stderr, "check: the configuration file does not read\n");
    return false;
  }
  refused = 0;
  for (auto& pd : rig.drives()) {
    CopyState c;
    std::string why;
    if (!read_copy(*pd, m, c, why)) {
      std::fprintf(stderr, "check: PD%d: %s\n", pd->pd_id, why.c_str());
      return false;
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
      return false;
    }
  }
  return true;
}

// --- the child: loads the store a kill left, checks it when asked, then saves until killed.
// On stdout: the count of refused copies when it checked, then every finished save's epoch.

bool put(uint64_t value) { return ::write(STDOUT_FILENO, &value, sizeof value) == sizeof value; }

// `check_after`: the epoch of the last save known finished before the kill (nullptr: no check).
int child_main(const std::string& folder, const uint64_t* check_after, bool save, bool once) {
  sim::Machine::use(folder);
  sim::set_sleep_scale(0);
  bench::SaveRig rig(kDrives);
  if (!rig.ok()) {
    std::fprintf(stderr, "saver: %s\n", rig.error().c_str());
    return 2;
  }
  auto config = load_product_config();
  if (!config) {
    std::fprintf(stderr, "saver: the configuration does not load\n");
    return check_after ? 1 : 2;
  }
  if (check_after) {
    // Before this process saves anything: the store exactly as the kill left it.
    int refused = 0;
    if (!check_store(*config, rig, *check_after, refused)) return 1;
    if (!put(static_cast<uint64_t>(refused))) return 2;
  }
  if (!save) return 0;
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
    if (!put(config->message().config_epoch())) return 2;
    if (once) return 0;
  }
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

// Reads one value the child reported; false at the end of its output.
bool take(int fd, uint64_t& value) {
  for (;;) {
    ssize_t n = ::read(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads every epoch the child reported; returns the last (0 when none).
uint64_t drain(int fd, bool until_first) {
  uint64_t last = 0, e = 0;
  while (take(fd, e)) {
    last = e;
    if (until_first) break;
  }
  return last;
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
  uint64_t refused_total = 0;
  uint64_t saves = 0;
  auto start = std::chrono::steady_clock::now();
  // Each saver first checks, in a process of its own, the store the kill before it left, and
  // only then saves until it is killed; a last process checks what the last kill left.
  for (int k = 0; k <= o.kills; ++k) {
    const bool last_check = k == o.kills;
    if (last_check) pid = spawn({"--check", folder, std::to_string(acked)}, &fd);
    else pid = spawn({"--saver", folder, "--check", std::to_string(acked)}, &fd);
    uint64_t refused = 0;
    bool checked = pid >= 0 && take(fd, refused);
    if (checked && last_check) checked = wait_exit(pid) == 0;
    if (!checked) {
      if (k == 0) std::fprintf(stderr, "stress: the first save left a configuration that fails the check\n");
      else
        std::fprintf(stderr, "stress: kill %d (after epoch %llu) left a configuration that fails the check\n", k - 1,
                     static_cast<unsigned long long>(acked));
      if (pid > 0 && !last_check) wait_exit(pid);
      ::close(fd);
      ++t.failed;
      break;  // the folder is kept for a look
    }
    refused_total += refused;
    if (k > 0) ++t.passed;
    if (last_check) {
      ::close(fd);
      break;
    }
    // Two saves give the length of one; the kill lands anywhere in the next two.
    uint64_t first = drain(fd, true);
    auto first_at = std::chrono::steady_clock::now();
    uint64_t second = first ? drain(fd, true) : 0;
    auto one_save = std::chrono::steady_clock::now() - first_at;
    if (first == 0 || second == 0) {
      std::fprintf(stderr, "stress: kill %d: the saver did not start saving\n", k);
      wait_exit(pid);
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
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash safety: %d kills, %llu finished saves, %llu drive copies refused by their checksum, %.1f s\n",
              t.passed + t.failed, static_cast<unsigned long long>(saves),
              static_cast<unsigned long long>(refused_total), seconds);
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
      {"d", "the running server killed during DG and VD operations and a rebuild", stress::server_kills},
      {"e", "the configuration file's writes refused during the same loop", stress::disk_full},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // The drives' bring-up and teardown lines would bury the figures.
  jolvo_log()->set_level(spdlog::level::warn);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The children: --saver FOLDER --once | --saver FOLDER --check EPOCH | --check FOLDER EPOCH
  if (args.size() >= 3 && (args[0] == "--saver" || args[0] == "--check")) {
    // The simulated GPU's expected set-up warnings would repeat on every start.
    jolvo_log()->set_level(spdlog::level::err);
    const bool saver = args[0] == "--saver";
    const bool once = saver && args.size() == 3 && args[2] == "--once";
    const std::string* epoch = nullptr;
    if (!saver && args.size() == 3) epoch = &args[2];
    if (saver && args.size() == 4 && args[2] == "--check") epoch = &args[3];
    if (!once && !epoch) return 2;
    uint64_t acked = epoch ? std::strtoull(epoch->c_str(), nullptr, 10) : 0;
    return child_main(args[1], epoch ? &acked : nullptr, saver, once);
  }

  Options o;
  o.seed = static_cast<unsigned>(std::random_device{}());
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--kills") o.kills = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--fault-steps") o.fault_steps = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--server-kills") o.server_kills = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--full-rounds") o.full_rounds = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--seed") o.seed = static_cast<unsigned>(std::strtoul(args[i + 1].c_str(), nullptr, 10));
    else if (args[i] == "--part") o.part = args[i + 1];
    else {
      std::fprintf(stderr,
                   "usage: jolvo_stress [--kills N] [--fault-steps N] [--server-kills N] [--full-rounds N] [--seed S] "
                   "[--part all|PARTS]\n");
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
