#include "jolvoctl/internal/jvlog/log.h"

#include "jolvoctl/pkg/common/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "jolvoctl/pkg/common/streams.h"
#include "port/os/env.h"
#include "port/os/file.h"
#include "port/os/process.h"

namespace jolvoctl::jvlog {
namespace fs = std::filesystem;

std::atomic<Level> ConsoleLogLvl{Level::Info};
std::atomic<Level> FileLogLvl{Level::Info};

namespace {

// "[2024-05-20 13:45:01.123]" in local time, or the rotation stamp "2024-05-20T13-45-01.123" in UTC.
std::string stamp(const timeval& tv, bool rotation) {
  std::tm tm{};
  time_t secs = tv.tv_sec;
  if (rotation) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, rotation ? "%Y-%m-%dT%H-%M-%S" : "%Y-%m-%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, rotation ? "%s.%03d" : "[%s.%03d]", buf, static_cast<int>(tv.tv_usec / 1000));
  return out;
}

class RotatingFile {
 public:
  void configure(const Options& o) {
    std::lock_guard lock(mutex_);
    close_locked();
    options_ = o;
    unusable_ = false;
  }
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (options_.file.empty() || unusable_) return;
    if (!file_ && !open_or_give_up_locked()) return;
    if (size_ > 0 && size_ + line.size() > options_.max_size) {
      rotate_locked();
      if (!file_ && !open_or_give_up_locked()) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
  }
  void flush() {
    std::lock_guard lock(mutex_);
    if (file_) std::fflush(file_);
  }
  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }

 private:
  // A file the user may not write (another user than the server's) costs its records, not the
  // command: said once, then no more tries.
  bool open_or_give_up_locked() {
    refusal_.clear();
    if (open_locked()) return true;
    int error = errno;
    unusable_ = true;
    Err() << "jolvoctl: cannot open the log file " << options_.file << ": "
          << (refusal_.empty() ? std::strerror(error) : refusal_) << "; going on without it\n";
    Err().flush();
    return false;
  }
  // The file and the folders made for it are readable by all and writable by this user alone,
  // as the server's log, whatever umask the client was handed. In a machine folder another user
  // owns or may write to (root looking at a user's own server), that user could have put a link
  // or a FIFO where the log goes: no log is kept there, and only a regular file of this user's
  // own is written.
  bool open_locked() {
    fs::path p(options_.file);
    std::string refusal = refusal_of_folders(p);
    if (!refusal.empty()) return refuse(refusal);
    if (p.has_parent_path()) make_folders(p.parent_path());
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool made = true;
    int fd = ::open(options_.file.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(options_.file.c_str(), kFlags);
    }
    if (fd < 0) return errno == ELOOP ? refuse("it is a link") : errno == ENXIO ? refuse("it is not a regular file") : false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      const bool regular = S_ISREG(st.st_mode);
      ::close(fd);
      return refuse(!regular ? "it is not a regular file"
                    : st.st_uid != ::geteuid() ? "it belongs to another user (uid " + std::to_string(st.st_uid) + ")"
                                               : "it has other links");
    }
    // Only what this open made: an existing file keeps the modes its owner gave it.
    if (made) (void)::fchmod(fd, 0644);
    file_ = ::fdopen(fd, "a");
    if (!file_) {
      ::close(fd);
      return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // Why the host or the log's folder takes no log, or empty.
  std::string refusal_of_folders(const fs::path& file) const {
    if (options_.on_host)
      if (std::string why = os::HostChangeRefusal(); !why.empty()) return why;
    // A folder that cannot be looked at (a file in its place) is left to the open to say.
    struct stat st {};
    if (file.has_parent_path() && (::lstat(file.parent_path().c_str(), &st) == 0 || errno == ENOENT))
      return os::FolderRefusal(file.parent_path().string());
    return "";
  }
  bool refuse(const std::string& why) {
    refusal_ = why;
    errno = EPERM;
    return false;
  }
  // Folders are made only where the checks above passed: no other user can have made one first.
  static void make_folders(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) make_folders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0755) == 0) (void)::chmod(folder.c_str(), 0755);
  }
  void close_locked() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
  }
  // The current file becomes "<stem>-<UTC time><ext>"; the oldest beyond max_backups go.
  void rotate_locked() {
    close_locked();
    fs::path p(options_.file);
    std::string stem = p.stem().string(), ext = p.extension().string();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    fs::path target;
    std::error_code ec;
    for (int i = 0; i < 1000; ++i) {  // two rotations within one millisecond must not collide
      target = p.parent_path() / (stem + "-" + stamp(tv, true) + ext);
      if (!fs::exists(target, ec)) break;
      tv.tv_usec += 1000;
      if (tv.tv_usec >= 1000000) {
        tv.tv_usec -= 1000000;
        ++tv.tv_sec;
      }
    }
    fs::rename(p, target, ec);
    std::vector<fs::path> backups;
    for (auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
      std::string name = entry.path().filename().string();
      if (name.size() > stem.size() + ext.size() + 1 && name.compare(0, stem.size() + 1, stem + "-") == 0 &&
          name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        backups.push_back(entry.path());
    }
    std::sort(backups.begin(), backups.end());  // the time stamp sorts as text
    while (backups.size() > static_cast<size_t>(std::max(0, options_.max_backups))) {
      fs::remove(backups.front(), ec);
      backups.erase(backups.begin());
    }
  }

  std::mutex mutex_;
  Options options_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  bool unusable_ = false;
  std::string refusal_;  // why open_locked refused the file, when it did
};

