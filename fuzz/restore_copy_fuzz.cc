// Restore's reader of the configuration copy at the end of a drive: the input is what the
// metadata area holds from its header on (header, then the configuration bytes), put on a disk
// of the simulated machine and read back through the disk's device path.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/restore/restore.h"
#include "jolvoctl/internal/subcmd/restore/windowslib.h"
#include "jolvoctl/pkg/common/streams.h"

namespace {

namespace fs = std::filesystem;

struct Disk {
  int fd = -1;
  off_t area = 0;  // where the header sits: the size rounded down to 4096, less 64 MiB
};

std::vector<Disk> disks;
std::vector<std::string> paths;
size_t last_size = 0;

void set_up() {
  if (!paths.empty()) return;
  fuzz::use_machine();
  jolvoctl::restore::EnumPhysicalDrives(&paths);
  for (auto& e : fs::directory_iterator(fs::path(fuzz::machine_folder()) / "disks")) {
    Disk d;
    d.fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
    d.area = static_cast<off_t>(fs::file_size(e.path()) / 4096 * 4096) - (off_t{64} << 20);
    if (d.fd >= 0 && d.area >= 0) disks.push_back(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up();
  // The whole area of every disk, so whichever disk the first path names holds this input alone.
  std::vector<uint8_t> area(data, data + size);
  if (area.size() < last_size) area.resize(last_size, 0);
  last_size = size;
  for (const Disk& d : disks)
    if (::pwrite(d.fd, area.data(), area.size(), d.area) != static_cast<ssize_t>(area.size())) return 0;
  jolvoctl::CapturedStreams quiet;  // the "Skip" lines
  // Both disks hold the input: the second takes what the first checked and decoded.
  jolvoctl::restore::ScannedCopies scanned;
  for (size_t i = 0; i < paths.size() && i < 2; ++i) {
    jolvoctl::restore::JolvoConfigInfo info;
    if (jolvoctl::restore::ReadConfigCopy({0, paths[i]}, &info, scanned)) {
      jolvoctl::jvutils::LocalTimeText(info.Timestamp);
      std::string bytes;
      info.Config->SerializeToString(&bytes);
    }
  }
  return 0;
}
