// A started service over the simulated machine for the configuration, CC, event, listing and
// snapshot tests: the worker is stopped so that no pass runs behind a test's back, and the saved
// configuration file can be read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "port/sim/testing.h"

// The default machine with SCSI disks "sas0", "sas1", ... of the given sizes in bytes.
inline sim::MachineBuilder machine_with_scsi_disks(const std::vector<uint64_t>& sizes) {
  auto b = sim::MachineBuilder::default_machine();
  for (size_t i = 0; i < sizes.size(); ++i)
    b.add_disk({.id = "sas" + std::to_string(i), .serial = "TSAS" + std::to_string(i), .size_bytes = sizes[i]});
  return b;
}

class MiscOpsTest : public ServiceMachineTest {
 protected:
  using ServiceMachineTest::ServiceMachineTest;

  // A start that fails after the event database and the CC manager were made.
  void failed_start() {
    sim::faults().add({.fn = "gpu::set_device"});
    ASSERT_LT(service->Initialize(), 0);
    sim::faults().clear();
  }
  // The configuration file as the last save wrote it.
  jvapi::JolvoConfig saved() const {
    jvapi::JolvoConfig out;
    EXPECT_TRUE(out.ParseFromString(read_host_file(config_file_path())));
    return out;
  }
  // The WWID of a machine disk by its id, as the server reads it.
  static std::string disk_wwid(const std::string& disk) {
    std::string wwid, model;
    uint64_t size = 0;
    bool flag = false;
    EXPECT_EQ(scsi_get_dev_info(sim::testing::disk_interface_path(disk), wwid, model, size, flag), 0) << disk;
    return wwid;
  }
  uint64_t requested_ipc_version() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  // Fails every later call of one kernel-driver command.
  static void fail_command(uint32_t code) {
    sim::faults().add(
        {.fn = "KernelDriver", .match = [code](const sim::CallInfo& c) { return c.code == code; }, .times = -1});
  }
  // Files of the machine folder holding `needle`. Backing files are sparse and large: only the
  // extents that hold data are read.
  std::vector<std::string> machine_files_holding(const std::string& needle) const {
    // Files may come and go while the service runs (journals, temporary copies): no throwing calls.
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(machine.folder(), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code kind;
      if (!it->is_regular_file(kind) || kind) continue;
      if (file_holds(it->path().string(), needle)) out.push_back(it->path().string());
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }
  static bool file_holds(const std::string& path, const std::string& needle) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool found = false;
    std::string window;
    std::vector<char> chunk(1 << 20);
    off_t at = 0;
    while (!found) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      window.clear();
      for (off_t pos = data; pos < hole && !found;) {
        ssize_t n = ::pread(fd, chunk.data(), std::min<off_t>(static_cast<off_t>(chunk.size()), hole - pos), pos);
        if (n <= 0) break;
        pos += n;
        // Keep the tail of the previous chunk, so a needle across two chunks is seen.
        window.erase(0, window.size() > needle.size() ? window.size() - needle.size() : 0);
        window.append(chunk.data(), static_cast<size_t>(n));
        found = window.find(needle) != std::string::npos;
      }
      at = hole;
    }
    ::close(fd);
    return found;
  }
  static void expect_not_activated(const grpc::Status& status, const std::string& what) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << what;
    EXPECT_EQ(status.error_message(), "Service not activated") << what;
  }
};
