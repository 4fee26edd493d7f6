// The `restore` verb and its object `config`: the server's configuration file rebuilt from the
// copies the server keeps at the end of its drives.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include <google/protobuf/arena.h>

#include "jolvoapi_private.pb.h"
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/jvutils/prompt.h"
#include "jolvoctl/internal/subcmd/restore/restore.h"
#include "jolvoctl/internal/subcmd/restore/windowslib.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"
#include "metadata/config_checks.h"
#include "metadata/meta_header.h"
#include "port/os/file.h"
#include "port/os/process.h"

namespace jolvoctl::restore {
namespace {

constexpr int64_t kMetaReserve = 67108864;  // the metadata area's distance from the end of the disk
constexpr uint32_t kAlign = 4096;

// The header's offset on a disk: its size rounded down to 4096 bytes, less the reserve; negative
// when the disk cannot hold an area. Block lengths above 4096 (or 0) have no defined position.
bool header_offset(const DiskSize& size, int64_t* offset, std::string* why) {
  if (size.block_length == 0 || size.block_length > kAlign) {
    *why = Sprintf("unsupported block length %u", size.block_length);
    return false;
  }
  if (size.block_count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / size.block_length) {
    *why = "disk size out of range";
    return false;
  }
  int64_t bytes = static_cast<int64_t>(size.block_count * size.block_length);
  *offset = bytes / kAlign * kAlign - kMetaReserve;
  if (*offset < 0) {
    *why = Sprintf("negative offset %lld", static_cast<long long>(*offset));
    return false;
  }
  return true;
}

struct HandleCloser {
  os::Handle h;
  ~HandleCloser() { os::CloseHandle(h); }
};

}  // namespace

const ScannedCopies::Copy* ScannedCopies::find(std::span<const uint8_t> bytes) const {
  for (const Copy& c : copies_)
    if (std::equal(bytes.begin(), bytes.end(), c.bytes.begin(), c.bytes.end())) return &c;
  return nullptr;
}

const ScannedCopies::Copy& ScannedCopies::decode(std::span<const uint8_t> bytes, uint32_t crc) {
  // A configuration decodes into thousands of small parts: an arena of its own makes them in a
  // few blocks and frees them at once, with the last record that shares the message.
  auto arena = std::make_shared<google::protobuf::Arena>(arena_options(bytes.size()));
  auto* message = google::protobuf::Arena::CreateMessage<::jvapi::JolvoConfig>(arena.get());
  std::shared_ptr<const ::jvapi::JolvoConfig> config;
  if (message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    config = std::shared_ptr<const ::jvapi::JolvoConfig>(arena, message);
  return copies_.emplace_back(Copy{{bytes.begin(), bytes.end()}, crc, std::move(config)});
}

google::protobuf::ArenaOptions ScannedCopies::arena_options(size_t size) {
  google::protobuf::ArenaOptions options;
  // Whole 8-byte words: the arena keeps its cleanup records at the end of each block, aligned.
  options.start_block_size = (std::max<size_t>(2 * size, 4096) + 7) & ~size_t{7};
  options.max_block_size = std::max<size_t>(options.start_block_size, 1 << 20);
  return options;
}

uint8_t* ScannedCopies::room(size_t size) {
  // Not cleared: a read fills what it uses, or the copy is skipped.
  if (room_size_ < size) {
    room_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    room_size_ = size;
  }
  return room_.get();
}

bool ReadConfigCopy(const DevInfo& dev, JolvoConfigInfo* info, ScannedCopies& scanned) {
  const char* name = dev.name.c_str();
  os::Handle h = os::CreateFileA(dev.name, os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                 os::OPEN_EXISTING, 0);
  if (h == os::INVALID_HANDLE_VALUE) {
    Err() << Sprintf("Skip %s: CreateFile() failed: %s\n", name, LastError().message().c_str());
    return false;
  }
  HandleCloser closer{h};
  DiskSize size;
  if (Error e = QueryDiskSizeByHandle(h, &size)) {
    Err() << Sprintf("Skip %s: QueryDiskSizeByHandle() failed: %s\n", name, e.message().c_str());
    return false;
  }
  int64_t offset = 0;
  std::string why;
  Error seek = header_offset(size, &offset, &why) ? SeekFile(h, offset) : Error::Plain(why);
  if (seek) {
    Err() << Sprintf("Skip %s: SeekFile() failed: %s\n", name, seek.message().c_str());
    return false;
  }
  MetaHeaderBytes header;  // filled whole by the read, or not used
  if (Error e = ReadFull(h, header.data(), kMetaHeaderSize)) {
    Err() << Sprintf("Skip %s: ReadFile() failed: %s\n", name, e.message().c_str());
    return false;
  }
  // The server's own header check: a copy it would call invalid is no copy to restore.
  const MetaHeaderCheck check = check_meta_header(header);
  const JolvoMetaHeader& h_fields = check.header;
  switch (check.verdict) {
    case MetaHeaderVerdict::bad_magic:
    case MetaHeaderVerdict::foreign_uuid:  // not given by this check
      Err() << Sprintf("Skip %s: no config found\n", name);
      return false;
    case MetaHeaderVerdict::old_format:
      // No time stamp, UUID or checksums to show or check.
      Err() << Sprintf("Skip %s: old-format header without checksums\n", name);
      return false;
    case MetaHeaderVerdict::bad_version:
      Err() << Sprintf("Skip %s: unsupported header version %llu\n", name,
                       static_cast<unsigned long long>(h_fields.Version));
      return false;
    case MetaHeaderVerdict::bad_header_crc:
      Err() << Sprintf("Skip %s: header CRC mismatch (%u != %u)\n", name,
                       meta_crc32(std::span<const uint8_t>(header.data(), 64)), h_fields.HeaderCrc);
      return false;
    case MetaHeaderVerdict::valid: break;
  }
  info->Devpath = dev.name;
  info->Timestamp = static_cast<int64_t>(h_fields.Timestamp);
  info->Uuid = meta_uuid_text(h_fields);
  // Refused behind a sound header: the copy's time still tells whether a newer one was passed over.
  auto refuse = [&](std::string why) {
    Err() << Sprintf("Skip %s: %s\n", name, why.c_str());
    info->Unfit = std::move(why);
    return false;
  };
  // A size beyond the region is no copy the server wrote; reading it would take up to 4 GiB.
  if (h_fields.JolvoConfSize > kMetaConfigMaxSize)
    return refuse(Sprintf("config size %u exceeds the metadata region of %u bytes", h_fields.JolvoConfSize,
                          kMetaConfigMaxSize));
  const uint32_t whole = (h_fields.JolvoConfSize + kAlign - 1) / kAlign * kAlign;
  uint8_t* copy = scanned.room(whole);
  if (Error e = ReadFull(h, copy, whole)) return refuse(Sprintf("ReadFile() failed: %s", e.message().c_str()));
  std::span<const uint8_t> config(copy, h_fields.JolvoConfSize);
  // Bytes equal to a copy checked before in this scan have its CRC and its message.
  const ScannedCopies::Copy* known = scanned.find(config);
  const uint32_t crc = known ? known->crc : meta_crc32(config);
  if (crc != h_fields.JolvoConfCrc) return refuse(Sprintf("config CRC mismatch (%u != %u)", crc, h_fields.JolvoConfCrc));
  if (!known) known = &scanned.decode(config, crc);
  if (!known->config) return refuse("failed to decode config");
  info->Config = known->config;
  return true;
}

std::string UnfitForStart(const ::jvapi::JolvoConfig& c) {
  // Before layout 3 the PD records are the upgrade's to rebuild; only their count is read here.
  if ((c.config_ver() >= 3 ? c.pd_map_v3_size() : c.pd_id_map_size()) == 0) return "empty: the config lists no PD";
  return config_unfit_for_start(c);
}

AutoChoice ChooseCopy(const std::vector<JolvoConfigInfo>& found, const std::vector<JolvoConfigInfo>& unread) {
  // A disk belongs to the configuration its header names, whatever its copy holds.
  std::map<std::string, std::vector<std::string>> disks;
  for (const auto* list : {&found, &unread})
    for (const JolvoConfigInfo& c : *list) disks[c.Uuid].push_back(c.Devpath);
  auto count = [&](const std::string& uuid) { return static_cast<int>(disks[uuid].size()); };
  auto rank = [&](const JolvoConfigInfo& c) {
    return std::tuple(count(c.Uuid), c.Config->config_epoch(), c.Timestamp);
  };
  AutoChoice choice;
  for (size_t i = 0; i < found.size(); ++i)
    if (found[i].Unfit.empty() && (choice.pick < 0 || rank(found[i]) > rank(found[choice.pick])))
      choice.pick = static_cast<int>(i);
  if (choice.pick < 0) return choice;
  const JolvoConfigInfo& taken = found[choice.pick];
  // As many disks of another machine with a copy fit to take: the disks cannot tell which
  // machine this is, and an epoch or a clock of another machine says nothing about this one.
  for (const JolvoConfigInfo& c : found)
    if (c.Unfit.empty() && c.Uuid != taken.Uuid && count(c.Uuid) == count(taken.Uuid) &&
        std::none_of(choice.tie.begin(), choice.tie.end(), [&](auto& t) { return t.first == c.Uuid; })) {
      if (choice.tie.empty()) choice.tie.emplace_back(taken.Uuid, disks[taken.Uuid]);
      choice.tie.emplace_back(c.Uuid, disks[c.Uuid]);
    }
  if (!choice.tie.empty()) {
    // In the disks' number order, whatever order the scan met them in.
    for (auto& [uuid, paths] : choice.tie)
      std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return std::pair(a.size(), a) < std::pair(b.size(), b);
      });
    choice.pick = -1;
    return choice;
  }
  auto passed_over = [&](const JolvoConfigInfo& c) -> std::string {
    if (!c.Unfit.empty()) return c.Unfit;
    if (c.Uuid != taken.Uuid)
      return Sprintf("another configuration: %d disk(s) hold its UUID, %d the one taken", count(c.Uuid),
                     count(taken.Uuid));
    return Sprintf("epoch %llu is older than %llu", static_cast<unsigned long long>(c.Config->config_epoch()),
                   static_cast<unsigned long long>(taken.Config->config_epoch()));
  };
  for (const auto* list : {&found, &unread})
    for (const JolvoConfigInfo& c : *list)
      if (c.Timestamp > taken.Timestamp) choice.newer_not_taken.emplace_back(&c, passed_over(c));
  return choice;
}

}  // namespace jolvoctl::restore

