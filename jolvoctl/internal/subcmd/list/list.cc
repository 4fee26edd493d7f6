// The `list` verb: NVMe drives, physical drives, drive groups and virtual drives in tables.
#include "jolvoctl/internal/subcmd/list/list.h"

#include <algorithm>
#include <memory>

#include "jolvoctl/internal/jvoutput/state.h"
#include "jolvoctl/internal/jvoutput/table.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/events.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/mdutil/md.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::list {

using jvoutput::Table;
using jvutils::SizeText;

namespace {

// Status shows only next to a progress value: state "A", progress "40%" and status "B" give "A
// (40% B)", while an empty progress gives just "A".
std::string state_cell(const std::string& state, const std::string& progress, const std::string& status) {
  if (!progress.empty()) return state + " (" + progress + " " + status + ")";
  return state;
}

// Only -1 stands for no ID; another negative number would be printed as it is.
std::string id_or_na(int32_t id) { return id == -1 ? "N/A" : std::to_string(id); }

// Notices for empty lists go to the error stream, which keeps them out of piped output. The text
// brings its own newline.
void empty_line(const char* text) {
  Err() << text;
  Err().flush();
}

}  // namespace

// Cells are matched to headings by position, so a new column has to be added at the same place in
// both lists. The longest NQN, in bytes, is measured along the way and handed to PrintTable.
void PrintListNVMeDriveResult(Command&, const std::vector<NVMeDrive>& drives) {
  if (drives.empty()) return empty_line("No NVMe drives can be listed\n");
  Table t{{"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node", "Address"}, {}};
  int limit = 0;
  for (auto& d : drives) {
    t.rows.push_back({d.DevPath, d.Model, d.NQN, std::to_string(d.Nsid), SizeText(d.Capacity), d.Numa, d.Address});
    limit = std::max(limit, static_cast<int>(d.NQN.size()));
  }
  jvoutput::PrintTable(t, limit, false);
}

// Shows drives from both sources, the server and the MD config, in one table. The measured width
// is that of the NQN/WWID column, here taken from Guid.
void PrintListPhysicalDriveResult(Command&, const std::vector<PhysicalDrive>& drives) {
  if (drives.empty()) return empty_line("No PDs can be listed\n");
  Table t{{"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity", "Slot ID", "Numa Node", "State"}, {}};
  int limit = 0;
  for (auto& d : drives) {
    t.rows.push_back({std::to_string(d.PdId), d.DgId, d.Devpath, d.Guid, d.Model, SizeText(d.Capacity), d.SlotId,
                      d.Numa, state_cell(d.State, d.Progress, d.Status)});
    limit = std::max(limit, static_cast<int>(d.Guid.size()));
  }
  jvoutput::PrintTable(t, limit, false);
}

void PrintListDriveGroupResult(Command&, const std::vector<DriveGroup>& groups) {
  if (groups.empty()) return empty_line("No DGs can be listed\n");
  Table t{{"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"}, {}};
  for (auto& g : groups) {
    // Unlike state_cell, a status without progress is shown too. State "A" with status "B" gives
    // "A (B)"; with progress "40%" as well it gives "A (40% B)".
    std::string state = g.State;
    if (!g.Progress.empty()) state += " (" + g.Progress + " " + g.Status + ")";
    else if (!g.Status.empty()) state += " (" + g.Status + ")";
    t.rows.push_back({std::to_string(g.DgId), g.Mode, std::to_string(g.VdNum), SizeText(g.Capacity), SizeText(g.Free),
                      SizeText(g.Used), state});
  }
  // No long identifier column is measured for this table, so the limit passed is 0.
  jvoutput::PrintTable(t, 0, false);
}

// Rows appear in the order received; the command has already sorted them by drive group.
void PrintListVirtualDriveResult(Command&, const std::vector<VirtualDrive>& drives) {
  if (drives.empty()) return empty_line("No VDs can be listed\n");
  Table t{{"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"}, {}};
  for (auto& d : drives)
    t.rows.push_back({std::to_string(d.VdId), std::to_string(d.DgId), SizeText(d.Size), d.DevPath, d.State,
                      d.Exported ? "Yes" : "No"});
  jvoutput::PrintTable(t, 0, false);
}

