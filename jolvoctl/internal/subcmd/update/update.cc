// The `update` verb and its object `mount_dependency`: every mounted file system on one of the
// product's virtual drives is bound to the product's service in systemd.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/mdutil/linux_md.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/record.h"

namespace jolvoctl::subcmd {
namespace {

// Both lists hold mount points that were handled, including those whose change failed; success is
// told by MountDependencyState::failed.
struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
};
JOLVO_JSON_RECORD(UpdateMountDependencyResult, DependedMountPoints, RemovedDependencies)

// What the run found and did; the failures name the mount points whose drop-in could not be
// written or removed.
struct MountDependencyState {
  UpdateMountDependencyResult result;
  // Keyed by mount point for both lists, so a path counts once however often it is listed.
  std::map<std::string, Error> failed;
};
// Writes the two lists alone, so the failures do not appear in the JSON form of the state.
void to_json(nlohmann::ordered_json& j, const MountDependencyState& s) { j = s.result; }

// Collects the mount points to bind from fstab; nothing is written until RunMountDependency.
Error PreRunMountDependency(Command& cmd, const Args& args, MountDependencyState* state) {
  if (!args.empty()) return Fail(cmd, jvoutput::SyntaxError("Requires no argument"));
  std::vector<mdutil::FstabEntry> entries;
  if (Error e = mdutil::ReadFstab(&entries)) return Fail(cmd, e);
  // The state outlives a single run, so results of an earlier one are dropped before collecting.
  state->result = {};
  state->failed.clear();
  for (const auto& entry : entries) {
    // Only real mount points have a mount unit (not "none" or "swap").
    if (entry.mount_point.empty() || entry.mount_point[0] != '/') continue;
    std::string name;
    // An entry whose device name cannot be resolved is passed over and does not fail the command.
    if (mdutil::GetFSTABDevName(entry.device, &name)) continue;
    // A `dm` device is replaced by its backend first, so a file system on top of a `jvd` drive
    // through such a device is included too.
    if (name.rfind("dm", 0) == 0) name = mdutil::GetStripecacheBackendDev(name);
    if (name.rfind("jvd", 0) == 0) state->result.DependedMountPoints.push_back(entry.mount_point);
  }
  return {};
}

// Looks up each path in the failures; one that is absent gets an empty Error and is reported as a
// success.
void PrintUpdateMountDependency(Command& cmd, const MountDependencyState& state) {
  auto failure = [&](const std::string& mp) {
    auto it = state.failed.find(mp);
    return it == state.failed.end() ? Error() : it->second;
  };
  for (const auto& mp : state.result.DependedMountPoints)
    jvoutput::PrintCommandResult(cmd, failure(mp), "Added mount point: %s", mp.c_str());
  for (const auto& mp : state.result.RemovedDependencies)
    jvoutput::PrintCommandResult(cmd, failure(mp), "Removed mount point: %s", mp.c_str());
}

// Removes stale drop-ins, writes the wanted ones, then has systemd reload. A failure on one mount
// point is recorded and the rest still go ahead.
Error RunMountDependency(Command& cmd, MountDependencyState* state) {
  const mdutil::FsRoot& root = mdutil::Host().root;
  const std::string content = mdutil::kDropInContent;
  // Kept in escaped form, so it can be compared directly with the unit names taken from folder
  // names.
  std::set<std::string> wanted;
  for (const auto& mp : state->result.DependedMountPoints) wanted.insert(mdutil::EscapeMountPath(mp));

  std::vector<std::string> names;
  // If the folder cannot be listed, the cleanup is skipped and the wanted drop-ins are still
  // written.
  if (!root.List(mdutil::kSystemdUnitFolder, &names)) {
    const std::string suffix = ".mount.d";
    for (const auto& folder_name : names) {
      // The size test refuses a folder named just `.mount.d`, which would leave an empty unit
      // name. `mnt-data.mount.d` gives the unit `mnt-data`, the escaped form of /mnt/data.
      if (folder_name.size() <= suffix.size() || !folder_name.ends_with(suffix)) continue;
      std::string unit = folder_name.substr(0, folder_name.size() - suffix.size());
      std::string folder = mdutil::DropInFolder(unit), file = folder + "/override.conf", text;
      // Only our own drop-ins: a hand-edited one is left alone.
      if (root.ReadAll(file, &text) || text != content || wanted.count(unit)) continue;
      std::string mp = mdutil::UnescapeMountPath(unit);
      // Listed before the removal is tried, so that the printer visits this path and can show its
      // error.
      state->result.RemovedDependencies.push_back(mp);
      // The file goes first; if that fails, the folder is not touched.
      Error e = root.Remove(file);
      if (!e) e = root.Remove(folder);
      if (e) state->failed[mp] = e;
    }
  }
  // Drop-ins that already exist are written again, so a wanted one whose content was edited
  // returns to the standard text.
  for (const auto& mp : state->result.DependedMountPoints) {
    std::string folder = mdutil::DropInFolder(mdutil::EscapeMountPath(mp));
    Error e = root.MakeDirs(folder, 0755);
    if (!e) e = root.WriteAtomic(folder + "/override.conf", content, 0644);
    if (e) state->failed[mp] = e;
  }
  std::string out;
  // Runs even after failures, so the changes that did succeed take effect.
  Error outcome = mdutil::Host().runner->Run("systemctl", {"daemon-reload"}, &out);
  // A failed reload takes precedence; otherwise any failed mount point turns the outcome into a
  // partial error with their count.
  if (!outcome && !state->failed.empty())
    outcome = jvoutput::CommandPartialError("Failed to update %zu mount dependencies", state->failed.size());
  jvoutput::OutputCommandResult<MountDependencyState>(
      cmd, outcome, *state, [](Command& c, const MountDependencyState& s) { PrintUpdateMountDependency(c, s); });
  return outcome;
}

}  // namespace

std::unique_ptr<Command> NewUpdateCmd() {
  auto verb = MakeCommand("update", {"u", "up"}, "Update system config", "Update system config");
  verb->example = "  # Update the systemd mount point dependencies\n    jolvoctl update mount_dependency";
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto md = MakeCommand("mount_dependency", {}, "Update mount dependency systemd config files",
                        "Update mount dependency systemd config files");
  md->valid_args_function = [](Command&, const Args&, const std::string&) {
    return CompletionAnswer{{""}, CompletionAnswer::NoSpace};
  };
  // Links the two callbacks: pre_run fills the state and run acts on it, so run depends on pre_run
  // having succeeded.
  auto state = std::make_shared<MountDependencyState>();
  md->max_args = 0;
  md->pre_run = [state](Command& c, const Args& args) { return PreRunMountDependency(c, args, state.get()); };
  md->run = [state](Command& c, const Args&) { return RunMountDependency(c, state.get()); };
  verb->add(std::move(md));
  return verb;
}

}  // namespace jolvoctl::subcmd
