// Processes of the simulated host. A program "runs" by answering from the machine's command
// table (machine.json "commands"): a key is a program's file name ("jolvo_server.exe") or that
// name followed by the arguments ("jolvo_server.exe -v"), the longer key winning; the value is
// {"output": text for standard output, "error": text for standard error, "exit_code": number}.
// The program file itself must exist on the machine. Every start is journalled under "commands",
// the handles it inherits under "inherited".
//
// The command interpreter ("cmd.exe /c line") is built in: it journals the line under
// "interpreter", applies the line's redirections (">nul", ">file", ">>file", "2>nul", "2>&1",
// "2>file") and runs the program the rest names from the same table.
//
// A started program runs on a thread of its own and writes its output as a real one would, so a
// caller that waits for it before draining a full pipe would wait for ever: a wait with no time
// limit on a program stuck that way for two seconds ends it, journals it under "deadlocks", and
// returns.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "port/sim/text_case.h"
#include "port/os/file.h"
#include "port/os/process.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/paths.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

namespace fs = std::filesystem;

struct PipeState {
  explicit PipeState(size_t room) : capacity(room) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<char> data;
  size_t capacity;
  int writers = 0;
  int readers = 0;
  bool abandoned = false;  // a stuck writer was ended
};

class PipeEnd : public sim::Object {
 public:
  PipeEnd(std::shared_ptr<PipeState> pipe, bool writer) : pipe_(std::move(pipe)), writer_(writer) {
    std::lock_guard lock(pipe_->mutex);
    ++(writer_ ? pipe_->writers : pipe_->readers);
  }
  ~PipeEnd() override { closing(); }
  std::string describe() const override { return writer_ ? "pipe (write end)" : "pipe (read end)"; }
  // Another reference to the same end, as a child's inherited copy is.
  std::shared_ptr<PipeEnd> copy() const { return std::make_shared<PipeEnd>(pipe_, writer_); }
  bool writer() const { return writer_; }
  const std::shared_ptr<PipeState>& pipe() const { return pipe_; }

  uint32_t read(void* buffer, uint32_t size, uint32_t* done, Overlapped*) override {
    if (writer_) return ERROR_ACCESS_DENIED;
    std::unique_lock lock(pipe_->mutex);
    pipe_->changed.wait(lock, [&] { return !pipe_->data.empty() || pipe_->writers == 0; });
    if (pipe_->data.empty()) {
      if (done) *done = 0;
      return ERROR_BROKEN_PIPE;
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, pipe_->data.size()));
    std::copy_n(pipe_->data.begin(), n, static_cast<char*>(buffer));
    pipe_->data.erase(pipe_->data.begin(), pipe_->data.begin() + n);
    lock.unlock();
    pipe_->changed.notify_all();
    if (done) *done = n;
    return ERROR_SUCCESS;
  }
  // Waits while the pipe is full; `stuck` (when given) tells a waiter for the writer so.
  uint32_t write_all(const char* p, size_t size, uint32_t* done, std::atomic<bool>* stuck) {
    if (!writer_) return ERROR_ACCESS_DENIED;
    size_t total = 0;
    std::unique_lock lock(pipe_->mutex);
    while (total < size) {
      auto room = [&] { return pipe_->data.size() < pipe_->capacity || pipe_->readers == 0 || pipe_->abandoned; };
      if (!room()) {
        if (stuck) *stuck = true;
        pipe_->changed.wait(lock, room);
        if (stuck) *stuck = false;
      }
      if (pipe_->readers == 0 || pipe_->abandoned) break;
      size_t n = std::min(size - total, pipe_->capacity - pipe_->data.size());
      pipe_->data.insert(pipe_->data.end(), p + total, p + total + n);
      total += n;
      pipe_->changed.notify_all();
    }
    if (done) *done = static_cast<uint32_t>(total);
    return total == size ? uint32_t{ERROR_SUCCESS} : uint32_t{ERROR_NO_DATA};
  }
  uint32_t write(const void* buffer, uint32_t size, uint32_t* done, Overlapped*) override {
    return write_all(static_cast<const char*>(buffer), size, done, nullptr);
  }
  void closing() override {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(pipe_->mutex);
      --(writer_ ? pipe_->writers : pipe_->readers);
    }
    pipe_->changed.notify_all();
  }

 private:
  std::shared_ptr<PipeState> pipe_;
  bool writer_;
  bool closed_ = false;
};

// What a running program shares with the waiters for it.
struct Run {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::atomic<bool> stuck{false};
  std::atomic<uint64_t> progress{0};
  std::vector<std::shared_ptr<PipeState>> pipes;  // those it writes to
};