// A true result from GetMDInfoByUUID means the lookup failed, and the drive is then reported as
// OFFLINE. Only REBUILD carries a percentage: a SyncStatus of 41.5 gives "REBUILD (41.50%)".
std::string MDVirtualDriveState(const std::string& md_uuid) {
  mdutil::MD md;
  if (mdutil::Reader().GetMDInfoByUUID(md_uuid, &md)) return "OFFLINE";
  if (md.State == "REBUILD") return Sprintf("%s (%2.2f%%)", md.State.c_str(), md.SyncStatus);
  return md.State;
}

}  // namespace jolvoctl::list

namespace jolvoctl::subcmd {
namespace {

using namespace jolvoctl::list;
using jvoutput::OutputCommandResult;
using jvoutput::SyntaxError;

// Serves directly as the pre-run step of nvme_drive and as the first check in those of the other
// three commands here.
Error no_args(Command& cmd, const Args& args) {
  if (!args.empty()) return Fail(cmd, SyntaxError("Requires no argument"));
  return {};
}

// Lists only drives not yet bound, and takes them from the server alone; the MD config plays no
// part.
std::unique_ptr<Command> nvme_cmd() {
  auto nd = MakeCommand("nvme_drive", {"nd"}, "List NVMe drives", "List NVMe drives");
  nd->example = "  # List all NVMe drives that can be created as PD.\n    jolvoctl list nvme_drive";
  nd->add_flag(Int32Flag("numa-node", "n", -1, "Filter by numa node"));
  nd->max_args = 0;
  nd->pre_run = no_args;
  nd->run = [](Command& cmd, const Args&) -> Error {
    ::jvapi::NVMeDriveListReply reply;
    if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Public().NVMeDriveList(ctx, {}, &reply);
        }))
      return e;
    // The flag's default of -1 turns the filter off, as does any negative number; 0 is a real node
    // and does filter.
    int32_t numa = cmd.GetInt32("numa-node");
    std::vector<NVMeDrive> out;
    for (auto& d : reply.nvme_drives()) {
      if (d.binded()) continue;
      if (numa >= 0 && d.numa_node() != numa) continue;
      // The record is filled by position, so this order must follow the field order of NVMeDrive.
      // Trailing padding is trimmed from the model, serial and NQN texts.
      out.push_back({d.dev_path(), jvutils::TrimRight(d.model()), jvutils::TrimRight(d.serial()),
                     jvutils::TrimRight(d.nqn()), d.nsid(), d.capacity(), jvutils::NumaNodeStr(d.numa_node()),
                     d.address()});
    }
    // Paths compare as plain text, so "/dev/nvme10n1" comes before "/dev/nvme2n1".
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.DevPath < b.DevPath; });
    OutputCommandResult<std::vector<NVMeDrive>>(cmd, {}, out, PrintListNVMeDriveResult);
    return {};
  };
  return nd;
}

