// The `icreate` verb: physical drives, drive groups and virtual drives chosen through prompts.
#include "jolvoctl/internal/jvoutput/state.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/events.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/jvutils/prompt.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::subcmd {
namespace {

using jvoutput::PrintCommandResult;
using jvutils::GetPrompter;

// The text of a failed call as gRPC writes it.
std::string rpc_error_text(const grpc::Status& s) {
  // The array is indexed by the numeric status code, so its order has to follow gRPC's codes 0 to
  // 16. Code 14 with the message "down" gives "rpc error: code = Unavailable desc = down".
  static const char* const names[] = {"OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
                                      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                                      "Aborted", "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss",
                                      "Unauthenticated"};
  int code = static_cast<int>(s.error_code());
  // The range test comes before the lookup, so a number outside the table cannot read past its
  // end; 17 becomes "Code(17)".
  std::string name = code >= 0 && code <= 16 ? names[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + s.error_message();
}

// Also what Ctrl+C at any prompt gives: the prompt has already echoed "^C".
Error canceled(Command& cmd) { return jvoutput::PrintOperationCanceled(cmd, "operation canceled"); }

// The client is fetched before the first prompt, so a stopped service ends the command before the
// user has answered anything. After that the steps are list, filter, choose, confirm and create,
// and an early return at one of them leaves the create call unsent.
std::unique_ptr<Command> pd_cmd() {
  auto pd = MakeCommand("physical_drive", {"pd"}, "Create physical drives with interactive mode",
                        "Create physical drives with interactive mode");
  pd->add_flag(BoolFlag("dblfwd", "f", "Door Bell Forwarding"));
  // The default -1 switches the filter off, so it cannot be used to ask for drives that themselves
  // report node -1.
  pd->add_flag(Int32Flag("numa-node", "n", -1, "Filter available NVMe drives by NUMA node"));
  pd->max_args = 0;
  pd->run = [](Command& cmd, const Args&) -> Error {
    Error e;
    jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
    if (!client) return e;
    // SelectNVMeDrives
    ::jvapi::NVMeDriveListReply list;
    if (Error s = jvoutput::FromStatus(client->Public().NVMeDriveList(jvapi::NewContext().get(), {}, &list)))
      return PrintCommandResult(cmd, s);
    int32_t numa = cmd.GetInt32("numa-node");
    // The two vectors grow together, which makes a menu position valid as an index into nqns.
    // Positions in the server's list will not do, because the loop skips drives.
    std::vector<std::string> entries, nqns;
    for (auto& d : list.nvme_drives()) {
      // Bound drives are left out whatever the filter says. With --numa-node 1 and free drives on
      // nodes 0, 1 and 0, one entry remains.
      if (d.binded() || (numa != -1 && d.numa_node() != numa)) continue;
      entries.push_back(Sprintf("NUMA:%s, Device Path:%s, NQN/WWID:%s, Model:%s, Capacity:%s",
                                jvutils::NumaNodeStr(d.numa_node()).c_str(), d.dev_path().c_str(), d.nqn().c_str(),
                                jvutils::TrimRight(d.model()).c_str(), jvutils::BinarySizeText(d.capacity()).c_str()));
      nqns.push_back(d.nqn());
    }
    // An empty menu is caught here, before the prompter is called, and ends with the canceled code
    // and its own message.
    if (entries.empty()) return PrintCommandResult(cmd, Error::Status(jvoutput::kCodeCanceled, "No available NVMe drives"));
    auto chosen = GetPrompter().MultiSelect("Choose one or more NVMe devices:", entries);
    // An interrupt arrives as an error too, so it has to be tested before the general case;
    // otherwise the prompter's interrupt text would be printed as the reason for the failure.
    if (jvutils::IsInterrupt(chosen.error)) return canceled(cmd);
    if (chosen.error) return PrintCommandResult(cmd, chosen.error);
    // Pressing Enter with nothing marked counts as backing out, so no confirmation is asked.
    if (chosen.value.empty()) return canceled(cmd);
    auto yes = GetPrompter().Confirm("Create new physical drive now?");
    if (jvutils::IsInterrupt(yes.error)) return canceled(cmd);
    if (yes.error) return PrintCommandResult(cmd, yes.error);
    if (!yes.value) return canceled(cmd);
    ::jvapi::PhysicalDriveCreateRequest req;
    // Drives are named to the server by NQN. Choosing positions 0 and 2 of the filtered menu sends
    // nqns[0] and nqns[2].
    for (int i : chosen.value) req.add_nvme_devs(nqns[static_cast<size_t>(i)]);
    req.set_door_bell_forward(cmd.GetBool("dblfwd"));
    ::jvapi::PhysicalDriveCreateReply reply;
    if (Error s = jvoutput::FromStatus(client->Public().PhysicalDriveCreate(jvapi::NewContext().get(), req, &reply)))
      return PrintCommandResult(cmd, s);
    // The call can succeed as a whole while single drives fail, since each item in the reply
    // carries its own code. The loop goes on past a failure so that every drive gets its line, and
    // the flag then turns the outcome into a partial error.
    bool failed = false;
    for (auto& p : reply.pds()) {
      if (p.code() != 0) {
        failed = true;
        PrintCommandResult(cmd, Error::Status(static_cast<uint32_t>(p.code()), p.error_message()), "%s", p.guid().c_str());
      } else {
        PrintCommandResult(cmd, {}, "PD%d (%s)", p.pd_id(), p.guid().c_str());
      }
    }
    if (failed) return PrintCommandResult(cmd, jvoutput::CommandPartialError("Failed to create some PDs"));
    return {};
  };
  return pd;
}

// The RAID mode is asked before the drives are listed, so cancelling at the first menu costs no
// list request. The created group's ID comes from the reply.
std::unique_ptr<Command> dg_cmd() {
  auto dg = MakeCommand("drive_group", {"dg"}, "Create a drive group with interactive mode",
                        "Create a drive group with interactive mode");
  dg->max_args = 0;
  dg->run = [](Command& cmd, const Args&) -> Error {
    Error e;
    jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
    if (!client) return e;
    auto mode = GetPrompter().Select("Drive group RAID mode:", jvoutput::DgModeWordList());
    if (jvutils::IsInterrupt(mode.error)) return canceled(cmd);
    if (mode.error) {
      Err() << mode.error.message() << "\n";
      return PrintCommandResult(cmd, mode.error);
    }
    ::jvapi::PhysicalDriveListRequest lreq;
    // An unset number reads as 0 in protobuf, so the -1 has to be sent explicitly.
    lreq.set_dg_id(-1);
    lreq.set_free(true);
    ::jvapi::PhysicalDriveListReply list;
    if (Error s = jvoutput::FromStatus(client->Public().PhysicalDriveList(jvapi::NewContext().get(), lreq, &list))) {
      Err() << "List physical drive failed: " << s.message() << "\n";
      return PrintCommandResult(cmd, s);
    }
    // No drive is skipped here, so a menu position is also an index into list.physical_drives,
    // which the request relies on below. Sizes count 512 bytes a sector: 2 sectors are 1024 bytes,
    // shown as "1.0 kB".
    std::vector<std::string> entries;
    for (auto& p : list.physical_drives())
      entries.push_back(Sprintf("PD ID:%d, NQN/WWID:%s, Model:%s, Capacity:%s", p.pd_id(), p.guid().c_str(),
                                jvutils::TrimRight(p.model()).c_str(), jvutils::SizeText(p.sector_num() * 512).c_str()));
    auto chosen = GetPrompter().MultiSelect("Choose one or more physical drives:", entries);
    if (jvutils::IsInterrupt(chosen.error)) return canceled(cmd);
    if (chosen.error) {
      Out() << chosen.error.message() << "\n";
      // Flushed before the result is printed, so that the two messages keep their order when both
      // streams lead to the same terminal.
      Out().flush();
      return PrintCommandResult(cmd, chosen.error);
    }
    auto yes = GetPrompter().Confirm("Create new drive group now?");
    // A prompter failure other than Ctrl+C has its text printed here, and the command still ends
    // as canceled below.
    if (yes.error && !jvutils::IsInterrupt(yes.error)) {
      Out() << yes.error.message() << "\n";
      Out().flush();
    }
    if (yes.error || !yes.value) return canceled(cmd);
    ::jvapi::DriveGroupCreateRequest req;
    for (int i : chosen.value) req.add_pd_ids(static_cast<uint32_t>(list.physical_drives(i).pd_id()));
    // The answer is a position in the menu and not an enum number, so DgModeWordList and
    // DgModeWords must keep the same order.
    req.set_mode(jvoutput::DgModeWords()[static_cast<size_t>(mode.value)].mode);
    ::jvapi::DriveGroupCreateReply reply;
    if (Error s = jvoutput::FromStatus(client->Public().DriveGroupCreate(jvapi::NewContext().get(), req, &reply)))
      return PrintCommandResult(cmd, s);
    return PrintCommandResult(cmd, {}, "DG%d", reply.dg_id());
  };
  return dg;
}

// The default size depends on the chosen group, so the group is asked first and the size second.
// Failures up to that choice are reported as syntax errors, later ones as command results that
// name the group.
std::unique_ptr<Command> vd_cmd() {
  auto vd = MakeCommand("virtual_drive", {"vd"}, "Create a virtual drive with interactive mode",
                        "Create a virtual drive with interactive mode");
  vd->max_args = 0;
  vd->run = [](Command& cmd, const Args&) -> Error {
    Error e;
    jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
    if (!client) return e;
    ::jvapi::DriveGroupListRequest lreq;
    lreq.set_all(true);
    ::jvapi::DriveGroupListReply list;
    // The raw status is kept, without FromStatus, because rpc_error_text needs its code and
    // message.
    grpc::Status st = client->Public().DriveGroupList(jvapi::NewContext().get(), lreq, &list);
    if (!st.ok()) {
      std::string text = rpc_error_text(st);
      Err() << "List drive group failed: " << text << "\n";
      return jvoutput::PrintSyntaxError(cmd, "%s", text.c_str());
    }
    // One entry per group and none skipped, so the chosen position indexes list.drive_groups
    // directly. Block counts are turned into bytes at 4096 a block.
    std::vector<std::string> entries;
    for (auto& g : list.drive_groups())
      entries.push_back(Sprintf("DG ID: %d, Mode: %s, VD Num: %d, Capacity: %s, Free: %s, Used: %s", g.dg_id(),
                                jvoutput::EnumName(g.mode()).c_str(), g.vd_num(),
                                jvutils::SizeText(g.block_num() * 4096).c_str(),
                                jvutils::SizeText(g.free_block_num() * 4096).c_str(),
                                jvutils::SizeText(g.used_block_num() * 4096).c_str()));
    auto chosen = GetPrompter().Select("Select drive group:", entries);
    if (jvutils::IsInterrupt(chosen.error)) return canceled(cmd);
    if (chosen.error) {
      Err() << chosen.error.message() << "\n";
      // The message goes in as an argument and not as the format, so a percent sign in it is
      // printed as it is.
      return jvoutput::PrintSyntaxError(cmd, "%s", chosen.error.message().c_str());
    }
    // Echoes the chosen entry and its position in braces without a line break, so what is printed
    // next on this stream follows on the same line.
    Err() << "{" << entries[static_cast<size_t>(chosen.value)] << " " << chosen.value << "}";
    Err().flush();
    // A reference into list, which stays unchanged until the command returns.
    auto& g = list.drive_groups(chosen.value);
    // The default is all the free space in bytes: 1000 free blocks give 4096000.
    uint64_t free = g.free_block_num() * 4096;
    auto answer = GetPrompter().Input(Sprintf("Virtual drive size (default: %llu):", static_cast<unsigned long long>(free)));
    if (jvutils::IsInterrupt(answer.error)) return canceled(cmd);
    // Prompter failures, unreadable sizes and a zero size are gathered in one variable, so they
    // share one report. An answer of blanks leaves size at the free space, "100G" makes it
    // 100000000000, and "0" is refused.
    Error size_error = answer.error;
    uint64_t size = free;
    if (!size_error && !jvutils::TrimSpace(answer.value).empty()) {
      auto v = jvutils::ParseByteSize(answer.value);
      if (v.error) size_error = v.error;
      else if (v.value == 0) size_error = Error::Plain("VD size MUST greater than 0");
      else size = v.value;
    }
    if (size_error) return PrintCommandResult(cmd, size_error, "in DG%d", g.dg_id());
    auto yes = GetPrompter().Confirm("Create new virtual drive now?");
    if (yes.error && !jvutils::IsInterrupt(yes.error)) {
      Out() << yes.error.message() << "\n";
      Out().flush();
    }
    // The error is tested first, so the answer's value counts only when the prompt worked.
    if (yes.error || !yes.value) return canceled(cmd);
    ::jvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(g.dg_id());
    req.set_size(size);
    ::jvapi::VirtualDriveCreateReply reply;
    if (Error s = jvoutput::FromStatus(client->Public().VirtualDriveCreate(jvapi::NewContext().get(), req, &reply)))
      return PrintCommandResult(cmd, s, "in DG%d", g.dg_id());
    return PrintCommandResult(cmd, {}, "VD%d in DG%d", reply.vd_id(), g.dg_id());
  };
  return vd;
}

}  // namespace

// Builds the verb and hands it the three object commands, which set no pre-run check of their own;
// the verb's is the one they have.
std::unique_ptr<Command> NewICreateCmd() {
  auto verb = MakeCommand("icreate", {"ic", "icre", "icrt"}, "Create a RAID component in interactive mode",
                          "Create a RAID component in interactive mode.");
  verb->example =
      "  # Create physical drive\n    jolvoctl icreate physical_drive\n\n"
      "  # Create a drive group.\n    jolvoctl icreate drive_group\n\n"
      "  # Create a virtual drive.\n    jolvoctl icreate virtual_drive";
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(pd_cmd());
  verb->add(dg_cmd());
  verb->add(vd_cmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