class ProcessObject : public sim::Object {
 public:
  ProcessObject(uint32_t id, uint32_t exit_code, std::shared_ptr<Run> run)
      : id_(id), exit_code_(exit_code), run_(std::move(run)) {}
  std::string describe() const override { return "process " + std::to_string(id_); }
  bool running() const {
    std::lock_guard lock(run_->mutex);
    return !run_->ended;
  }
  uint32_t exit_code() const { return running() ? STILL_ACTIVE : exit_code_; }
  uint32_t wait(uint32_t milliseconds, bool* signalled) override {
    using namespace std::chrono;
    const auto limit = steady_clock::now() + milliseconds * 1ms;
    auto stuck_since = steady_clock::now();
    uint64_t seen = run_->progress;
    std::unique_lock lock(run_->mutex);
    while (!run_->ended) {
      auto step = steady_clock::now() + 100ms;
      if (milliseconds != INFINITE) step = std::min(step, limit);
      run_->ended_cv.wait_until(lock, step, [&] { return run_->ended; });
      if (run_->ended) break;
      if (milliseconds != INFINITE && steady_clock::now() >= limit) {
        *signalled = false;
        return ERROR_SUCCESS;
      }
      if (!run_->stuck || run_->progress != seen) {
        seen = run_->progress;
        stuck_since = steady_clock::now();
      } else if (milliseconds == INFINITE && steady_clock::now() - stuck_since > 2s) {
        sim::journal("deadlocks").add(describe());
        for (auto& pipe : run_->pipes) {
          {
            std::lock_guard pipe_lock(pipe->mutex);
            pipe->abandoned = true;
          }
          pipe->changed.notify_all();
        }
      }
    }
    *signalled = true;
    return ERROR_SUCCESS;
  }

 private:
  uint32_t id_;
  uint32_t exit_code_;
  std::shared_ptr<Run> run_;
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

// A bare program name is searched for in the system folder, as the platform does ("diskperf.exe",
// "taskkill"); the host's own programs are never run. False: no such program file.
bool locate_program(std::string* program) {
  if (program->find_first_of("\\/:") == std::string::npos) {
    std::string system = "C:\\Windows\\System32\\" + *program;
    if (file_name(*program).find('.') == std::string::npos) system += ".exe";
    *program = system;
  }
  sim::ResolvedPath resolved = sim::resolve_path(*program);
  std::error_code ec;
  return resolved.kind == sim::PathKind::file && fs::is_regular_file(resolved.path, ec);
}

// The longest matching key of the command table; null when the table does not know the program.
std::optional<sim::json> table_entry(const std::string& program, const std::string& arguments) {
  std::string name = lower(file_name(program));
  std::string with_args = arguments.empty() ? name : name + " " + arguments;
  sim::json table = sim::Machine::get().state().value("commands", sim::json::object());
  std::optional<sim::json> entry;
  for (auto& [key, value] : table.items()) {
    std::string k = lower(key);
    if (k == with_args) return value.is_object() ? std::optional(value) : std::nullopt;
    if (k == name && value.is_object()) entry = value;
  }
  return entry;
}

// Where one stream of a program goes: a pipe end, another object, or nowhere.
using Sink = std::shared_ptr<sim::Object>;
struct Output {
  Sink sink;
  std::string text;
};

Sink open_for_output(const std::string& path, bool append) {
  Handle h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  Sink object = sim::find_handle(h);
  if (append) object->seek(0, FILE_END, nullptr);
  CloseHandle(h);
  return object;
}

// The interpreter's answer to "/c line": the line's redirections applied to the program it names.
uint32_t interpret(std::string_view line, const Sink& out, const Sink& err, std::vector<Output>* writes) {
  sim::journal("interpreter").add(std::string(line));
  Sink to_out = out, to_err = err;
  bool err_to_out = false;
  std::string rest;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '"') quoted = !quoted;
    bool stream_2 = !quoted && c == '2' && i + 1 < line.size() && line[i + 1] == '>' &&
                    (i == 0 || line[i - 1] == ' ');
    bool stream_1 = !quoted && c == '1' && i + 1 < line.size() && line[i + 1] == '>' &&
                    (i == 0 || line[i - 1] == ' ');
    if (quoted || (c != '>' && !stream_1 && !stream_2)) {
      rest += c;
      ++i;
      continue;
    }
    i += (stream_1 || stream_2) ? 2 : 1;
    bool append = i < line.size() && line[i] == '>';
    if (append) ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    if (stream_2 && line.substr(i, 2) == "&1") {
      err_to_out = true;
      i += 2;
      continue;
    }
    size_t end = std::min(line.find(' ', i), line.size());
    std::string target(line.substr(i, end - i));
    i = end;
    Sink sink = lower(target) == "nul" ? nullptr : open_for_output(target, append);
    (stream_2 ? to_err : to_out) = sink;
  }
  if (err_to_out) to_err = to_out;
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  auto [first, arguments] = split_command_line(rest);
  std::string program = first;
  sim::journal("commands").add(rest);
  std::optional<sim::json> entry;
  if (!program.empty() && locate_program(&program)) entry = table_entry(program, arguments);
  if (!entry) {
    writes->push_back({to_err, "'" + first + "' is not recognized as an internal or external command,\r\n"
                                             "operable program or batch file.\r\n"});
    return 9009;
  }
  writes->push_back({to_out, entry->value("output", std::string())});
  writes->push_back({to_err, entry->value("error", std::string())});
  return entry->value("exit_code", 0u);
}