// Merges two sources into one list. The server is asked when the group ID is below 4, and the MD
// config is read unless --free or --locating is given; a default run uses both.
std::unique_ptr<Command> pd_cmd() {
  auto pd = MakeCommand("physical_drive", {"pd"}, "List physical drives", "List physical drives");
  pd->example =
      "  # List all PDs on jolvo\n    jolvoctl list physical_drive\n\n"
      "  # List PDs not belong to any DG\n    jolvoctl list physical_drive --free\n\n"
      "  # List PDs in DG0\n    jolvoctl list physical_drive --dg-id=0\n\n"
      "  # List locating PDs\n    jolvoctl list physical_drive --locating";
  pd->add_flag(Int32Flag("dg-id", "d", -1, "Filter result by drive group ID"));
  pd->add_flag(Int32Flag("numa-node", "n", -1, "Filter by numa node"));
  pd->add_flag(BoolFlag("free", "f", "List unused PDs"));
  pd->add_flag(BoolFlag("locating", "l", "List locating PDs"));
  pd->max_args = 0;
  pd->pre_run = [](Command& cmd, const Args& args) -> Error {
    if (Error e = no_args(cmd, args)) return e;
    // -1 is the flag's default, so giving --dg-id=-1 counts as naming no group and does not clash
    // with --free.
    if (cmd.GetBool("free") && cmd.GetInt32("dg-id") != -1)
      return Fail(cmd, SyntaxError("Cannot specify DG when listing free PDs"));
    return {};
  };
  pd->run = [](Command& cmd, const Args&) -> Error {
    int32_t dg_id = cmd.GetInt32("dg-id");
    int32_t numa = cmd.GetInt32("numa-node");
    bool free = cmd.GetBool("free"), locating = cmd.GetBool("locating");
    // Both --dg-id and --free narrow the request to the server; the remaining filters are applied
    // here to its reply.
    bool all = dg_id == -1 && !free;
    std::vector<PhysicalDrive> out;
    // IDs above 3 belong to MD groups, so the server is not asked about them. The default of -1 is
    // below 4 and does reach it.
    if (dg_id < 4) {
      ::jvapi::PhysicalDriveListRequest req;
      req.set_dg_id(dg_id);
      req.set_all(all);
      req.set_free(free);
      ::jvapi::PhysicalDriveListReply reply;
      if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().PhysicalDriveList(ctx, req, &reply);
          }))
        return e;
      for (auto& d : reply.physical_drives()) {
        // The request carries neither the locating nor the NUMA filter, so both are applied to
        // each drive that comes back.
        if (locating && !d.is_locating()) continue;
        if (numa >= 0 && d.numa_node() != numa) continue;
        auto st = jvoutput::GetPDAState(d);
        // Positional again, following the fields of PhysicalDrive. Capacity is the sector count
        // times 512: 1000 sectors become 512000 bytes. A group or slot ID of -1 turns into "N/A".
        out.push_back({static_cast<uint32_t>(d.pd_id()), id_or_na(d.dg_id()), d.devpath(), jvutils::TrimRight(d.guid()),
                       jvutils::TrimRight(d.model()), jvutils::TrimRight(d.serial()), d.sector_num() * 512,
                       id_or_na(d.slot_id()), st.state, st.progress, st.status, jvutils::NumaNodeStr(d.numa_node())});
      }
    }
    // MD drives are left out for --free and --locating; those lists come from the server alone.
    if (!free && !locating) {
      ::jvapi::MDConfig md;
      // A true result means failure. It ends the command even if the server has already answered,
      // so no partial list is printed.
      if (mdutil::Reader().LoadMDConfig(&md)) return Fail(cmd, jvoutput::GeneralError("Failed to load MD config"));
      // An unknown MD group is an error rather than an empty list. IDs up to 3 are not checked
      // here, as they were passed to the server.
      if (dg_id > 3 && !md.dg_map().count(static_cast<uint32_t>(dg_id)))
        return Fail(cmd, jvoutput::NonExistError("DG%d not found", dg_id));
      for (auto& [id, p] : md.pd_map()) {
        if (dg_id != -1 && p.dg_id() != dg_id) continue;
        PhysicalDrive r;
        r.PdId = static_cast<uint32_t>(p.id());
        r.DgId = id_or_na(p.dg_id());
        r.Guid = jvutils::TrimSpace(p.guid());
        std::string path;
        // Devpath is set only when the lookup succeeds; a drive without a known path is still
        // listed.
        if (!mdutil::Reader().GetNvmeDevicePath(r.Guid, &path)) r.Devpath = path;
        r.Model = jvutils::TrimRight(p.model());
        r.Capacity = p.capacity();
        r.SlotId = p.slot_id();
        // A drive in no group has ID -1, which becomes 4294967295 as a map key. When the group is
        // not found, an empty one is passed to GetPDState in its place.
        auto dg = md.dg_map().find(static_cast<uint32_t>(p.dg_id()));
        r.State = mdutil::Reader().GetPDState(dg == md.dg_map().end() ? ::jvapi::MDDriveGroup() : dg->second, r.Guid);
        out.push_back(r);
      }
    }
    // Map iteration gives no order to rely on, so the rows are sorted by PD ID. On equal IDs the
    // server's drive stays ahead, because it was added first and the sort is stable.
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.PdId < b.PdId; });
    OutputCommandResult<std::vector<PhysicalDrive>>(cmd, {}, out, PrintListPhysicalDriveResult);
    return {};
  };
  return pd;
}

// Group IDs sorted by who answers for them: up to 3 in server, above 3 in md.
struct IdSplit {
  std::vector<int32_t> server, md;
};

// IDs 2, 3 and 4 give server {2, 3} and md {4}. The function appends to *out without clearing it,
// so callers reset it first. An ID text that cannot be parsed leaves *out unchanged.
Error split_ids(Command& cmd, const std::vector<std::string>& texts, const char* what, IdSplit* out) {
  auto ids = jvutils::ParseRangedStr2Int32(texts);
  if (ids.error)
    return Fail(cmd, SyntaxError("Specified %s ID in incorrect format: %s", what, ids.error.message().c_str()));
  for (int32_t id : ids.value) (id > 3 ? out->md : out->server).push_back(id);
  return {};
}

