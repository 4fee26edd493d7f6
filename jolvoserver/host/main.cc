// jolvo_server: the process entry, its logging, the service registration commands and the server
// main, which acquires the driver, the configuration and the service, serves the API on loopback
// until a stop, and releases everything in reverse order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/host/api_async.h"
#include "jolvoserver/host/api_server.h"
#include "jolvoserver/host/connection_gate.h"
#include "jolvoserver/host/api_sync.h"
#include "jolvoserver/host/service_host.h"
#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/persistence/shutdown_cleaner.h"
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/errors.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/config_rules.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/os/console.h"
#include "port/os/file.h"
#include "port/os/module.h"
#include "port/os/process.h"
#include "port/os/text.h"
// The simulated machine is this program's platform: the server serves it (one server a machine).
#include "port/sim/machine.h"

namespace {

constexpr int kDefaultPort = 50056;
constexpr size_t kLogFileBytes = 104857600;
constexpr size_t kLogFilesKept = 7;

os::Handle g_stdout_log = os::INVALID_HANDLE_VALUE;

// The stdout log: appended to, one banner a start, and from now on the process's standard output
// handle (the C library's stdout keeps the stream the process was started with).
void open_stdout_log() {
  std::string path = server_stdout_log_path();
  // A fresh installation has no log folder yet.
  os::CreateDirectoryA(log_dir_path());
  g_stdout_log = os::CreateFileW(os::utf8_to_utf16(path), os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ,
                                 os::OPEN_ALWAYS, 0);
  char banner[256];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  size_t length = std::strftime(banner, sizeof banner, "========[%Y-%m-%d.%X]========\n", &local);
  if (g_stdout_log != os::INVALID_HANDLE_VALUE) {
    int64_t end = 0;
    uint32_t written = 0;
    os::SetFilePointerEx(g_stdout_log, 0, &end, os::FILE_END);
    os::WriteFile(g_stdout_log, banner, static_cast<uint32_t>(length), &written);
  }
  os::SetStdHandle(os::STD_OUTPUT_HANDLE, g_stdout_log);
}

void close_stdout_log() {
  if (g_stdout_log == os::INVALID_HANDLE_VALUE) return;
  os::CloseHandle(g_stdout_log);
  g_stdout_log = os::INVALID_HANDLE_VALUE;
}

// Sink A: the process's standard output handle as it was when the sink was made; colours only
// when that handle is a console.
class StdHandleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdHandleSink() : handle_(os::GetStdHandle(os::STD_OUTPUT_HANDLE)) {
    uint32_t mode = 0;
    colour_ = os::GetConsoleMode(handle_, &mode);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (!colour_ || msg.color_range_end <= msg.color_range_start) {
      write(line.data(), line.size());
      return;
    }
    write(line.data(), msg.color_range_start);
    std::string_view code = colour_of(msg.level);
    write(code.data(), code.size());
    write(line.data() + msg.color_range_start, msg.color_range_end - msg.color_range_start);
    write("\033[m", 3);
    write(line.data() + msg.color_range_end, line.size() - msg.color_range_end);
  }
  void flush_() override {}

 private:
  static std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      case spdlog::level::critical: return "\033[1m\033[41m";
      default: return "";
    }
  }
  void write(const char* data, size_t size) {
    uint32_t written = 0;
    if (size) os::WriteFile(handle_, data, static_cast<uint32_t>(size), &written);
  }

  os::Handle handle_;
  bool colour_ = false;
};