// The running program: writes its streams in order, then lets go of what it inherited.
void run_program(std::shared_ptr<Run> run, std::vector<Output> writes, std::vector<Sink> inherited) {
  for (auto& w : writes) {
    if (!w.sink || w.text.empty()) continue;
    uint32_t done = 0;
    if (auto pipe = std::dynamic_pointer_cast<PipeEnd>(w.sink)) {
      // Pipes are filled a block at a time, as a program's own writes would.
      for (size_t at = 0; at < w.text.size(); at += done) {
        size_t n = std::min<size_t>(512, w.text.size() - at);
        if (pipe->write_all(w.text.data() + at, n, &done, &run->stuck) != ERROR_SUCCESS) break;
        ++run->progress;
      }
    } else {
      w.sink->write(w.text.data(), static_cast<uint32_t>(w.text.size()), &done, nullptr);
    }
  }
  writes.clear();
  inherited.clear();
  {
    std::lock_guard lock(run->mutex);
    run->ended = true;
  }
  run->ended_cv.notify_all();
}

}  // namespace

bool CreatePipe(Handle* read_end, Handle* write_end, const SecurityAttributes* attributes, uint32_t size) {
  if (auto e = sim::injected("CreatePipe")) {
    SetLastError(*e);
    return false;
  }
  auto pipe = std::make_shared<PipeState>(size ? size : 4096);
  *read_end = sim::add_handle(std::make_shared<PipeEnd>(pipe, false));
  *write_end = sim::add_handle(std::make_shared<PipeEnd>(pipe, true));
  const bool inherit = attributes && attributes->inherit_handle;
  sim::set_handle_inheritable(*read_end, inherit);
  sim::set_handle_inheritable(*write_end, inherit);
  return true;
}

bool SetHandleInformation(Handle h, uint32_t mask, uint32_t flags) {
  if (!(mask & HANDLE_FLAG_INHERIT)) return sim::finish(sim::find_handle(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return sim::finish(sim::set_handle_inheritable(h, flags & HANDLE_FLAG_INHERIT) ? ERROR_SUCCESS
                                                                                   : ERROR_INVALID_HANDLE);
}

bool GetHandleInformation(Handle h, uint32_t* flags) {
  bool inheritable = false;
  if (!sim::handle_inheritable(h, &inheritable)) return sim::finish(ERROR_INVALID_HANDLE);
  *flags = inheritable ? uint32_t{HANDLE_FLAG_INHERIT} : 0u;
  return sim::finish(ERROR_SUCCESS);
}

bool CreateProcessA(std::optional<std::string_view> application, std::string_view command_line,
                    bool inherit_handles, uint32_t, const StartupInfo* startup, ProcessInformation* info) {
  auto [first, arguments] = split_command_line(command_line);
  std::string program = application && !application->empty() ? std::string(*application) : first;
  sim::journal("commands").add(std::string(command_line));
  if (auto e = sim::injected("CreateProcessA", program)) {
    SetLastError(*e);
    return false;
  }
  if (!locate_program(&program)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const bool interpreter = lower(file_name(program)) == "cmd.exe";
  std::optional<sim::json> entry;
  if (!interpreter && !(entry = table_entry(program, arguments))) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return false;
  }

  // What the child gets: copies of the inheritable handles; its standard handles only among them.
  std::vector<Sink> inherited;
  Sink out, err;
  if (inherit_handles) {
    for (auto& [handle, object] : sim::inheritable_handles()) {
      sim::journal("inherited").add(object->describe());
      auto pipe = std::dynamic_pointer_cast<PipeEnd>(object);
      Sink copy = pipe ? pipe->copy() : object;
      inherited.push_back(copy);
      if (startup && (startup->flags & STARTF_USESTDHANDLES)) {
        if (handle == startup->std_output) out = copy;
        if (handle == startup->std_error) err = copy;
      }
    }
  }
  std::vector<Output> writes;
  uint32_t exit_code = 0;
  if (interpreter) {
    std::string line = arguments;
    if (lower(line.substr(0, 3)) == "/c ") exit_code = interpret(std::string_view(line).substr(3), out, err, &writes);
  } else {
    writes.push_back({out, entry->value("output", std::string())});
    writes.push_back({err, entry->value("error", std::string())});
    exit_code = entry->value("exit_code", 0u);
  }

  auto run = std::make_shared<Run>();
  for (auto& w : writes)
    if (auto pipe = std::dynamic_pointer_cast<PipeEnd>(w.sink)) run->pipes.push_back(pipe->pipe());
  uint32_t id;
  {
    std::lock_guard lock(g_process_mutex);
    id = g_next_process_id += 4;
  }
  auto process = std::make_shared<ProcessObject>(id, exit_code, run);
  std::thread(run_program, run, std::move(writes), std::move(inherited)).detach();
  if (info) {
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

bool ManagementServerRunning() { return sim::machine_served(sim::Machine::get().folder()); }

std::string HostChangeRefusal() { return sim::Machine::get().trust().refusal; }

std::string FolderRefusal(const std::string& folder) {
  try {
    sim::check_machine_folder(folder);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace os
