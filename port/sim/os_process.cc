// Processes of the simulated host. A program "runs" by answering from the machine's command
// table (machine.json "commands"): a key is a program's file name ("jolvo_server.exe") or that
// name followed by the arguments ("jolvo_server.exe -v"), the longer key winning; the value is
// {"output": text written to the standard output handle, "exit_code": number}. The program file
// itself must exist on the machine. Every start is journalled under "commands".
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "port/sim/text_case.h"
#include "port/os/file.h"
#include "port/os/process.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/paths.h"

namespace os {
namespace {

namespace fs = std::filesystem;

struct PipeState {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<char> data;
  int writers = 1;
};

class PipeEnd : public sim::Object {
 public:
  PipeEnd(std::shared_ptr<PipeState> pipe, bool writer) : pipe_(std::move(pipe)), writer_(writer) {}
  ~PipeEnd() override { closing(); }
  std::string describe() const override { return writer_ ? "pipe (write end)" : "pipe (read end)"; }

  uint32_t read(void* buffer, uint32_t size, uint32_t* done, Overlapped*) override {
    if (writer_) return ERROR_ACCESS_DENIED;
    std::unique_lock lock(pipe_->mutex);
    pipe_->readable.wait(lock, [&] { return !pipe_->data.empty() || pipe_->writers == 0; });
    if (pipe_->data.empty()) {
      if (done) *done = 0;
      return ERROR_BROKEN_PIPE;
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, pipe_->data.size()));
    std::copy_n(pipe_->data.begin(), n, static_cast<char*>(buffer));
    pipe_->data.erase(pipe_->data.begin(), pipe_->data.begin() + n);
    if (done) *done = n;
    return ERROR_SUCCESS;
  }
  uint32_t write(const void* buffer, uint32_t size, uint32_t* done, Overlapped*) override {
    if (!writer_) return ERROR_ACCESS_DENIED;
    {
      std::lock_guard lock(pipe_->mutex);
      const char* p = static_cast<const char*>(buffer);
      pipe_->data.insert(pipe_->data.end(), p, p + size);
    }
    pipe_->readable.notify_all();
    if (done) *done = size;
    return ERROR_SUCCESS;
  }
  void closing() override {
    if (!writer_ || closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(pipe_->mutex);
      --pipe_->writers;
    }
    pipe_->readable.notify_all();
  }

 private:
  std::shared_ptr<PipeState> pipe_;
  bool writer_;
  bool closed_ = false;
};

class ProcessObject : public sim::Object {
 public:
  ProcessObject(uint32_t id, uint32_t exit_code) : id_(id), exit_code_(exit_code) {}
  std::string describe() const override { return "process " + std::to_string(id_); }
  uint32_t exit_code() const { return exit_code_; }
  // A table program has ended as soon as it started.
  uint32_t wait(uint32_t, bool* signalled) override {
    *signalled = true;
    return os::ERROR_SUCCESS;
  }

 private:
  uint32_t id_;
  uint32_t exit_code_;
};

using sim::lower;

// The first word of a command line, quotes removed, and the rest after the blanks that follow it.
std::pair<std::string, std::string> split_command_line(std::string_view line) {
  size_t i = 0;
  std::string first;
  if (!line.empty() && line[0] == '"') {
    size_t end = line.find('"', 1);
    if (end == std::string_view::npos) end = line.size();
    first = std::string(line.substr(1, end - 1));
    i = std::min(line.size(), end + 1);
  } else {
    i = std::min(line.find(' '), line.size());
    first = std::string(line.substr(0, i));
  }
  while (i < line.size() && line[i] == ' ') ++i;
  return {first, std::string(line.substr(i))};
}

std::string file_name(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t g_next_process_id = 4000;
std::mutex g_process_mutex;

}  // namespace

bool CreatePipe(Handle* read_end, Handle* write_end, const SecurityAttributes*, uint32_t) {
  if (auto e = sim::injected("CreatePipe")) {
    SetLastError(*e);
    return false;
  }
  auto pipe = std::make_shared<PipeState>();
  *read_end = sim::add_handle(std::make_shared<PipeEnd>(pipe, false));
  *write_end = sim::add_handle(std::make_shared<PipeEnd>(pipe, true));
  return true;
}

bool CreateProcessA(std::optional<std::string_view> application, std::string_view command_line, bool,
                    uint32_t, const StartupInfo* startup, ProcessInformation* info) {
  auto [first, arguments] = split_command_line(command_line);
  std::string program = application && !application->empty() ? std::string(*application) : first;
  sim::journal("commands").add(std::string(command_line));
  if (auto e = sim::injected("CreateProcessA", program)) {
    SetLastError(*e);
    return false;
  }
  // A bare program name is searched for in the system folder, as the platform does ("diskperf.exe",
  // "taskkill"); the host's own programs are never run.
  if (program.find_first_of("\\/:") == std::string::npos) {
    std::string system = "C:\\Windows\\System32\\" + program;
    if (file_name(program).find('.') == std::string::npos) system += ".exe";
    program = system;
  }
  sim::ResolvedPath resolved = sim::resolve_path(program);
  std::error_code ec;
  if (resolved.kind != sim::PathKind::file || !fs::is_regular_file(resolved.path, ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // The longest matching key of the command table answers.
  std::string name = lower(file_name(program));
  std::string with_args = arguments.empty() ? name : name + " " + arguments;
  sim::json table = sim::Machine::get().state().value("commands", sim::json::object());
  const sim::json* entry = nullptr;
  for (auto& [key, value] : table.items()) {
    std::string k = lower(key);
    if (k == with_args) {
      entry = &value;
      break;
    }
    if (k == name) entry = &value;
  }
  if (!entry || !entry->is_object()) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return false;
  }
  std::string output = entry->value("output", std::string());
  uint32_t exit_code = entry->value("exit_code", 0u);
  if (startup && (startup->flags & STARTF_USESTDHANDLES) && startup->std_output && !output.empty()) {
    if (auto out = sim::find_handle(startup->std_output)) {
      uint32_t done = 0;
      out->write(output.data(), static_cast<uint32_t>(output.size()), &done, nullptr);
    }
  }
  uint32_t id;
  {
    std::lock_guard lock(g_process_mutex);
    id = g_next_process_id += 4;
  }
  if (info) {
    auto process = std::make_shared<ProcessObject>(id, exit_code);
    info->process = sim::add_handle(process);
    info->thread = sim::add_handle(process);
    info->process_id = id;
    info->thread_id = id + 1;
  }
  return true;
}

bool GetExitCodeProcess(Handle process, uint32_t* exit_code) {
  auto p = sim::find_handle_as<ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *exit_code = p->exit_code();
  return true;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace os