void set_up_logging(ShutdownCleaner& process_cleaner) {
  auto console = std::make_shared<StdHandleSink>();
  // Readable by all, writable by the service alone, whatever umask the service was handed.
  spdlog::file_event_handlers modes;
  modes.after_open = [](const spdlog::filename_t&, std::FILE* f) { (void)::fchmod(::fileno(f), 0644); };
  auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(os::native_path(server_log_path()),
                                                                      kLogFileBytes, kLogFilesKept, false, modes);
  spdlog::drop("jolvo_server");
  auto logger = std::make_shared<spdlog::logger>("jolvo_server", spdlog::sinks_init_list{console, file});
  process_cleaner.add([] { spdlog::shutdown(); });
  console->set_level(spdlog::level::info);
  file->set_level(spdlog::level::debug);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n"));
  spdlog::set_level(spdlog::level::debug);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Printing the version and (un)registering the service leave a running server alone.
bool serving_command(const std::string& first) { return first != "-v" && first != "install" && first != "uninstall"; }

// The port text's leading decimal digits (0 without any); false outside 1-65535, where gRPC would
// pick a port of its own or refuse.
bool parse_port(const std::string& text, int& port) {
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  port = static_cast<int>(value);
  return true;
}

// 0 when the service is installed or already was; else 1.
int install_service() {
  auto log = jolvo_log();
  char16_t path[260] = {};
  uint32_t length = os::GetModuleFileNameW(nullptr, path, 260);
  if (length == 0 || length == 260) {
    log->error("Cannot install service: {}", os::GetLastError());
    return 1;
  }
  os::ScHandle manager = os::OpenSCManagerW(u"", u"", os::SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    log->error("OpenSCManager failed: {}", os::GetLastError());
    return 1;
  }
  const std::u16string exe(path, length);
  std::u16string command = u"\"" + exe + u"\"";
  os::ScHandle service = os::CreateServiceW(manager, kServiceName, kServiceName, os::SERVICE_ALL_ACCESS,
                                            os::SERVICE_WIN32_OWN_PROCESS, os::SERVICE_DEMAND_START,
                                            os::SERVICE_ERROR_NORMAL, command, u"", nullptr, u"", u"", u"");
  int rc = 0;
  if (service) {
    log->info("Service installed successfully");
    os::CloseServiceHandle(service);
  } else {
    uint32_t error = os::GetLastError();
    log->error("CreateService failed: {}", error);
    rc = error == os::ERROR_SERVICE_EXISTS ? 0 : 1;
  }
  os::CloseServiceHandle(manager);
  return rc;
}

// 0 when the service is gone or was never installed; else 1.
int uninstall_service() {
  os::ScHandle manager = os::OpenSCManagerW(u"", u"", os::SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(os::GetLastError()));
    return 1;
  }
  int rc = 0;
  os::ScHandle service = os::OpenServiceW(manager, kServiceName, os::DELETE);
  if (!service) {
    uint32_t error = os::GetLastError();
    std::printf("OpenService failed (%d)\n", static_cast<int>(error));
    rc = error == os::ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1;
  } else {
    if (os::DeleteService(service)) {
      std::printf("Service deleted successfully\n");
    } else {
      uint32_t error = os::GetLastError();
      std::printf("DeleteService failed (%d)\n", static_cast<int>(error));
      rc = error == os::ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1;
    }
    os::CloseServiceHandle(service);
  }
  os::CloseServiceHandle(manager);
  std::fflush(stdout);
  return rc;
}

void start_as_service() {
  const os::ServiceTableEntry table[] = {{kServiceName, service_main}, {nullptr, nullptr}};
  if (!os::StartServiceCtrlDispatcherW(table)) {
    jolvo_log()->error("StartServiceCtrlDispatcher failed: {}", os::GetLastError());
    report_to_event_log("StartServiceCtrlDispatcher");
  }
}

// Set by the service's undo step when the stop found the GPU engine asserted: the service's
// threads still run, so the service is never destroyed and the process ends after the undo.
bool g_gpu_asserted = false;

// The undo steps ran; STOPPED is reported unless the failure was reported before them.
int finish_run(int result, uint32_t exit_code, bool report = true) {
  if (g_gpu_asserted) {
    jolvo_log()->critical("GPU asserted: the service's threads cannot be stopped; ending the process");
    report_service_status(os::SERVICE_STOPPED, exit_code, 0);
    spdlog::shutdown();
    std::_Exit(1);
  }
  if (report) report_service_status(os::SERVICE_STOPPED, exit_code, 0);
  return result;
}

