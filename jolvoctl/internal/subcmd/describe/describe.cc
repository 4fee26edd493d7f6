// The `describe` verb: drive groups, virtual drives and physical drives in key/value lines.
#include "jolvoctl/internal/subcmd/describe/describe.h"

#include <algorithm>

#include "jolvoctl/internal/jvoutput/state.h"
#include "jolvoctl/internal/jvoutput/table.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/events.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/mdutil/md.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/list/list.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::describe {

using jvutils::ExactSizeText;

namespace {

// IDs up to these belong to the server; larger ones are Linux md drive groups and their drives.
constexpr int32_t kLastServerDgId = 3;
// PD 31 is asked from the server, while PD 32 is looked up in the md configuration.
constexpr int32_t kLastServerPdId = 31;
// Widths in bits the IDs are parsed with: the DG id of `describe dg`, a DG or VD id, and a PD id,
// whose one more bit lets a value wrap into 32 bits as given.
constexpr int kDgIdBits = 4;
constexpr int kIdBits = 32;
constexpr int kPdIdBits = 33;

// Overloads for text and numbers; an int32_t widens to the second one. Labels are padded to 20
// columns but not cut, so a longer label would push its value to the right.
void line(const std::string& label, const std::string& value) { Out() << Sprintf("%-20s%s\n", label.c_str(), value.c_str()); }
void line(const std::string& label, int64_t value) { Out() << Sprintf("%-20s%lld\n", label.c_str(), static_cast<long long>(value)); }

// `text` padded with blanks to `width` characters, not bytes: "°C" is one column.
std::string pad_chars(const std::string& text, size_t width) {
  // printf padding such as %-30s counts bytes, and the degree sign takes two in UTF-8. "35°C" has
  // 5 bytes but 4 characters, so a width of 30 needs 26 blanks. Text that is already wide enough
  // is returned whole.
  const size_t chars = jvoutput::DisplayWidth(text);
  return chars < width ? text + std::string(width - chars, ' ') : text;
}

// Turns the IDs into text for ListText; T must be a type that std::to_string accepts.
template <class T>
std::string list_text(const std::vector<T>& v) {
  std::vector<std::string> items;
  for (auto& x : v) items.push_back(std::to_string(x));
  return jvutils::ListText(items);
}

// An empty progress drops the status as well. State "A", progress "50%" and status "B" give "A
// (50% B)".
std::string state_text(const std::string& state, const std::string& progress, const std::string& status) {
  return progress.empty() ? state : state + " (" + progress + " " + status + ")";
}

// Attributes come out sorted by key because they sit in a std::map. The heading is printed even
// when there are none.
void attrs(const std::map<std::string, std::string>& a) {
  Out() << Sprintf("%-20s\n", "Attributes:");
  for (auto& [k, v] : a) Out() << Sprintf("%-20s%s = %s\n", "", k.c_str(), v.c_str());
}

}  // namespace

// Rescue is tested first, so a group with both flags set shows "(Rescue)" without "(Read-Only)".
std::string ModeStr(const ::jvapi::DriveGroupInfo& dg) {
  std::string s = jvoutput::TransformState(jvoutput::EnumName(dg.mode()));
  if (dg.is_rescue_mode_enabled()) s += " (Rescue)";
  else if (dg.is_readonly_mode_enabled()) s += " (Read-Only)";
  return s;
}