namespace jolvoctl::subcmd {
namespace {

using restore::DevInfo;
using restore::JolvoConfigInfo;


constexpr const char* kConfFolder = "C:\\Program Files\\Tessaradisk\\conf";
constexpr const char* kConfPath = "C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf";

std::string describe(const JolvoConfigInfo& c) {
  return Sprintf("Device %s, UUID %s, Epoch %llu, Time %s", c.Devpath.c_str(), c.Uuid.c_str(),
                 static_cast<unsigned long long>(c.Config->config_epoch()),
                 jvutils::LocalTimeText(c.Timestamp).c_str());
}

Error WriteAll(os::Handle h, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    uint32_t wrote = 0;
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!os::WriteFile(h, bytes.data() + done, chunk, &wrote)) return restore::LastError();
    if (wrote == 0) return Error::Plain("short write");
    done += wrote;
  }
  if (!os::FlushFileBuffers(h)) return restore::LastError();
  return {};
}

// The file a restore replaces stays beside it, the administrator's way back: under a numbered
// name that neither the layout upgrade's copies (".vN") nor an earlier restore's use. `kept` is
// left empty when there was no file.
Error KeepReplacedFile(std::string* kept) {
  kept->clear();
  for (int n = 1; n < 100000; ++n) {
    std::string name = std::string(kConfPath) + ".before-restore-" + std::to_string(n);
    // The copy keeps the replaced file's own access: a configuration only its owner may read stays so.
    if (os::CopyFileA(kConfPath, name, true)) {
      *kept = name;
      return {};
    }
    uint32_t why = os::GetLastError();
    if (why == os::ERROR_FILE_EXISTS) continue;
    if (why == os::ERROR_FILE_NOT_FOUND || why == os::ERROR_PATH_NOT_FOUND) return {};
    return restore::LastError();
  }
  return Error::Plain("no free name to keep the replaced file");
}