// A failed start: the undo steps gathered so far, then STOPPED with the service manager's code.
int fail_start(ShutdownCleaner& cleaner, int result, uint32_t exit_code) {
  cleaner.run();
  return finish_run(result, exit_code);
}

}  // namespace

int run_server() {
  auto log = jolvo_log();
  ShutdownCleaner cleaner;

  std::shared_ptr<JolvoHandle> driver = open_kernel_interface();
  if (!driver) {
    log->error("Failed to open jolvo kernel interface");
    return fail_start(cleaner, kErrNoDevice, 55);
  }
  cleaner.add([&driver] { driver.reset(); });
  log->info("Jolvo Server starting v{}... (PID: {})", kJolvoBuildVersion, os::GetCurrentProcessId());
  if (std::string version; ioctl_driver_version_get(driver, version) == 0)
    log->info("jolvo kernel driver version: {}", version);

  std::shared_ptr<JolvoConfig> config = load_product_config();
  if (!config) {
    log->error("Failed to initialize jolvo config");
    return fail_start(cleaner, kErrBadFile, 6);
  }
  int cpus = ioctl_cpu_nr_get(driver);
  log->info("System have {} cpus", cpus);
  int cpu_count = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(cpus), 128));
  // The notifier is this start's, shared by the service and the change streams: it ends after
  // both, dropped here before the event log and the LED manager.
  auto notifier = std::make_shared<ResourceUpdateNotifier>();

  // The event log and the LED manager are this start's: the service holds them until it stops,
  // and they end here after it. An event log that cannot be opened fails the service's start.
  std::shared_ptr<JolvoEventDB> events = JolvoEventDB::open();
  std::shared_ptr<JolvoLedManager> leds = std::make_shared<JolvoLedManager>(driver);
  cleaner.add([&notifier, &events, &leds] {
    notifier.reset();
    leds.reset();
    events.reset();
  });
  auto service = std::make_shared<JolvoService>(driver, config, notifier, events, leds, cpu_count);
  {
    std::lock_guard lock(g_host_mutex);
    g_service = service.get();
  }
  cleaner.add([&] {
    {
      std::lock_guard lock(g_host_mutex);
      g_service = nullptr;
    }
    if (g_gpu_asserted) new std::shared_ptr<JolvoService>(service);  // never released: its threads run
    service.reset();
  });

  JolvoPublicService public_api(service);
  JolvoPrivateAPIService private_api(service);
  auto async_api = std::make_unique<JolvoAsyncAPIService>(notifier, service);
  async_api->Initialize();
  {
    std::lock_guard lock(g_host_mutex);
    g_async_service = async_api.get();
  }
  cleaner.add([&async_api] {
    {
      std::lock_guard lock(g_host_mutex);
      g_async_service = nullptr;
    }
    async_api->Shutdown();
    async_api.reset();
  });

  if (g_host_options.console_mode) {
    start_device_event_window_thread(driver->native_handle());
    cleaner.add([] { stop_device_event_window_thread(); });
  }

  // A failed start keeps the process serving: the gate answers every call "Service not activated".
  service->Initialize();
  cleaner.add([&] {
    service->stop();
    g_gpu_asserted = service->gpu_asserted();
  });

  if (!g_host_options.console_mode) {
    if (!register_device_notifications(driver->native_handle())) {
      log->error("Failed to register device interface notify: {}", os::GetLastError());
      report_service_status(os::SERVICE_STOPPED, 6, 0);
      cleaner.run();
      return finish_run(kErrInvalid, 6, false);
    }
  }
  cleaner.add([] { unregister_device_notifications(); });

  {
    std::vector<std::string> configured;
    service->lock();
    for (const auto& [key, pd] : config->message().pd_map_v3()) configured.push_back(pd.guid());
    service->unlock();
    unbind_unconfigured_drives(configured);
  }

  std::string address = "127.0.0.1:" + std::to_string(g_host_options.listen_port);
  std::unique_ptr<grpc::Server> server = start_api_server(address, {&public_api, &private_api, async_api.get()});
  if (!server) {
    log->error("Failed to start gRPC server on {}", address);
    return fail_start(cleaner, kErrAddrInUse, 6);
  }
  {
    std::lock_guard lock(g_host_mutex);
    g_server = server.get();
  }
  cleaner.add([&server, &async_api] {
    clear_api_server();
    // A stop during start-up found no server to stop, and the listener would outlive it; after an
    // orderly stop this finds nothing left to do.
    stop_api_server(*server, async_api.get());
    server.reset();
  });
  log->info("Server listening on {}", address);

  if (report_running_unless_stopping()) server->Wait();
  if (g_host_options.console_mode) stop_device_event_window_thread();
  log->info("Shutting down...");
  cleaner.run();
  return finish_run(0, 0);
}