RotatingFile& log_file() {
  static RotatingFile f;
  return f;
}

std::string file_name_of_logger() { return "jolvoctl[" + std::to_string(os::GetCurrentProcessId()) + "]"; }

void to_console(Level level, const std::string& message) {
  if (level < ConsoleLogLvl.load()) return;
  char word[48];
  std::snprintf(word, sizeof word, "\33[%dm%s\33[0m", LevelColour(level), LevelWord(level));
  Err() << word << " " << message << "\n";
  Err().flush();
}

void to_file(Level level, const std::string& message) {
  if (level < FileLogLvl.load()) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  log_file().write(stamp(tv, false) + " " + LevelWord(level) + " " + file_name_of_logger() + " " + message + "\n");
}

class ConsoleLogger : public Logger {
  void write(Level level, const std::string& message) override { to_console(level, message); }
};
class FileLogger : public Logger {
  void write(Level level, const std::string& message) override { to_file(level, message); }
};
class ComboLogger : public Logger {
  void write(Level level, const std::string& message) override {
    to_console(level, message);
    to_file(level, message);
  }
};

ConsoleLogger g_console;
FileLogger g_file;
ComboLogger g_combo;

}  // namespace

const char* LevelWord(Level level) {
  switch (level) {
    case Level::Debug: return "[DEBUG]";
    case Level::Info: return "[INFO]";
    case Level::Warn: return "[WARN]";
    case Level::Error: return "[ERROR]";
    case Level::DPanic: return "[DPANIC]";
    case Level::Panic: return "[PANIC]";
    case Level::Fatal: return "[FATAL]";
  }
  return "[INFO]";
}

int LevelColour(Level level) {
  switch (level) {
    case Level::Debug: return 35;
    case Level::Info: return 32;
    case Level::Warn: return 33;
    default: return 31;
  }
}

void Logger::Log(Level level, const std::string& message) { write(level, message); }

#define JOLVO_LOG_METHOD(name, level)          \
  void Logger::name(const char* format, ...) { \
    va_list args;                              \
    va_start(args, format);                    \
    std::string m = Vsprintf(format, args);     \
    va_end(args);                              \
    write(level, m);                           \
  }
JOLVO_LOG_METHOD(Debugf, Level::Debug)
JOLVO_LOG_METHOD(Infof, Level::Info)
JOLVO_LOG_METHOD(Warnf, Level::Warn)
JOLVO_LOG_METHOD(Errorf, Level::Error)

std::string DefaultLogFile() {
  auto program_files = os::GetEnvironmentVariableA("ProgramFiles");
  if (!program_files) return "";
  return os::native_path(*program_files + "\\Tessaradisk\\logs\\jolvoctl.log");
}

void New() { New(Options{.file = DefaultLogFile(), .on_host = true}); }

void New(const Options& options) {
  ConsoleLogLvl = Level::Info;
  FileLogLvl = Level::Info;
  log_file().configure(options);
}

void Free() { log_file().flush(); }

Logger& consoleLog() { return g_console; }
Logger& fileLog() { return g_file; }
Logger& comboLog() { return g_combo; }

void FileInfof(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string m = Vsprintf(format, args);
  va_end(args);
  fileLog().Log(Level::Info, m);
}

}  // namespace jolvoctl::jvlog