// Written beside the target and renamed over it, so a failed write leaves the old file whole.
Error WriteConfFile(const std::string& bytes, std::string* kept) {
  if (!os::CreateDirectoryA(kConfFolder) && os::GetLastError() != os::ERROR_ALREADY_EXISTS)
    return restore::LastError();
  const std::string temp = std::string(kConfPath) + ".tmp";
  // A new file: one left at that name (by a restore that died, or a link someone put there) goes
  // first, and is never written through.
  os::DeleteFileA(temp);
  os::Handle h = os::CreateFileA(temp, os::GENERIC_WRITE, 0, os::CREATE_NEW, os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) return restore::LastError();
  Error e = WriteAll(h, bytes);
  os::CloseHandle(h);
  if (!e) e = KeepReplacedFile(kept);
  if (!e && !os::MoveFileExA(temp, kConfPath, os::MOVEFILE_REPLACE_EXISTING | os::MOVEFILE_WRITE_THROUGH))
    e = restore::LastError();
  if (e) {
    os::DeleteFileA(temp);
    // Nothing was replaced: a copy kept for it would only mislead.
    if (!kept->empty()) os::DeleteFileA(*kept);
    kept->clear();
  }
  return e;
}

// A server may have started while the administrator chose; the file would be its to overwrite.
bool ServerRunning() { return os::ManagementServerRunning() || jvapi::CheckJolvoServer(); }

