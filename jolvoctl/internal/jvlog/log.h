// The client's logging: a coloured console logger (standard error), a file logger and one that
// writes to both. The file rotates by size and keeps a fixed number of rotated files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace jolvoctl::jvlog {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

const char* LevelWord(Level level);  // "[INFO]"
int LevelColour(Level level);        // 32 for info

struct Options {
  std::string file;  // host path of the log file; empty: the records of the file are lost
  // The file lies in the host's installation: the log is kept only while this process may change
  // the host (os::HostChangeRefusal) and the file's folder is fit for its files (os::FolderRefusal).
  bool on_host = false;
  uint64_t max_size = 104857600;
  int max_backups = 7;
};

// "<ProgramFiles>\Tessaradisk\logs\jolvoctl.log" on the host, resolved to its host path.
std::string DefaultLogFile();

class Logger {
 public:
  virtual ~Logger() = default;
  void Log(Level level, const std::string& message);
  void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  virtual void write(Level level, const std::string& message) = 0;
};

// Current levels; both info after New(), set by the root's persistent pre-run.
extern std::atomic<Level> ConsoleLogLvl;
extern std::atomic<Level> FileLogLvl;

// The default log file of the process's machine.
void New();
void New(const Options& options);
void Free();

Logger& consoleLog();
Logger& fileLog();
Logger& comboLog();

// One info record through fileLog.
void FileInfof(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace jolvoctl::jvlog
