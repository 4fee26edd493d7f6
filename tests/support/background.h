// A program run in the background for a test: its output (stdout and stderr together) is
// collected as it comes, lines can be sent to its input, and it is signalled and waited for
// with deadlines. The destructor kills and reaps a program that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

using Deadline = std::chrono::milliseconds;

class Background {
 public:
  // Runs `program` with `args`, the environment of this process plus JOLVO_MACHINE=`machine`
  // (when not empty) and the NAME=VALUE entries of `env`, each in place of this process's own.
  Background(const std::string& program, const std::vector<std::string>& args, const std::string& machine = "",
             const std::vector<std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the output holds a line containing `text`; false at the deadline or when the
  // program ended without one.
  bool wait_for_line(const std::string& text, Deadline deadline = Deadline(10000));
  // Sends `line` and a newline to the program's input.
  bool send_line(const std::string& line);
  void close_input();  // the program reads the end of its input
  void signal(int sig);
  // The exit status (128 + the signal when a signal ended it), or nothing at the deadline.
  std::optional<int> wait(Deadline deadline = Deadline(10000));
  std::string output() const;

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

// A child process of this one that runs `take` and, once it returned true, stays until killed,
// holding what it took (a lock, a descriptor). Its pid then; -1 when `take` returned false (the
// child is reaped). `take` runs in the child of a process that may have threads: it makes only
// async-signal-safe calls (open, fcntl, setuid, ...).
pid_t hold_in_child(const std::function<bool()>& take);

// The folder of lock files that keeps picks apart: JOLVO_TEST_PORTS when set, else
// /tmp/jolvo-test-ports.<euid>, or the build's own when another user has made or opened that one.
// Throws std::runtime_error naming the folders in the way when none is this user's private folder.
std::string ports_folder();

// A loopback port that nothing listens on right now and that no other pick hands out while this
// process lives, below the kernel's ephemeral range (0 when none can be had). Throws as
// ports_folder() does.
int unused_port();
// The same, from the ports low to high, high not included.
int unused_port_between(int low, int high);

// Waits until something listens on 127.0.0.1:`port`.
bool wait_for_port(int port, Deadline deadline = Deadline(10000));

// Runs a program to its end (at most `deadline`), returning its exit status and output.
struct Outcome {
  int status = -1;
  std::string output;
};
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& machine = "",
            const std::vector<std::string>& env = {}, Deadline deadline = Deadline(30000));

}  // namespace test_support
