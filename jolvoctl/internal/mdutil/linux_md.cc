/*
 * Reads the live state of md arrays from mdadm and sysfs, keeps the stored drive groups, and
 * parses the fstab and systemd names behind mount dependencies. A group's state is built from the
 * bottom up: GetDGState asks GetPDState about each member, which finds the drive by NQN and then
 * looks it up in each array read by GetMDInfoByUUID and GetMDInfo. No result is cached, so each
 * question reads the host again. An Error tests true on failure, which is why many conditions
 * below read as "if this failed". Changing the stored groups means lock, load, edit and save, in
 * that order.
 */
#include "jolvoctl/internal/mdutil/linux_md.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "jolvoctl/internal/jvoutput/status.h"
#include "jolvoctl/internal/jvutils/format.h"

namespace jolvoctl::mdutil {
namespace {

// Asked of Host() at each use rather than kept, so a host replaced through SetHost takes effect at
// once.
FsRoot& root() { return Host().root; }

// An unreadable file and an empty one look the same to the caller; GetMDInfo relies on this for
// files that some arrays lack.
std::string read_or_empty(const std::string& path) {
  std::string text;
  if (root().ReadFile(path, &text)) return "";
  return text;
}

// Accepts digits only, once trimmed: strtoull alone would also take "-1" or "12 kB". Use `value`
// only when this returns true, since an overflowing number stores the largest value before the
// failure is noticed.
bool parse_u64(const std::string& text, uint64_t* value) {
  std::string t = jvutils::TrimSpace(text);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would make
  // a good number fail.
  errno = 0;
  *value = std::strtoull(t.c_str(), nullptr, 10);
  return errno == 0;
}

// A name that stays one path element: no folder part, nothing that climbs.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Splits at the first "=", so "MD_DEVNAME=a=b" gives the value "a=b". Lines without "=" are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseKeyValuePair(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Turns "/dev/nvme0n1p1" into "/dev/nvme0n1". Names that do not start with "nvme" come back
// unchanged, so "/dev/sda1" keeps its digit.
std::string trimPartitionSuffix(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string folder, name = path;
  if (absolute) {
    size_t slash = path.rfind('/');
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
  if (name.rfind("nvme", 0) == 0) {
    size_t p = name.find('p');
    if (p != std::string::npos) name = name.substr(0, p);
  }
  return folder + name;
}

// Clears `md` first, then fills it step by step. A failure at the size, the last step, therefore
// leaves the other fields filled, and callers must check the error before using them.
Error LinuxMDReader::GetMDInfo(const std::string& device_path, MD* md) {
  *md = MD{};
  const std::string base = BaseName(device_path);
  const std::string sys = "/sys/devices/virtual/block/" + base + "/md/";
  std::string out;
  // The name becomes part of sysfs paths, so it is checked first; a bad one fails before mdadm is
  // run.
  if (!plain_name(base) ||
      Host().runner->Run("mdadm", {"--misc", "--query", "--detail", "-Y", device_path}, &out))
    return Error::Plain("failed to get MD info");
  auto kv = parseKeyValuePair(out);
  md->Level = kv["MD_LEVEL"];
  uint64_t n = 0;
  // This count bounds the loop over slots. An unreadable number, or one of 4096 or more, becomes 0
  // and no slot is read.
  md->NrDevices = parse_u64(kv["MD_DEVICES"], &n) && n < 4096 ? static_cast<int64_t>(n) : 0;
  md->UUID = kv["MD_UUID"];
  md->Name = kv["MD_NAME"];
  md->Metadata = kv["MD_METADATA"];
  for (int64_t slot = 0; slot < md->NrDevices; ++slot) {
    const std::string link = sys + "rd" + std::to_string(slot);
    std::string target;
    auto key = static_cast<uint32_t>(slot);
    // A slot without a link keeps an entry with an empty path, so Devices still has one entry per
    // slot.
    if (root().ReadLink(link, &target)) {
      md->Devices[key] = "";
      continue;
    }
    // The link target "dev-nvme0n1p1" gives "nvme0n1p1", the part after the first dash.
    size_t dash = target.find('-');
    std::string dev = dash == std::string::npos ? "" : BaseName(target.substr(dash + 1));
    if (dev.empty()) {
      md->Devices[key] = "";
      continue;
    }
    md->Devices[key] = "/dev/" + dev;
    std::string state = read_or_empty(link + "/state");
    std::string recovery;
    // Only "none" marks a member as fully recovered. A position such as "1234", or an unreadable
    // file, replaces whatever word the state file held.
    if (root().ReadFile(link + "/recovery_start", &recovery) || recovery != "none") state = "rebuild";
    // Keyed by the whole drive, not the partition, because GetPDState looks members up by their
    // namespace path. Devices keeps the partition.
    md->DeviceState[trimPartitionSuffix("/dev/" + dev)] = state;
  }
  std::string array_state = read_or_empty(sys + "array_state");
  std::string degraded = read_or_empty(sys + "degraded");
  std::string sync = read_or_empty(sys + "sync_completed");
  // `degraded` counts the missing members; RAID0 and linear arrays have no such file.
  uint64_t missing = 0;
  bool is_degraded = parse_u64(degraded, &missing) && missing > 0;
  // The order of these tests matters: an inactive array is offline whatever the other files say,
  // and sync progress counts only when members are missing.
  if (array_state == "inactive") {
    md->State = "OFFLINE";
  } else if (!is_degraded) {
    md->State = "OPTIMAL";
  } else if (sync == "none") {
    md->State = "DEGRADED";
  } else if (sync == "delayed") {
    md->State = "REBUILD (pending)";
  } else {
    // Any other text lands here, even an empty one; the position is then left at its default
    // unless both numbers parse. "1000 / 4000" gives position 1000 and 25 percent, parse_u64
    // trimming the spaces around the slash.
    md->State = "REBUILD";
    size_t slash = sync.find('/');
    uint64_t done = 0, total = 0;
    if (slash != std::string::npos && parse_u64(sync.substr(0, slash), &done) &&
        parse_u64(sync.substr(slash + 1), &total)) {
      md->SyncPos = done;
      if (total > 0) md->SyncStatus = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    }
  }
  std::string size;
  if (root().ReadFile("/sys/devices/virtual/block/" + base + "/size", &size))
    return Error::Plain("failed to get MD size");
  uint64_t sectors = 0;
  // sysfs counts in units of 512 bytes whatever the drive's own block size, so "2048" is 1048576
  // bytes.
  md->Capacity = parse_u64(size, &sectors) ? sectors * 512 : 0;
  return {};
}

// Only the last element of the link target is used: "../../md0" leads to "/dev/md0". The check on
// `uuid` keeps a value with a slash from naming some other link.
Error LinuxMDReader::GetMDInfoByUUID(const std::string& uuid, MD* md) {
  std::string target;
  if (!plain_name(uuid) || root().ReadLink("/dev/disk/by-id/md-uuid-" + uuid, &target))
    return Error::Plain("failed to get MD id");
  return GetMDInfo("/dev/" + BaseName(target), md);
}

std::string LinuxMDReader::VDDevicePath(const std::string& md_uuid) {
  std::string target;
  if (!plain_name(md_uuid) || root().ReadLink("/dev/disk/by-id/md-uuid-" + md_uuid, &target)) return "";
  return "/dev/" + BaseName(target);
}

// Takes the first match in the sorted listing when several namespaces share the NQN. `path` is
// left alone when none matches.
Error LinuxMDReader::GetNvmeDevicePath(const std::string& nqn, std::string* path) {
  std::vector<std::string> names;
  if (Error e = root().List("/sys/block", &names)) return e;
  // Digits must be followed directly by "n", which leaves out entries such as "nvme0c0n1".
  static const std::regex namespace_name("nvme[0-9]+n[0-9]+$");
  for (const auto& n : names) {
    if (!std::regex_search(n, namespace_name)) continue;
    std::string subsys;
    if (!root().ReadFile("/sys/block/" + n + "/device/subsysnqn", &subsys) && subsys == nqn) {
      *path = "/dev/" + n;
      return {};
    }
  }
  return Error::Plain("subnqn " + nqn + " not found");
}

// The first array met in which the drive is not online decides the answer. ONLINE therefore means
// online in all of the group's arrays, or simply present when the group has none.
std::string LinuxMDReader::GetPDState(const ::jvapi::MDDriveGroup& dg, const std::string& nqn) {
  std::string path;
  if (GetNvmeDevicePath(nqn, &path)) return "MISSING";
  for (const auto& [id, vd] : dg.vds()) {
    MD md;
    if (GetMDInfoByUUID(vd.md_uuid(), &md)) return "MISSING";
    auto it = md.DeviceState.find(path);
    if (it == md.DeviceState.end()) return "OFFLINE";
    const std::string& w = it->second;
    // The whole word is compared. "rebuild" is the word GetMDInfo puts in from recovery_start, and
    // an empty word means the state file was empty or unreadable.
    std::string state = w.empty()                                ? "MISSING"
                        : w == "spare"                           ? "HOTSPARE"
                        : w == "faulty" || w == "blocked"        ? "FAILED"
                        : w == "in_sync" || w == "writemostly"   ? "ONLINE"
                        : w == "rebuild"                         ? "REBUILD"
                                                                 : "UNKNOWN";
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

// One rebuilding member settles the result, even beside missing ones. Otherwise the members that
// are not online are counted: 2 of 3 gives DEGRADED, 2 of 2 gives OFFLINE, and a group without
// members is OPTIMAL.
std::string LinuxMDReader::GetDGState(const ::jvapi::MDDriveGroup& dg) {
  size_t not_online = 0;
  for (const auto& [id, nqn] : dg.pds()) {
    // The NQN is matched exactly further down, so stray spaces in the stored text would make the
    // drive look missing.
    std::string s = GetPDState(dg, jvutils::TrimSpace(nqn));
    if (s == "REBUILD") return "REBUILD";
    if (s != "ONLINE") ++not_online;
  }
  if (not_online == 0) return "OPTIMAL";
  return not_online < static_cast<size_t>(dg.pds().size()) ? "DEGRADED" : "OFFLINE";
}

Error LinuxMDReader::LoadMDConfig(::jvapi::MDConfig* config) {
  config->Clear();
  std::string bytes;
  bool missing = false;
  // A file that does not exist yet is an empty configuration, not an error; `config` was cleared
  // above.
  if (Error e = root().ReadAll(kMDConfigPath, &bytes, &missing)) return missing ? Error() : e;
  if (!config->ParseFromString(bytes)) return Error::Plain("failed to decode " + std::string(kMDConfigPath));
  return {};
}

Error LinuxMDReader::SaveMDConfig(const ::jvapi::MDConfig& config) {
  std::string bytes;
  // Encoding comes before any change on disk, so a failure here leaves the stored file as it was.
  if (!config.SerializeToString(&bytes)) return Error::Plain("failed to encode the md configuration");
  if (Error e = root().MakeDirs("/etc/jolvo", 0755)) return e;
  return root().WriteAtomic(kMDConfigPath, bytes, 0644);
}

Error LinuxMDReader::DeleteDG(uint32_t dg_id) {
  // Taken before loading and held until return, so the load, edit and save are one step to others
  // who use the lock. Loading first could write back an outdated copy.
  FileLock lock(root(), kMDLockPath);
  if (lock.error()) return jvoutput::GeneralError("Failed to lock MD config: %s", lock.error().message().c_str());
  ::jvapi::MDConfig config;
  if (LoadMDConfig(&config)) return jvoutput::GeneralError("Failed to load MD config");
  auto dg = config.dg_map().find(dg_id);
  if (dg == config.dg_map().end()) return jvoutput::NonExistError("DG%u not found", dg_id);
  // The members must go first: `dg` points into the group map and is no longer valid once the
  // group is erased.
  for (const auto& [pd_id, nqn] : dg->second.pds()) config.mutable_pd_map()->erase(static_cast<uint32_t>(pd_id));
  config.mutable_dg_map()->erase(dg_id);
  return SaveMDConfig(config);
}

// Entries read before a bad line stay in `entries` when the call fails, so use them only on
// success.
Error ReadFstab(std::vector<FstabEntry>* entries) {
  entries->clear();
  std::string text;
  if (Error e = root().ReadAll("/etc/fstab", &text)) return e;
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message matches the line in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    line = jvutils::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    auto syntax = [&](const std::string& why) {
      return Error::Plain("Syntax error at line " + std::to_string(number) + ": " + why);
    };
    // The fifth and sixth fields are optional; they are checked to be whole numbers, with or
    // without a sign, and then dropped.
    if (f.size() < 4) return syntax("too few fields (" + std::to_string(f.size()) + "), at least 4 are expected");
    auto integer = [](const std::string& s) { return std::regex_match(s, std::regex("[+-]?[0-9]+")); };
    if (f.size() > 4 && !integer(f[4])) return syntax(f[4] + " is not a number");
    if (f.size() > 5 && !integer(f[5])) return syntax(f[5] + " it not a number");
    entries->push_back({f[0], f[1], f[2], f[3]});
  }
  return {};
}

// "UUID=abcd" is looked up as "/dev/disk/by-uuid/abcd", and a link there to "../../jvd0n1" gives
// "jvd0n1". Resolve returns a path that includes the root's own prefix, which taking the base name
// removes.
Error GetFSTABDevName(const std::string& field, std::string* name) {
  std::string path = field;
  if (field.rfind("UUID=", 0) == 0) path = "/dev/disk/by-uuid/" + field.substr(5);
  if (!root().Exists(path)) return Error::Plain("stat " + path + ": no such file or directory");
  std::string resolved = root().Resolve(path);
  if (resolved.empty()) return Error::Plain("cannot follow " + path);
  *name = BaseName(resolved);
  return {};
}

// Any doubt returns `name` unchanged: dmsetup failing, another kind of table, too few words or an
// unknown device number.
std::string GetStripecacheBackendDev(const std::string& name) {
  std::string out;
  if (Host().runner->Run("dmsetup", {"table", "/dev/" + name}, &out)) out.clear();
  if (out.find("stripecache") == std::string::npos) return name;
  std::istringstream words(out);
  std::vector<std::string> f;
  for (std::string w; words >> w;) f.push_back(w);
  // In "0 2097152 stripecache 253:1 259:4 4096" the fifth word, "259:4", is the number looked up
  // under /sys/dev/block.
  if (f.size() < 5 || !plain_name(f[4])) return name;
  const std::string link = "/sys/dev/block/" + f[4];
  if (!root().IsLink(link) || !root().Exists(link)) return name;
  return BaseName(root().Resolve(link));
}

std::string EscapeMountPath(const std::string& mount_point) {
  // Simplified first: no repeated, leading or trailing slashes.
  std::vector<std::string> parts;
  std::istringstream in(mount_point);
  for (std::string p; std::getline(in, p, '/');)
    if (!p.empty()) parts.push_back(p);
  if (parts.empty()) return "-";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '-';
    for (size_t j = 0; j < parts[i].size(); ++j) {
      // isalnum needs a value in the range of unsigned char, and the shift below needs a byte that
      // is not negative.
      auto c = static_cast<unsigned char>(parts[i][j]);
      // A dot is escaped only as the very first character: "/.hidden/a.b" gives "\x2ehidden-a.b".
      // A dash inside a name becomes "\x2d", since a bare one stands for a slash.
      bool keep = std::isalnum(c) || c == ':' || c == '_' || (c == '.' && !(i == 0 && j == 0));
      if (keep) {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

// Reverses EscapeMountPath up to its simplification: "/srv//x/" comes back as "/srv/x". A
// backslash that does not start a complete "\x" with two hex digits is copied as it is.
std::string UnescapeMountPath(const std::string& unit) {
  if (unit == "-") return "/";
  std::string out = "/";
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == '-') {
      out += '/';
    } else if (unit[i] == '\\' && i + 3 < unit.size() && unit[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(unit[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(unit[i + 3]))) {
      // Both digits were checked above, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(unit.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += unit[i];
    }
  }
  return out;
}

// `unit` is the name already escaped and without ".mount"; the root's "-" gives the folder
// "-.mount.d".
std::string DropInFolder(const std::string& unit) { return std::string(kSystemdUnitFolder) + "/" + unit + ".mount.d"; }

}  // namespace jolvoctl::mdutil
