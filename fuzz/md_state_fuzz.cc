// What the client reads of Linux md arrays: the md drive-group file, mdadm's detail output and
// /etc/fstab, all under a temporary filesystem root; and the mount-unit names of the points.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "jolvoctl/internal/mdutil/host.h"
#include "jolvoctl/internal/mdutil/linux_md.h"

namespace {

namespace md = jolvoctl::mdutil;
using jolvoctl::Error;

// Answers mdadm with the input's text; every other program fails.
class ScriptedRunner : public md::CommandRunner {
 public:
  std::string mdadm_output;
  Error Run(const std::string& program, const std::vector<std::string>&, std::string* out) override {
    if (program != "mdadm") return Error::Plain(program + " is not scripted");
    *out = mdadm_output;
    return {};
  }
};

std::filesystem::path root_folder;
std::shared_ptr<ScriptedRunner> runner;

void set_up() {
  if (runner) return;
  root_folder = std::filesystem::temp_directory_path() / ("jolvo-md-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root_folder / "etc/jolvo");
  std::filesystem::create_directories(root_folder / "sys/devices/virtual/block/md0/md");
  runner = std::make_shared<ScriptedRunner>();
  md::SetHost(md::LinuxHost{md::FsRoot(root_folder.string()), runner});
}

void put(const std::string& relative, std::string_view bytes) {
  std::ofstream(root_folder / relative, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                                  static_cast<std::streamsize>(bytes.size()));
}

// A mount point's unit name reads back as the point, its slashes simplified: the drop-ins of
// `update` are matched to their points by it.
void CheckEscape(const std::string& mount_point) {
  std::string simple;
  for (size_t i = 0; i < mount_point.size(); ++i)
    if (mount_point[i] != '/') {
      if (i == 0 || mount_point[i - 1] == '/') simple += '/';
      simple += mount_point[i];
    }
  if (simple.empty()) simple = "/";
  const std::string unit = md::EscapeMountPath(mount_point);
  if (md::UnescapeMountPath(unit) != simple) {
    std::fprintf(stderr, "mount path '%s' escapes to '%s', which reads back otherwise\n", mount_point.c_str(),
                 unit.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up();
  // Three parts split at "\n--\n": the md file, mdadm's output, fstab.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& part : parts) {
    size_t cut = input.find("\n--\n");
    part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4);
  }
  put("etc/jolvo/jolvo_md.conf", parts[0]);
  runner->mdadm_output = std::string(parts[1]);
  put("etc/fstab", parts[2]);
  put("sys/devices/virtual/block/md0/md/degraded", parts[1].substr(0, 4));

  md::LinuxMDReader reader;
  jvapi::MDConfig config;
  if (!reader.LoadMDConfig(&config))
    for (const auto& [dg_id, dg] : config.dg_map()) {
      reader.GetDGState(dg);
      for (const auto& [pd_id, nqn] : dg.pds()) reader.GetPDState(dg, nqn);
    }
  md::MD info;
  reader.GetMDInfo("/dev/md0", &info);
  std::vector<md::FstabEntry> entries;
  if (!md::ReadFstab(&entries))
    for (const auto& e : entries) {
      std::string name;
      md::GetFSTABDevName(e.device, &name);
      CheckEscape(e.mount_point);
    }
  CheckEscape(std::string(parts[2]));
  return 0;
}