Error RefuseWhileServing(Command& cmd) {
  return jvoutput::PrintGeneralError(cmd,
                                     "Please stop the jolvo service before restoring the config, and restart "
                                     "the jolvo service after restored the config.");
}

Error Export(Command& cmd, const std::string& bytes) {
  if (ServerRunning()) return RefuseWhileServing(cmd);
  std::string kept;
  if (Error e = WriteConfFile(bytes, &kept))
    return jvoutput::PrintGeneralError(cmd, "Failed to export jolvo config, err = %s", e.message().c_str());
  if (!kept.empty()) Out() << "The replaced config is kept as " << kept << "\n";
  Out().flush();
  return jvoutput::PrintCommandResult(cmd, {}, "jolvo.conf");
}

Error Marshal(Command& cmd, const JolvoConfigInfo& c, std::string* bytes) {
  if (!c.Config->SerializeToString(bytes))
    return jvoutput::PrintGeneralError(cmd, "Failed to marshal jolvo config, err = %s", "serialization failed");
  return {};
}

// The first word of one line of standard input; empty when nothing was typed.
std::string ReadWord() {
  auto line = jvutils::GetPrompter().ReadLine();
  if (line.error) return "";
  std::istringstream in(line.value);
  std::string word;
  in >> word;
  return word;
}