// The pre-run step splits the requested IDs and the run step reads them through the shared
// pointer, so the two must run in that order.
std::unique_ptr<Command> dg_cmd() {
  auto dg = MakeCommand("drive_group", {"dg"}, "List drive groups", "List drive groups");
  dg->example = "  # List all DGs on jolvo\n    jolvoctl list drive_group\n\n  # List DG0\n    jolvoctl list drive_group --dg-id=0";
  dg->add_flag(StringsFlag("dg-id", "d", "Filter result by drive group ID"));
  auto ids = std::make_shared<IdSplit>();
  dg->max_args = 0;
  dg->pre_run = [ids](Command& cmd, const Args& args) -> Error {
    *ids = {};
    if (Error e = no_args(cmd, args)) return e;
    // Without the flag both lists stay empty, and the run step then takes every group instead of
    // none.
    if (cmd.Changed("dg-id")) return split_ids(cmd, cmd.GetStrings("dg-id"), "DG", ids.get());
    return {};
  };
  dg->run = [ids](Command& cmd, const Args&) -> Error {
    bool all = !cmd.Changed("dg-id");
    std::vector<DriveGroup> out;
    // If only MD groups are named, the server call is skipped, so such a query does not depend on
    // the call succeeding.
    if (all || !ids->server.empty()) {
      ::jvapi::DriveGroupListRequest req;
      for (int32_t id : ids->server) req.add_dg_ids(id);
      req.set_all(all);
      ::jvapi::DriveGroupListReply reply;
      if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().DriveGroupList(ctx, req, &reply);
          }))
        return e;
      for (auto& g : reply.drive_groups()) {
        auto st = jvoutput::GetDGAState(g);
        // Sizes arrive as block counts and are turned into bytes by the factor 4096: 1000 blocks
        // become 4096000 bytes. The order must follow the fields of DriveGroup.
        out.push_back({g.dg_id(), jvoutput::TransformState(jvoutput::EnumName(g.mode())), g.vd_num(),
                       g.block_num() * 4096, g.free_block_num() * 4096, g.used_block_num() * 4096, st.state,
                       st.progress, st.status});
      }
    }
    ::jvapi::MDConfig md;
    // A failed load is not an error here, unlike in physical_drive: the list then holds just what
    // the server returned.
    if (!mdutil::Reader().LoadMDConfig(&md)) {
      for (auto& [id, g] : md.dg_map()) {
        if (!all && std::find(ids->md.begin(), ids->md.end(), static_cast<int32_t>(id)) == ids->md.end()) continue;
        // MD groups are shown as fully used: free is 0 and used equals the capacity. Progress and
        // status stay empty, so the table shows the bare state.
        out.push_back({g.id(), g.mode(), static_cast<int32_t>(g.vds_size()), g.capacity(), 0, g.capacity(),
                       mdutil::Reader().GetDGState(g), "", ""});
      }
    }
    // Puts server and MD groups into one sequence by ID.
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.DgId < b.DgId; });
    OutputCommandResult<std::vector<DriveGroup>>(cmd, {}, out, PrintListDriveGroupResult);
    return {};
  };
  return dg;
}

// Drive IDs are not split like group IDs, since the same numbers may occur in groups of either
// source.
struct VdIds {
  IdSplit dgs;
  std::vector<int32_t> vds;
};