int wmain(int argc, char16_t** argv) {
  auto process_cleaner = std::make_unique<ShutdownCleaner>();
  set_up_logging(*process_cleaner);
  auto log = jolvo_log();
  log->error("========JolvoServer startup!========");

  std::string first = argc > 1 ? lower(os::utf16_to_utf8(argv[1])) : std::string();
  std::string second = argc > 2 ? os::utf16_to_utf8(argv[2]) : std::string();
  int rc = 0;
  HostOptions options;
  if (first == "install") {
    rc = install_service();
    if (rc == 0) log->info("Jolvo service installed");
  } else if (first == "uninstall") {
    rc = uninstall_service();
    if (rc == 0) log->info("Jolvo service uninstalled");
  } else if (first == "-v") {
    std::printf("%s\n", std::string(kJolvoBuildVersion).c_str());
    std::fflush(stdout);
  } else if ((first == "-p" && argc > 2) || (first == "debug" && argc > 3 && lower(second) == "-p")) {
    std::string text = first == "-p" ? second : os::utf16_to_utf8(argv[3]);
    if (!parse_port(text, options.listen_port)) {
      log->error("Invalid port {}: a port is a number from 1 to 65535", text);
      std::fprintf(stderr, "Invalid port %s: a port is a number from 1 to 65535\n", text.c_str());
      rc = 1;
    }
  }

  bool serve = rc == 0 && serving_command(first);
  options.console_mode = serve && first == "debug";
  g_host_options = options;
  if (options.console_mode) {
    // Before the handler: a Ctrl+C it takes at once must find the start under way, or the
    // stop it records would be overwritten and the server would never end.
    g_service_state = os::SERVICE_START_PENDING;
    if (!os::SetConsoleCtrlHandler(console_ctrl_handler, true)) {
      log->error("Failed to set control handler");
      rc = 1;
    } else {
      rc = run_server();
    }
  } else if (serve) {
    // Without a handler of its own a console event would end the service at once.
    if (!os::SetConsoleCtrlHandler(service_console_ctrl_handler, true))
      log->error("Failed to set control handler: {}", os::GetLastError());
    start_as_service();
  }
  process_cleaner.reset();
  return rc;
}

int main(int argc, char** argv) {
  // Before any thread: the control signals are then taken by one thread of their own.
  os::PrepareProcessControl();
  // Room for the API's connections beside the server's own files.
  raise_descriptor_limit();
  bool serves = serving_command(lower(argc > 1 ? argv[1] : ""));
  try {
    if (serves) sim::Machine::get_serving();
    else sim::Machine::get();  // its fault rules hold from the start
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jolvo_server: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  open_stdout_log();
  std::vector<std::u16string> wide;
  for (int i = 0; i < argc; ++i) wide.push_back(os::utf8_to_utf16(argv[i]));
  std::vector<char16_t*> wide_argv;
  for (auto& w : wide) wide_argv.push_back(w.data());
  wide_argv.push_back(nullptr);
  int rc = wmain(argc, wide_argv.data());
  close_stdout_log();
  return rc;
}