// An integer of at most 10 bits with sign; "0x", "0o", "0b" or a leading zero pick the base.
bool ParseSelection(const std::string& word, int* value) {
  *value = 0;
  std::string s = word;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.erase(0, 2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.erase(0, 2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.erase(0, 2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.erase(0, 1);
  if (s.empty()) return false;
  long v = 0;
  for (char ch : s) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 99;
    if (d >= base) return false;
    v = v * base + d;
    if (v > 512) return false;
  }
  if (negative) v = -v;
  if (v < -512 || v > 511) return false;
  *value = static_cast<int>(v);
  return true;
}

Error RunRestoreConfig(Command& cmd, const std::vector<DevInfo>& devices) {
  std::vector<JolvoConfigInfo> found, unread;
  restore::ScannedCopies scanned;
  for (const DevInfo& dev : devices) {
    JolvoConfigInfo info;
    if (restore::ReadConfigCopy(dev, &info, scanned)) found.push_back(std::move(info));
    else if (!info.Uuid.empty()) unread.push_back(std::move(info));
  }
  if (found.empty()) {
    Out() << "No jolvo.conf found\n";
    return {};
  }
  Out() << "Found the following configs:\n";
  for (size_t i = 0; i < found.size(); ++i) Out() << i << ": " << describe(found[i]) << "\n";
  std::string bytes;
  if (cmd.GetBool("auto")) {
    for (size_t i = 0; i < found.size(); ++i) {
      found[i].Unfit = restore::UnfitForStart(*found[i].Config);
      if (!found[i].Unfit.empty()) Out() << "Not selected " << i << ": " << found[i].Unfit << "\n";
    }
    const restore::AutoChoice choice = restore::ChooseCopy(found, unread);
    if (!choice.tie.empty()) {
      std::string machines;
      for (const auto& [uuid, paths] : choice.tie) {
        std::string list;
        for (const std::string& p : paths) list += (list.empty() ? "" : ", ") + p;
        machines += Sprintf("%sUUID %s on %zu disk(s) (%s)", machines.empty() ? "" : "; ", uuid.c_str(), paths.size(),
                            list.c_str());
      }
      return jvoutput::PrintGeneralError(
          cmd, "No config can be selected automatically: as many disks hold each of these configurations: %s; run "
               "without --auto to choose one",
          machines.c_str());
    }
    if (choice.pick < 0)
      return jvoutput::PrintGeneralError(cmd, "No config can be selected automatically; run without --auto to choose one");
    const JolvoConfigInfo& pick = found[choice.pick];
    Out() << "Automatically selected " << choice.pick << ": " << describe(pick) << "\n";
    // A newer copy passed over may be the one wanted: the administrator sees each and why.
    for (const auto& [copy, why] : choice.newer_not_taken)
      Out() << "Newer copy not selected: Device " << copy->Devpath << ", UUID " << copy->Uuid << ", Time "
            << jvutils::LocalTimeText(copy->Timestamp) << ": " << why << "\n";
    if (Error e = Marshal(cmd, pick, &bytes)) return e;
    Out() << "Restore to " << kConfPath << "\n";
    Out().flush();
    return Export(cmd, bytes);
  }
  Out() << "Please select one config to restore (0-" << found.size() - 1 << "): ";
  Out().flush();
  int selection = 0;
  if (!ParseSelection(ReadWord(), &selection) || selection < 0 || selection >= static_cast<int>(found.size()))
    return jvoutput::PrintGeneralError(cmd, "Invalid selection: %d", selection);
  if (Error e = Marshal(cmd, found[selection], &bytes)) return e;
  Out() << "Restore to " << kConfPath << " (y/N)?: ";
  Out().flush();
  std::string answer = ReadWord();
  if (answer.empty()) answer = "N";
  if (answer == "y" || answer == "Y") return Export(cmd, bytes);
  if (answer == "n" || answer == "N") return jvoutput::PrintOperationCanceled(cmd, "operation canceled");
  return jvoutput::PrintGeneralError(cmd, "Unknown answer: %s", answer.c_str());
}

constexpr const char* kRestoreExample =
    "  # Scan all NVMe and SCSI drives and restore the latest configuration\n"
    "    jolvoctl restore config --auto";

std::unique_ptr<Command> NewRestoreConfigCmd() {
  auto cmd = MakeCommand("config", {"conf"}, "Restore config file", "Restore config file");
  cmd->example = kRestoreExample;
  cmd->add_flag(BoolFlag("auto", "a", "Automatically selects the latest config"));
  // The pre-run finds the disks; the run reads them.
  auto devices = std::make_shared<std::vector<DevInfo>>();
  cmd->pre_run = [devices](Command& c, const Args& args) -> Error {
    if (!args.empty()) return jvoutput::PrintSyntaxError(c, "Requires no argument");
    // Before any driver is unbound: a restore on a machine this user may not change does nothing.
    if (std::string why = os::HostChangeRefusal(); !why.empty()) return jvoutput::PrintMachineRefused(c, "%s", why.c_str());
    if (ServerRunning()) return RefuseWhileServing(c);
    restore::FindAndUnbindDriver("Jolvo NVMe Controller");
    std::vector<std::string> paths;
    if (restore::EnumPhysicalDrives(&paths)) return jvoutput::PrintGeneralError(c, "Failed to enumerate devices");
    devices->clear();
    for (auto& p : paths) devices->push_back({0, p});
    return {};
  };
  cmd->run = [devices](Command& c, const Args&) { return RunRestoreConfig(c, *devices); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewRestoreCmd() {
  // No server check of its own: the restore runs while the server is stopped.
  auto verb = MakeCommand("restore", {"re"}, "Restore a RAID component", "Restore a RAID component");
  verb->example = kRestoreExample;
  verb->add(NewRestoreConfigCmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
