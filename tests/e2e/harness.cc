/*
 * Runs an end-to-end test against real processes: a simulated machine in its own temporary
 * directory, a server started on it, and client calls made through the command-line program. SetUp
 * creates the machine and picks the port but starts no server, so a test can arrange the machine
 * first. The client helpers then need start_server to have succeeded. Each stop or kill reads what
 * the log has gained and fails the test on error lines nobody announced, so expected lines must be
 * registered before that point.
 */
#include "tests/e2e/harness.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "jolvoctl/testing/run.h"

namespace e2e {

// Cuts the first complete object or array out of mixed output by counting brackets outside
// strings. From `done {"a":"}"} bye` it returns `{"a":"}"}`, because the quoted brace is not
// counted. Text before the value must hold no bracket: a leading `[INFO]` would be taken as the
// value and fail to parse.
json first_json(const std::string& text) {
  size_t start = text.find_first_of("{[");
  if (start == std::string::npos) throw std::runtime_error("no JSON in: " + text);
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so `\"` does not end the string while the
      // quote after `\\` does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return json::parse(text.substr(start, i - start + 1));
    }
  }
  throw std::runtime_error("unfinished JSON in: " + text);
}

namespace {

// Error lines that every start of the server writes on this machine: the banner is logged at
// error level on purpose, and the NVMe pass-through is tried on the SATA system disk too.
const char* const kAlwaysExpected[] = {
    "========JolvoServer startup!========",
    "Identify Controller: DeviceIoControl failed: 50",
};

// What a sanitizer, the machine or the process itself print when something went wrong.
const char* const kProcessFaults[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "open at exit", "BUGCHECK FAILED",
    "terminate called",
};

}  // namespace

json Ctl::parsed() const { return first_json(out); }

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Picks the row with the lowest Id whatever the order of the list; an empty list gives null.
json stored_first(const json& events) {
  json first;
  for (const json& row : events)
    if (first.is_null() || row.at("Id").get<int64_t>() < first.at("Id").get<int64_t>()) first = row;
  return first;
}

