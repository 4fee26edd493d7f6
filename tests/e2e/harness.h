// One case of the end-to-end suite: a temporary simulated machine, the real jolvo_server on a
// free port, and the programs and files an administrator uses on it. Every stop of the server
// fails the case on a crash, a sanitizer report, the machine's leak report or an error line in
// the server's log that the case did not announce.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jolvoapi_private.pb.h"
#include "tests/support/background.h"

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Deadline = std::chrono::milliseconds;

// What one jolvoctl run printed and returned.
struct Ctl {
  int code = -1;
  std::string out, err;
  // The first JSON value on standard output.
  json parsed() const;
  // The JSON output's Result.
  json result() const { return parsed().at("Result"); }
};

std::string read_text(const fs::path& path);
// The first JSON value of `text`, ignoring what follows it (the client's result line).
json first_json(const std::string& text);
// Does `haystack` hold `needle` anywhere (bytes, not text)?
bool holds(const std::string& haystack, const std::string& needle);
// The row of a `list event` listing stored first (the lowest Id): the listing is in the events'
// time order, and an event raised before the log was begun again is stored after its first row.
json stored_first(const json& events);

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // --- the machine
  fs::path tessaradisk() const { return fs::path(machine_) / "drives/C/Program Files/Tessaradisk"; }
  fs::path config_file() const { return tessaradisk() / "conf/jolvo.conf"; }
  fs::path event_db() const { return tessaradisk() / "conf/event.db"; }
  fs::path server_log_file() const { return tessaradisk() / "logs/jolvo_server.log"; }
  std::string server_log() const { return read_text(server_log_file()); }
  // jolvo-sim on this machine; fails the case unless it exits 0.
  std::string sim(const std::vector<std::string>& args);
  test_support::Outcome try_sim(const std::vector<std::string>& args);
  // `jolvo-sim live ...` / `jolvo-sim gpu ...` answer JSON after their own lines.
  json sim_json(const std::vector<std::string>& args);
  // The machine's own file, read and rewritten as a hand edit would.
  json machine_file() const { return json::parse(read_text(fs::path(machine_) / "machine.json")); }
  void write_machine_file(const json& state) const;
  // The backing file of controller `id` (nvme0 ...).
  fs::path backing_file(const std::string& id) const { return fs::path(machine_) / "disks" / (id + ".img"); }
  // The persisted configuration as the file holds it now.
  jvapi::JolvoConfig saved_config() const;
  // The configuration copy in the metadata area of a drive's backing file; false without one.
  static bool drive_copy(const fs::path& image, jvapi::JolvoConfig* out);

  // --- the server
  void start_server(const std::vector<std::string>& extra_env = {});
  // SIGTERM, then the checks of an orderly end.
  void stop_server();
  // SIGKILL, as a crash would end it; the log is checked as at a stop.
  void kill_server();
  bool server_running() const { return server_ != nullptr; }
  pid_t server_pid() const { return server_ ? server_->pid() : -1; }
  // An error line the case causes on purpose (a substring of its message).
  void expect_error_line(const std::string& text) { expected_errors_.push_back(text); }
  // What a pulled member's PD may log before the server has seen the pull: a save still writes
  // its copy and fails, a run of the GPU asks for its write cache, the worker marks it offline.
  void expect_pull_race_lines(int pd, int nvme);
  bool wait_for_log(const std::string& text, Deadline deadline = Deadline(30000)) const;
  // Repeats `check` until it holds or the deadline passes.
  static bool eventually(const std::function<bool()>& check, Deadline deadline = Deadline(30000));

  // --- the client (the daemon port is added)
  Ctl ctl(const std::vector<std::string>& args, const std::string& input = "");
  // With --format json; expects `code` and gives the Result.
  json ctl_json(const std::vector<std::string>& args, int code = 0);
  // `ctl` that expects `code` and gives the run.
  Ctl ctl_expect(const std::vector<std::string>& args, int code = 0);

  // --- steps many flows share
  std::vector<std::string> nvme_paths();  // the device paths `list nd` shows, in its order
  // PDs of the first `count` drives (all when -1); their PD ids are 0..count-1.
  void create_pds(int count = -1);
  json describe_dg(int dg) { return ctl_json({"describe", "dg", std::to_string(dg)}); }
  json describe_pd(int pd) { return ctl_json({"describe", "pd", std::to_string(pd)}); }
  std::string pd_state(int pd) { return describe_pd(pd).at("State").get<std::string>(); }
  std::string dg_state(int dg) { return describe_dg(dg).at("State").get<std::string>(); }
  // Has the GPU report a PD failed (jolvo-sim sends it as the driver's number of the PD's drive,
  // which follows the order the drives were attached in, not the PD ids' order when PDs are made
  // side by side).
  void gpu_fail_pd(int pd);

  std::string root_, machine_;
  int port_ = 0;

 private:
  void check_server_log();
  std::vector<std::string> server_env_;
  std::unique_ptr<test_support::Background> server_;
  std::vector<std::string> expected_errors_;
  size_t log_checked_ = 0;
};

}  // namespace e2e