// Returns the entries in the order in which PrintPhysicalDriveResult prints them. Counters that
// arrive as two halves are passed to BigIntToString low half first. A temperature of 35 reads
// "35°C (308 Kelvin)"; a wrapped 4294967295 gives 4294967568 Kelvin, since the sum is made in 64
// bits.
std::vector<KeyValue> ParseSMARTLog(const ::jvapi::NVMeSMARTLog& l) {
  auto u = [](uint32_t v) { return std::to_string(v); };
  auto pct = [](uint32_t v) { return std::to_string(v) + "%"; };
  auto big = jvutils::BigIntToString;
  // Kelvin in 64 bits: a wrapped Celsius value from the drive must not wrap again here.
  std::string temp = std::to_string(l.temperature()) + "°C (" +
                     std::to_string(static_cast<uint64_t>(l.temperature()) + 273) + " Kelvin)";
  return {
      {"Critical Warning", u(l.critical_warning())},
      {"Composite Temperature", temp},
      {"Available Spare", pct(l.available_spare())},
      {"Available Spare Threshold", pct(l.spare_thresh())},
      {"Percentage Used", pct(l.percent_used())},
      {"Endurance Group Critical Warning Summary", u(l.endurance_group_critical_warning_summary())},
      {"Data Units Read", big(l.data_units_read_low(), l.data_units_read_high())},
      {"Data Units Written", big(l.data_units_written_low(), l.data_units_written_high())},
      {"Host Read Commands", big(l.host_reads_low(), l.host_reads_high())},
      {"Host Write Commands", big(l.host_writes_low(), l.host_writes_high())},
      {"Controller Busy Time", big(l.controller_busy_time_low(), l.controller_busy_time_high())},
      {"Power Cycles", big(l.power_cycles_low(), l.power_cycles_high())},
      {"Power On Hours", big(l.power_on_hours_low(), l.power_on_hours_high())},
      {"Unsafe Shutdown", big(l.unsafe_shutdown_low(), l.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", big(l.media_errors_low(), l.media_errors_high())},
      {"Number of Error Information Log Entries",
       big(l.number_of_error_log_entries_low(), l.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", u(l.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", u(l.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", u(l.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", u(l.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", u(l.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", u(l.thermal_temperature_2_total_time())},
  };
}

// Used for server groups and md groups alike. For an md group Progress, Status and Attrs are
// empty, so the state stands without brackets and the attributes heading has no lines below it.
void PrintDriveGroupDescribeResult(Command&, const DriveGroupDescribeResult& r) {
  line("DG ID:", r.DgId);
  line("Mode:", r.Mode);
  line("Capacity:", ExactSizeText(r.Capacity));
  line("Free Space:", ExactSizeText(r.Free));
  line("Used Space:", ExactSizeText(r.Used));
  line("State:", state_text(r.State, r.Progress, r.Status));
  line("PD IDs:", list_text(r.PdIds));
  line("Number of VDs:", r.NumOfVds);
  attrs(r.Attrs);
}

void PrintVirtualDriveDescribeResult(Command&, const VirtualDriveDescribeResult& r) {
  line("DG ID:", r.DgId);
  line("VD ID:", r.VdId);
  line("Model:", r.Model);
  line("NQN:", r.NQN);
  line("DevicePath:", r.DevicePath);
  line("Size:", ExactSizeText(r.Size));
  line("State:", r.State);
  line("Description:", r.Description);
  // Without targets the label gets "[]" on its own line, and the return skips the table and its
  // header.
  if (r.Exported.empty()) {
    line("Exported:", "[]");
    return;
  }
  Out() << Sprintf("%-20s\n", "Exported:");
  // The cells of a row are matched to these headers by position, so a new column must be added in
  // both places.
  jvoutput::Table t{{"Port", "Transport Type", "Address", "Interface", "Address Family", "Service Id"}, {}};
  for (auto& e : r.Exported)
    t.rows.push_back({std::to_string(e.Port), e.TransportType, e.Address, e.Interface, e.AddressFamily, e.ServiceId});
  jvoutput::PrintTable(t, 0, false);
}

// An md drive has slot -1 and an empty serial, NUMA node, attribute list and SMART log. Their
// labels are still printed, which keeps the set of lines the same for both kinds of drive.
void PrintPhysicalDriveResult(Command&, const PhysicalDriveResult& r) {
  line("PD ID:", r.PdId);
  line("DG ID:", r.DgId);
  line("Slot ID:", r.SlotId);
  line("GUID:", r.GUID);
  line("Model:", r.Model);
  line("Serial:", r.Serial);
  // Capacity goes through SizeText here, while the drive group and virtual drive printers use
  // ExactSizeText.
  line("Capacity:", jvutils::SizeText(r.Capacity));
  line("State:", state_text(r.State, r.Progress, r.Status));
  line("Device Path:", r.DevicePath);
  line("Numa Node:", r.NumaNode);
  attrs(r.Attributes);
  Out() << Sprintf("%-20s\n", "SMART Log:");
  // The longest key, "Endurance Group Critical Warning Summary", has exactly 40 characters. A
  // longer one would push its colon out of the column.
  for (auto& kv : r.SMARTLog) Out() << std::string(20, ' ') << pad_chars(kv.Key, 40) << " : " << pad_chars(kv.Value, 30) << "\n";
}

}  // namespace jolvoctl::describe

namespace jolvoctl::subcmd {
// These two are defined in config.cc. A change to their parameters must be made in both places, or
// linking fails.
std::unique_ptr<Command> NewDescribeConfigCmd();
std::unique_ptr<Command> NewDescribeCCCmd();

namespace {

using namespace jolvoctl::describe;
using jvoutput::OutputCommandResult;
using jvoutput::SyntaxError;

// run picks the source by the ID: the server for small ones, the md configuration for the others.
// Both branches fill the same record, so the output step after them does not depend on where the
// data came from.
std::unique_ptr<Command> dg_cmd() {
  auto dg = MakeCommand("drive_group <DG_ID>", {"dg"}, "Describe drive group information",
                        "Describe drive group information");
  dg->example = "  # Describe DG0\n    jolvoctl describe dg 0";
  // Shared by both closures: pre_run parses the ID into it, and run must come afterwards, or it
  // would describe DG 0.
  auto id = std::make_shared<int32_t>(0);
  dg->pre_run = [id](Command& cmd, const Args& args) -> Error {
    if (auto m = jvutils::ExactArgs(args, 1); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    // The error is checked before value is used; a malformed ID ends the command before any
    // request is made.
    auto v = jvutils::ParseInt(args[0], kDgIdBits);
    if (v.error) return Fail(cmd, SyntaxError("Specified DG ID incorrect format: %s", v.error.message().c_str()));
    *id = static_cast<int32_t>(v.value);
    return {};
  };
  dg->run = [id](Command& cmd, const Args&) -> Error {
    DriveGroupDescribeResult r;
    // The comparison is signed, so a negative ID also takes the server branch.
    if (*id <= kLastServerDgId) {
      ::jvapi::DriveGroupDescribeRequest req;
      req.set_dg_id(*id);
      ::jvapi::DriveGroupDescribeReply reply;
      if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().DriveGroupDescribe(ctx, req, &reply);
          }))
        return e;
      auto& g = reply.drive_group();
      auto st = jvoutput::GetDGIState(g);
      // The values follow the declaration order of DriveGroupDescribeResult, so moving a field
      // there breaks this line. Sizes arrive as counts of 4096-byte blocks: 256 blocks become
      // 1048576 bytes. The ID and attribute lists are copied, since reply ends with this block.
      r = {g.dg_id(), ModeStr(g), g.block_num() * 4096, g.free_block_num() * 4096, g.used_block_num() * 4096,
           st.state, st.progress, st.status, {g.pd_ids().begin(), g.pd_ids().end()}, g.vd_num(),
           {g.attrs().begin(), g.attrs().end()}};
    } else {
      ::jvapi::MDConfig md;
      // The failure is kept as a flag instead of being returned, so an unreadable configuration
      // and an absent group give the same "does not exist" message.
      bool read_failed = static_cast<bool>(mdutil::Reader().LoadMDConfig(&md));
      auto it = md.dg_map().find(static_cast<uint32_t>(*id));
      // This check must stay ahead of it->second, which is not valid for the end iterator.
      if (read_failed || it == md.dg_map().end())
        return jvoutput::PrintCommandResult(cmd, Error::Plain(Sprintf("DG%d does not exist", *id)), "DG%d", *id);
      auto& g = it->second;
      r.DgId = *id;
      r.Mode = g.mode();
      // An md group is reported as fully used: Capacity and Used get the same number and Free
      // keeps its default 0.
      r.Capacity = r.Used = g.capacity();
      r.State = mdutil::Reader().GetDGState(g);
      // The map keeps no order: members go by their PD IDs.
      for (auto& [pd, nqn] : g.pds()) r.PdIds.push_back(pd);
      std::sort(r.PdIds.begin(), r.PdIds.end());
      r.NumOfVds = g.vds_size();
    }
    OutputCommandResult<DriveGroupDescribeResult>(cmd, {}, r, PrintDriveGroupDescribeResult);
    return {};
  };
  return dg;
}

std::unique_ptr<Command> vd_cmd() {
  auto vd = MakeCommand("virtual_drive <DG_ID> <VD_ID>", {"vd"}, "Describe virtual drive information",
                        "Describe virtual drive information");
  vd->example = "  # Describe VD1 from DG0\n    jolvoctl describe vd 0 1";
  // make_shared zeroes both numbers. The DG ID comes first and the VD ID second, as on the command
  // line.
  auto ids = std::make_shared<std::pair<int32_t, int32_t>>();
  vd->pre_run = [ids](Command& cmd, const Args& args) -> Error {
    if (auto m = jvutils::ExactArgs(args, 2); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    // The DG ID is parsed first, so when both arguments are malformed the message is about the DG.
    // It may be wider here than in dg_cmd, which parses with kDgIdBits.
    auto dg = jvutils::ParseInt(args[0], kIdBits);
    if (dg.error) return Fail(cmd, SyntaxError("Specified DG ID incorrect format: %s", dg.error.message().c_str()));
    auto v = jvutils::ParseInt(args[1], kIdBits);
    if (v.error) return Fail(cmd, SyntaxError("Specified VD ID incorrect format: %s", v.error.message().c_str()));
    *ids = {static_cast<int32_t>(dg.value), static_cast<int32_t>(v.value)};
    return {};
  };
  vd->run = [ids](Command& cmd, const Args&) -> Error {
    // Copies the pair into two locals, which the request and the lookups below use.
    auto [dg_id, vd_id] = *ids;
    VirtualDriveDescribeResult r;
    if (dg_id <= kLastServerDgId) {
      ::jvapi::VirtualDriveDescribeRequest req;
      req.set_dg_id(dg_id);
      req.set_vd_id(vd_id);
      ::jvapi::VirtualDriveDescribeReply reply;
      if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().VirtualDriveDescribe(ctx, req, &reply);
          }))
        return e;
      auto& v = reply.virtual_drive();
      // The record starts with VdId and then DgId, the reverse of the command line. Both are
      // int32_t, so swapping them would still compile. The last braces leave Exported empty for
      // the loop that follows.
      r = {v.vd_id(), v.dg_id(), v.model(), v.nqn(), v.dev_path(), v.block_num() * 4096,
           jvoutput::TransformState(jvoutput::EnumName(v.state())), v.description(), {}};
      // Address and Interface both come from the target's iface_ip; the order must match
      // VirtualDriveExportedTarget.
      for (auto& t : v.exported_targets())
        r.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(), t.iface_ip().interface(), t.addr_fam(),
                              t.srvc_id()});
    } else {
      ::jvapi::MDConfig md;
      // As in dg_cmd, a failed read is reported as a group that does not exist.
      bool read_failed = static_cast<bool>(mdutil::Reader().LoadMDConfig(&md));
      auto g = md.dg_map().find(static_cast<uint32_t>(dg_id));
      if (read_failed || g == md.dg_map().end())
        return Fail(cmd, jvoutput::NonExistError("DG%d does not exist", dg_id));
      // The search covers the drives of the given group alone, so a VD that belongs to another
      // group is reported as missing.
      auto v = g->second.vds().find(vd_id);
      if (v == g->second.vds().end()) return Fail(cmd, jvoutput::NonExistError("VD%d does not exist", vd_id));
      // The model is a fixed text for md drives. Description and Exported are not set in this
      // branch, so the printer shows an empty description and "[]".
      r.Model = "JOLVO MD";
      r.VdId = v->second.id();
      r.DgId = v->second.dg_id();
      r.Size = v->second.capacity();
      // The md UUID is the key to the next three values: it is appended to the prefix for the NQN,
      // then used to find the device path and the state.
      r.NQN = std::string(::jvapi::kVdNqnPrefix) + v->second.md_uuid();
      r.DevicePath = mdutil::Reader().VDDevicePath(v->second.md_uuid());
      r.State = list::MDVirtualDriveState(v->second.md_uuid());
    }
    OutputCommandResult<VirtualDriveDescribeResult>(cmd, {}, r, PrintVirtualDriveDescribeResult);
    return {};
  };
  return vd;
}