bool holds(const std::string& haystack, const std::string& needle) {
  // An empty needle would be found in any text, so it counts as not held.
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

void E2eTest::SetUp() {
  // mkdtemp writes the unique name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/jolvo-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  root_ = pattern;
  machine_ = root_ + "/machine";
  sim({"init"});
  port_ = test_support::unused_port();
  ASSERT_NE(port_, 0);
}

void E2eTest::TearDown() {
  // Stopping comes before the HasFailure test, so a failure found while stopping also counts
  // towards keeping the directory. It is kept only if the test failed and JOLVO_E2E_KEEP is set,
  // to whatever value.
  if (server_) stop_server();
  if (!HasFailure() || std::getenv("JOLVO_E2E_KEEP") == nullptr) fs::remove_all(root_);
  else std::fprintf(stderr, "machine kept in %s\n", machine_.c_str());
}

test_support::Outcome E2eTest::try_sim(const std::vector<std::string>& args) {
  return test_support::run(JOLVO_SIM_BIN, args, machine_);
}

std::string E2eTest::sim(const std::vector<std::string>& args) {
  auto o = try_sim(args);
  std::string line;
  for (auto& a : args) line += " " + a;
  EXPECT_EQ(o.status, 0) << "jolvo-sim" << line << ":\n" << o.output;
  return o.output;
}

// Unusable output is recorded as a test failure and yields null, so the exception does not leave
// this helper.
json E2eTest::sim_json(const std::vector<std::string>& args) {
  std::string out = sim(args);
  try {
    return first_json(out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return json();
  }
}

void E2eTest::write_machine_file(const json& state) const {
  std::ofstream(fs::path(machine_) / "machine.json", std::ios::trunc) << state.dump(2);
}

jvapi::JolvoConfig E2eTest::saved_config() const {
  jvapi::JolvoConfig c;
  EXPECT_TRUE(c.ParseFromString(read_text(config_file()))) << config_file();
  return c;
}

// Reads the configuration copy stored on a drive image: a 4096-byte header, then the serialized
// message. Returns false if the image cannot be opened, the header lacks its magic, or the data is
// cut short.
bool E2eTest::drive_copy(const fs::path& image, jvapi::JolvoConfig* out) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return false;
  // The area begins 64 MiB before the end of the drive (its size rounded down to 4 KiB).
  uint64_t size = fs::file_size(image) / 4096 * 4096;
  // An image of 134218728 bytes rounds down to 134217728, which puts the area at 67108864.
  uint64_t area = size - (uint64_t{64} << 20);
  std::string header(4096, '\0');
  in.seekg(static_cast<std::streamoff>(area));
  in.read(header.data(), 4096);
  if (!in || header.compare(0, 15, "Vellmarta Magic") != 0) return false;
  uint32_t length = 0;
  // The length is little-endian at offset 56, so the loop starts from the highest byte: 10 02 00
  // 00 (hex) gives 528. The cast keeps bytes of 0x80 and above from being sign-extended over the
  // higher ones.
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(header[56 + i]);
  std::string copy(length, '\0');
  in.read(copy.data(), length);
  return in && out->ParseFromString(copy);
}

void E2eTest::start_server(const std::vector<std::string>& extra_env) {
  ASSERT_EQ(server_, nullptr);
  // The simulated sleeps (drive resets, waits for the GPU) run at a twentieth.
  std::vector<std::string> env = {"JOLVO_SLEEP_SCALE=0.05"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  server_ = std::make_unique<test_support::Background>(JOLVO_SERVER_BIN,
                                                        std::vector<std::string>{"debug", "-p", std::to_string(port_)},
                                                        machine_, env);
  std::string listening = "Server listening on 127.0.0.1:" + std::to_string(port_);
  // The log holds lines of earlier starts: count them.
  auto starts = [&] {
    std::string log = server_log();
    size_t n = 0;
    for (size_t at = log.find(listening); at != std::string::npos; at = log.find(listening, at + 1)) ++n;
    return n;
  };
  size_t before = starts();
  // A server that exits early ends the wait at once; the assertion below then tells that case from
  // a successful start.
  bool up = eventually([&] { return starts() > before || server_->wait(Deadline(0)).has_value(); }, Deadline(60000));
  ASSERT_TRUE(up && starts() > before) << server_->output() << server_log();
  ASSERT_TRUE(test_support::wait_for_port(port_));
}

void E2eTest::stop_server() {
  ASSERT_NE(server_, nullptr);
  server_->signal(SIGTERM);
  auto status = server_->wait(Deadline(60000));
  // The output must be copied before the reset destroys the process object.
  std::string output = server_->output();
  server_.reset();
  EXPECT_EQ(status, 0) << output;
  for (const char* fault : kProcessFaults) EXPECT_FALSE(holds(output, fault)) << output;
  check_server_log();
}

void E2eTest::kill_server() {
  ASSERT_NE(server_, nullptr);
  server_->signal(SIGKILL);
  // Death by signal is reported as 128 plus its number, here 137. A clean exit is not expected, so
  // only the log is checked.
  EXPECT_EQ(server_->wait(Deadline(60000)), 128 + SIGKILL);
  server_.reset();
  check_server_log();
}

void E2eTest::check_server_log() {
  // Each stop checks what the log gained since the last one.
  std::string log = server_log();
  // If the log was 5000 bytes long at the last stop, reading resumes at byte 5000. The min keeps
  // substr from throwing when the log is now shorter than that.
  std::istringstream lines(log.substr(std::min(log_checked_, log.size())));
  log_checked_ = log.size();
  std::string line;
  while (std::getline(lines, line)) {
    if (!holds(line, "] [error] ") && !holds(line, "] [critical] ")) continue;
    bool expected = false;
    for (const char* e : kAlwaysExpected) expected = expected || holds(line, e);
    // Expected lines are permitted, not required: one that never appears fails nothing.
    for (const auto& e : expected_errors_) expected = expected || holds(line, e);
    EXPECT_TRUE(expected) << "unexpected error line in the server log: " << line;
  }
}

// Permits the errors that can appear when a drive is pulled while the server is still writing to
// it. The PD id and the drive number are separate because they need not match.
void E2eTest::expect_pull_race_lines(int pd, int nvme) {
  const std::string p = "PD" + std::to_string(pd);
  for (const std::string& line :
       {std::string("IOCTL_PCI_INTERNAL_IO with error "), "Failed to do internal IO to " + p + ": -5",
        "Failed to write meta header to " + p, std::string("Failed to write config to metadata"),
        R"(Failed to CreateFile \\?\pci#ven_1e4b&dev_0001&subsys_00011e4b#nvme)" + std::to_string(nvme) + "#",
        "Failed to get VWC of " + p + ": -2", "Failed to internal IO to " + p + "; mark offline",
        std::string("Configuration not written to the drives (-5)"),
        "The configuration copy could not be written to Physical Drive " + std::to_string(pd) + " (error -5)"})
    expect_error_line(line);
}

bool E2eTest::wait_for_log(const std::string& text, Deadline deadline) const {
  return eventually([&] { return holds(server_log(), text); }, deadline);
}

// Runs the check at least once, even with a zero deadline, and then about every 100 ms. The check
// must bear being repeated, and a timeout only returns false, so the caller has to assert the
// result.
bool E2eTest::eventually(const std::function<bool()>& check, Deadline deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Ctl E2eTest::ctl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {JOLVOCTL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--daemon-port", std::to_string(port_)});
  auto run = jolvoctl::testing::RunProgram(argv, {{"JOLVO_MACHINE", machine_}}, input, 120);
  return {run.exit_code, run.out, run.err};
}

Ctl E2eTest::ctl_expect(const std::vector<std::string>& args, int code) {
  Ctl c = ctl(args);
  std::string line;
  for (auto& a : args) line += " " + a;
  EXPECT_EQ(c.code, code) << "jolvoctl" << line << "\nstdout:\n" << c.out << "\nstderr:\n" << c.err;
  return c;
}

// Checks the code twice, as the exit status and as ErrorCode in the JSON, and returns only the
// Result part. Missing keys or unreadable output become a test failure and null.
json E2eTest::ctl_json(const std::vector<std::string>& args, int code) {
  std::vector<std::string> with = args;
  with.insert(with.end(), {"--format", "json"});
  Ctl c = ctl_expect(with, code);
  try {
    json j = c.parsed();
    EXPECT_EQ(j.at("ErrorCode").get<int>(), code) << c.out;
    return j.at("Result");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\nstderr:\n" << c.err;
    return json();
  }
}

std::vector<std::string> E2eTest::nvme_paths() {
  std::vector<std::string> paths;
  json list = ctl_json({"list", "nd"});
  if (list.is_array())
    for (auto& d : list) paths.push_back(d.at("DevPath").get<std::string>());
  return paths;
}

void E2eTest::create_pds(int count) {
  std::vector<std::string> paths = nvme_paths();
  // A negative count takes every listed drive, as does one larger than the list. The sign is
  // tested first because the cast would turn a negative number into a huge one.
  if (count >= 0 && static_cast<size_t>(count) < paths.size()) paths.resize(static_cast<size_t>(count));
  std::vector<std::string> args = {"create", "pd"};
  args.insert(args.end(), paths.begin(), paths.end());
  ctl_expect(args);
}

// Expects the simulator to accept the failure; a test of a refused one calls try_sim instead.
void E2eTest::gpu_fail_pd(int pd) { sim({"gpu", "fail-pd", "pd=" + std::to_string(pd), "state=3"}); }

}  // namespace e2e