// The two flags combine: a drive is listed when its group and its own ID both match, and an absent
// flag matches everything.
std::unique_ptr<Command> vd_cmd() {
  auto vd = MakeCommand("virtual_drive", {"vd"}, "List virtual drives", "List virtual drives");
  vd->example =
      "  # List all VDs\n    jolvoctl list virtual_drive\n\n"
      "  # List all VDs of DG0\n    jolvoctl list virtual_drive --dg-id=0\n\n"
      "  # List VD0, 1, 2 and 5 of DG0\n    jolvoctl list virtual_drive --dg-id=0 --vd-id=0-2,5";
  vd->add_flag(StringsFlag("dg-id", "d", "List VDs of certain DG IDs"));
  vd->add_flag(StringsFlag("vd-id", "v", "List certain VD IDs"));
  auto ids = std::make_shared<VdIds>();
  vd->max_args = 0;
  vd->pre_run = [ids](Command& cmd, const Args& args) -> Error {
    *ids = {};
    if (Error e = no_args(cmd, args)) return e;
    // The group IDs are parsed first, so if both flags are malformed the DG error is the one
    // reported.
    if (cmd.Changed("dg-id"))
      if (Error e = split_ids(cmd, cmd.GetStrings("dg-id"), "DG", &ids->dgs)) return e;
    if (cmd.Changed("vd-id")) {
      auto v = jvutils::ParseRangedStr2Int32(cmd.GetStrings("vd-id"));
      if (v.error) return Fail(cmd, SyntaxError("Specified VD ID in incorrect format: %s", v.error.message().c_str()));
      ids->vds = v.value;
    }
    return {};
  };
  vd->run = [ids](Command& cmd, const Args&) -> Error {
    bool all_dgs = !cmd.Changed("dg-id"), all_vds = !cmd.Changed("vd-id");
    // True only when neither flag is given. With --vd-id alone the server is still asked, but with
    // the drive IDs and without the all mark.
    bool all = all_dgs && all_vds;
    std::vector<VirtualDrive> out;
    if (all_dgs || !ids->dgs.server.empty()) {
      ::jvapi::VirtualDriveListRequest req;
      for (int32_t id : ids->dgs.server) req.add_dg_ids(id);
      // The server receives the drive IDs and filters by them; MD drives are filtered by the same
      // list further down.
      for (int32_t id : ids->vds) req.add_vd_ids(id);
      req.set_all(all);
      ::jvapi::VirtualDriveListReply reply;
      if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().VirtualDriveList(ctx, req, &reply);
          }))
        return e;
      for (auto& v : reply.virtual_drives())
        out.push_back({v.vd_id(), v.dg_id(), v.block_num() * 4096, v.dev_path(),
                       jvoutput::TransformState(jvoutput::EnumName(v.state())), v.exported()});
    }
    ::jvapi::MDConfig md;
    // The config is read only if an MD group can match. When the load fails, the loop is skipped
    // and the server's drives are printed alone.
    if ((all_dgs || !ids->dgs.md.empty()) && !mdutil::Reader().LoadMDConfig(&md)) {
      auto has = [](const std::vector<int32_t>& v, int32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); };
      for (auto& [dg_id, g] : md.dg_map()) {
        if (!all_dgs && !has(ids->dgs.md, static_cast<int32_t>(dg_id))) continue;
        for (auto& [vd_id, v] : g.vds()) {
          // The ID stored in the drive is compared, not the map key.
          if (!all_vds && !has(ids->vds, v.id())) continue;
          // Path and state are both looked up by the MD UUID. The final false makes the Exported
          // column read "No" for MD drives.
          out.push_back({v.id(), v.dg_id(), v.capacity(), mdutil::Reader().VDDevicePath(v.md_uuid()),
                         MDVirtualDriveState(v.md_uuid()), false});
        }
      }
    }
    // Sorts by group only; within a group the drives keep the order in which they were added.
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.DgId < b.DgId; });
    OutputCommandResult<std::vector<VirtualDrive>>(cmd, {}, out, PrintListVirtualDriveResult);
    return {};
  };
  return vd;
}

}  // namespace

// Ownership of each subcommand passes to the verb, and the verb's to the caller.
std::unique_ptr<Command> NewListCmd() {
  auto verb = MakeCommand("list", {"l", "ls"}, "List RAID component", "List RAID components.");
  verb->example =
      "  # List all NVMe drives that can be created as PD.\n    jolvoctl list nvme_drive\n\n"
      "  # List all physical drives.\n    jolvoctl list physical_drive\n\n"
      "  # List all drive groups.\n    jolvoctl list drive_group\n\n"
      "  # List all virtual drives.\n    jolvoctl list virtual_drive\n\n"
      "  # List all event.\n    jolvoctl list event";
  // Set once on the verb instead of on each subcommand, whose own pre_run steps hold their
  // argument checks.
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(nvme_cmd());
  verb->add(pd_cmd());
  verb->add(dg_cmd());
  verb->add(vd_cmd());
  // The event command is built in the list namespace, separately from the four drive commands
  // above, and shares none of their helpers for splitting IDs.
  verb->add(list::NewListEventCmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