std::unique_ptr<Command> pd_cmd() {
  auto pd = MakeCommand("physical_drive <PD_ID>", {"pd"}, "Describe physical drive", "Describe physical drive");
  pd->example = "  # Describe PD0\n    jolvoctl describe pd 0";
  auto id = std::make_shared<int32_t>(0);
  pd->pre_run = [id](Command& cmd, const Args& args) -> Error {
    if (auto m = jvutils::ExactArgs(args, 1); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    // The value is cut to its low 32 bits and then read as signed. 4294967295 becomes 0xffffffff
    // and so -1, which is not above kLastServerPdId and therefore goes to the server.
    auto v = jvutils::ParseInt(args[0], kPdIdBits);
    if (v.error) return Fail(cmd, SyntaxError("Specified PD ID incorrect format: %s", v.error.message().c_str()));
    *id = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.value) & 0xffffffffu));
    return {};
  };
  pd->run = [id](Command& cmd, const Args&) -> Error {
    PhysicalDriveResult r;
    if (*id <= kLastServerPdId) {
      ::jvapi::PhysicalDriveDescribeRequest req;
      req.set_pd_id(*id);
      ::jvapi::PhysicalDriveDescribeReply reply;
      if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().PhysicalDriveDescribe(ctx, req, &reply);
          }))
        return e;
      auto& p = reply.physical_drive_detail();
      auto st = jvoutput::GetPDIState(p);
      // Fields are set by name here, so their order in PhysicalDriveResult does not matter to this
      // code.
      r.SlotId = p.slot_id();
      r.DgId = p.dg_id();
      r.PdId = p.pd_id();
      r.GUID = p.guid();
      // The trailing padding of model and serial is removed so that it does not reach the output.
      r.Model = jvutils::TrimRight(p.model());
      r.Serial = jvutils::TrimRight(p.serial());
      // Drives count in 512-byte sectors, not in the 4096-byte blocks of groups and virtual
      // drives: 2000 sectors are 1024000 bytes.
      r.Capacity = p.sector_num() * 512;
      r.State = st.state;
      r.Progress = st.progress;
      r.Status = st.status;
      r.DevicePath = p.devpath();
      r.NumaNode = jvutils::NumaNodeStr(p.numa_node());
      // Without this test a reply that has no SMART log would be printed as a log full of zeros,
      // since protobuf returns a default message for an unset field.
      if (p.has_smart_log()) r.SMARTLog = ParseSMARTLog(p.smart_log());
      // locating is a flag turned into a word, while hotspare is passed on as the text from the
      // reply.
      r.Attributes = {{"locating", p.is_locating() ? "true" : "false"}, {"hotspare", p.hotspare()}};
    } else {
      ::jvapi::MDConfig md;
      bool read_failed = static_cast<bool>(mdutil::Reader().LoadMDConfig(&md));
      auto it = md.pd_map().find(static_cast<uint32_t>(*id));
      if (read_failed || it == md.pd_map().end())
        return jvoutput::PrintCommandResult(cmd, Error::Plain(Sprintf("PD%d does not exist", *id)), "PD%d", *id);
      auto& p = it->second;
      // -1 stands for no slot; the default 0 would look like a real slot number.
      r.SlotId = -1;
      r.DgId = p.dg_id();
      r.PdId = *id;
      // The GUID has to be trimmed before the calls below, which look up the state and the device
      // path by r.GUID.
      r.GUID = jvutils::TrimSpace(p.guid());
      r.Model = jvutils::TrimRight(p.model());
      r.Capacity = p.capacity();
      // The drive's group may be absent from the configuration. An empty MDDriveGroup is then
      // passed, so the end iterator is not dereferenced.
      auto g = md.dg_map().find(static_cast<uint32_t>(p.dg_id()));
      r.State = mdutil::Reader().GetPDState(g == md.dg_map().end() ? ::jvapi::MDDriveGroup() : g->second, r.GUID);
      // A false error value means success. The local string makes sure that a failed lookup leaves
      // DevicePath empty, whatever it wrote to path.
      std::string path;
      if (!mdutil::Reader().GetNvmeDevicePath(r.GUID, &path)) r.DevicePath = path;
    }
    OutputCommandResult<PhysicalDriveResult>(cmd, {}, r, PrintPhysicalDriveResult);
    return {};
  };
  return pd;
}

}  // namespace

std::unique_ptr<Command> NewDescribeCmd() {
  auto verb = MakeCommand("describe", {"desc"}, "Show details of a RAID component", "Show details of a RAID component");
  verb->example =
      "  # Show details of DG0 information\n    jolvoctl describe drive_group 0\n\n"
      "  # Show details of PD0 information.\n    jolvoctl describe physical_drive 0\n\n"
      "  # Show details LED config information.\n    jolvoctl describe config led\n\n"
      "  # Show detail information of VD1 from DG0\n    jolvoctl describe virtual_drive 0 1\n\n"
      "  # Show CC configs and status\n    jolvoctl describe consistency_check";
  // The check is set once on the verb, not on the individual subcommands added below.
  verb->persistent_pre_run = jvapi::CommonCheck;
  // add receives the unique_ptr as a temporary, so the verb takes over the new subcommand.
  verb->add(dg_cmd());
  verb->add(vd_cmd());
  verb->add(pd_cmd());
  verb->add(NewDescribeConfigCmd());
  verb->add(NewDescribeCCCmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
