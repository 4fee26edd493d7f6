/*
 * Starts a child program on three pipes or on a pseudo-terminal, collects its output and reports
 * how it ended. Each child goes through exec_child, which sets the environment and replaces the
 * process image. The parent first reads with drain and only then reaps with wait_child, since a
 * child blocked on a full pipe would never exit. TerminalSession spreads the same steps over
 * several calls, keeping the child's pid and the master descriptor and gathering what it reads in
 * one growing text that expect searches.
 */
#include "jolvoctl/testing/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace jolvoctl::testing {
namespace {

// Runs in the child and does not return. The variables are set after the fork, so the parent's
// environment stays as it was. execv does no PATH search; if it fails, the child leaves with 127
// through _exit, which skips the exit handlers and stream buffers inherited from the parent.
void exec_child(const std::vector<std::string>& argv, const Environment& env) {
  for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  // The client's Linux paths stay inside the test's machine, never on the build machine's own.
  if (!env.count("JOLVOCTL_FS_ROOT") && env.count("JOLVO_MACHINE"))
    ::setenv("JOLVOCTL_FS_ROOT", (env.at("JOLVO_MACHINE") + "/linux-root").c_str(), 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// A signal that interrupts the wait only restarts it. The result is -1 for a child that a signal
// ended, and also when the caller says it was killed, whatever the status holds.
int wait_child(pid_t pid, bool killed) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Reads the given descriptors until every one reports end of file or the time is up.
bool drain(std::vector<std::pair<int, std::string*>> fds, int timeout_seconds, pid_t pid) {
  // Fixed once, so a child that keeps printing cannot extend its time. On a timeout the child is
  // killed but not reaped; the caller still has to call wait_child.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      return false;
    }
    std::vector<pollfd> p;
    for (auto& [fd, s] : fds) p.push_back({fd, POLLIN, 0});
    int n = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Goes backwards because erasing an entry shifts those behind it. When both of two descriptors
    // end in one round, 1 is erased first and index 0 still means the same one in `p` and `fds`.
    for (size_t i = p.size(); i-- > 0;) {
      // Any event counts, not only POLLIN: a hang-up is reported unasked, and the read below then
      // finds the end.
      if (!p[i].revents) continue;
      char buf[4096];
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0) fds[i].second->append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  return true;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
                      int timeout_seconds) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the program only the copies made by dup2, which do not carry the flag.
  // Had it kept a write end of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    exec_child(argv, env);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) {
    // Written in one go before any output is read, so the input has to fit the pipe's buffer.
    // Closing the write end afterwards gives the child its end of file.
    ssize_t w = ::write(in[1], input.data(), input.size());
    (void)w;
  }
  ::close(in[1]);
  ProgramRun r;
  bool finished = drain({{out[0], &r.out}, {err[0], &r.err}}, timeout_seconds, pid);
  r.exit_code = wait_child(pid, !finished);
  return r;
}

ProgramRun RunOnTerminal(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
                         int timeout_seconds) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_child(argv, env);
  if (!input.empty()) {
    ssize_t w = ::write(master, input.data(), input.size());
    (void)w;
  }
  ProgramRun r;
  // The master reports EIO once the child has gone and the output is read.
  bool finished = drain({{master, &r.out}}, timeout_seconds, pid);
  r.exit_code = wait_child(pid, !finished);
  return r;
}

TerminalSession::TerminalSession(const std::vector<std::string>& argv, const Environment& env, int columns,
                                 int rows) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // A null size leaves the terminal at 0 by 0, and `rows` is then ignored.
  pid_t pid = ::forkpty(&master_, nullptr, nullptr, columns > 0 ? &size : nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_child(argv, env);
  pid_ = pid;
}

TerminalSession::~TerminalSession() {
  // After wait() the pid is -1, so no signal goes to a number the system may have given to another
  // process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void TerminalSession::read_some(int timeout_ms) {
  struct pollfd p {master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) seen_.append(buf, static_cast<size_t>(n));
}

bool TerminalSession::expect(const std::string& text, int timeout_seconds, size_t from) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // Searches all the gathered text, so a match may straddle two reads, and text seen earlier
  // counts at once. To wait for new output, pass the size of seen() taken before sending the keys.
  while (seen_.size() < from || seen_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    read_some(100);
  }
  return true;
}

void TerminalSession::send(const std::string& keys) {
  ssize_t w = ::write(master_, keys.data(), keys.size());
  (void)w;
}

bool TerminalSession::wait_for_raw_mode(int timeout_seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < end) {
    struct termios mode {};
    // The master reports the terminal's mode as the program set it on its side.
    if (::tcgetattr(master_, &mode) == 0 && !(mode.c_lflag & ICANON)) return true;
    // Output read while waiting goes into seen_, so a later expect still finds it.
    read_some(20);
  }
  return false;
}

int TerminalSession::wait(int timeout_seconds) {
  std::string rest;
  bool finished = drain({{master_, &rest}}, timeout_seconds, pid_);
  seen_ += rest;
  int code = wait_child(pid_, !finished);
  pid_ = -1;
  return code;
}

std::string JolvoctlBin() {
#ifdef JOLVOCTL_BIN
  return JOLVOCTL_BIN;
#else
  const char* bin = std::getenv("JOLVOCTL_BIN");
  return bin ? bin : "jolvoctl";
#endif
}

}  // namespace jolvoctl::testing
