// The configuration save: 32 drive copies against one, and one against a plain durable replace
// of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/figures.h"
#include "bench/save_rig.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/config_rules.h"
#include "port/sim/builder.h"

namespace bench {

namespace {

constexpr int kDrives = 32;
constexpr int kSavesPerSample = 10;

// Both figures hold this state through one shared_ptr. Members are declared in order of
// dependence, so plain destruction releases config, then rig, then machine, as tear_down does.
struct SaveState {
  std::unique_ptr<sim::TestMachine> machine;
  std::unique_ptr<SaveRig> rig;
  std::shared_ptr<JolvoConfig> config;
  jvapi::JolvoConfig all, one;
  PdViewMap all_views, one_view;
  std::string one_bytes;
  std::string replace_path;
};

// Write a temporary file, flush it, rename it over the target, flush the folder.
void durable_replace(const std::string& path, const std::string& bytes) {
  // The temporary file sits beside the target because rename can replace a file atomically only
  // within one filesystem.
  const std::string temp = path + ".bench.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  // write may accept fewer bytes than asked, so the loop resumes after those taken; empty bytes
  // leave an empty file.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, or a crash could leave the target name on incomplete
  // contents. The folder's fsync below makes the rename itself durable.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) std::abort();
  const std::string folder = std::filesystem::path(path).parent_path().string();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
}

void save(SaveState& s, const jvapi::JolvoConfig& message, const PdViewMap& views) {
  for (int i = 0; i < kSavesPerSample; ++i) {
    // The message still carries the epoch it had at set-up, and assigning it would bring that
    // value back; the config's current epoch is kept aside and restored before each save.
    uint64_t epoch = s.config->message().config_epoch();
    s.config->message() = message;
    s.config->message().set_config_epoch(epoch);
    if (s.config->save(&views) != 0) std::abort();
  }
}

}  // namespace

std::vector<Figure> config_save_figures() {
  auto s = std::make_shared<SaveState>();
  auto set_up = [s] {
    // The second figure reuses what the first built, and builds it itself when it is run alone.
    if (s->config) return true;
    sim::set_sleep_scale(0);
    s->machine = std::make_unique<sim::TestMachine>(drive_machine(kDrives));
    s->rig = std::make_unique<SaveRig>(kDrives);
    if (!s->rig->ok()) {
      std::fprintf(stderr, "config save: %s\n", s->rig->error().c_str());
      return false;
    }
    s->config = load_product_config();
    if (!s->config) return false;
    s->all = s->rig->message_with(s->config->message(), kDrives);
    s->one = s->rig->message_with(s->config->message(), 1);
    s->all_views = s->rig->views(kDrives);
    s->one_view = s->rig->views(1);
    // The baseline must write the content of a one-drive save, so its bytes are serialized from
    // that message once, outside the timing.
    s->config->message() = s->one;
    if (!s->config->serialize(&s->one_bytes)) return false;
    // A sibling of the configuration file: same folder and filesystem, but the saved configuration
    // is not overwritten.
    s->replace_path = s->machine->host_path(config_file_path()) + ".baseline";
    return true;
  };
  auto tear_down = [s] {
    if (!s->config) return;
    // The views come from the rig's drives and the rig uses the machine, so users are released
    // before what they use.
    s->all_views.clear();
    s->one_view.clear();
    s->config.reset();
    s->rig.reset();
    s->machine.reset();
  };
  // Its tear_down is empty because the next figure needs the same state and releases it.
  Figure drives{.name = "save with 32 PDs / with 1 PD (x10)",
                .target = 1.5,
                .set_up = set_up,
                .subject = {"JolvoConfig::save, 32 drive copies", [s] { save(*s, s->all, s->all_views); }},
                .baseline = {"JolvoConfig::save, 1 drive copy", [s] { save(*s, s->one, s->one_view); }},
                .tear_down = {}};
  Figure file{.name = "save with 1 PD / durable replace (x10)",
              .target = 1.1,
              .set_up = set_up,
              .subject = {"JolvoConfig::save, 1 drive copy", [s] { save(*s, s->one, s->one_view); }},
              .baseline = {"temporary file, fsync, rename, folder fsync",
                           [s] {
                             // Ten replaces a sample, to match the ten saves that save() makes.
                             for (int i = 0; i < kSavesPerSample; ++i) durable_replace(s->replace_path, s->one_bytes);
                           }},
              .tear_down = tear_down};
  return {drives, file};
}

std::vector<Figure> all_figures() {
  std::vector<Figure> table;
  for (auto& f : config_save_figures()) table.push_back(std::move(f));
  for (auto& f : server_figures()) table.push_back(std::move(f));
  for (auto& f : peer_figures()) table.push_back(std::move(f));
  return table;
}

}  // namespace bench
