// The `create` verb: physical drives, drive groups and virtual drives from arguments.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "jolvoctl/internal/jvoutput/state.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::create {

struct DriveGroupCreateResult {
  uint32_t DgId = 0;
};
JOLVO_JSON_RECORD(DriveGroupCreateResult, DgId)

struct VirtualDriveCreateResult {
  uint32_t DgId = 0, VdId = 0;
};
JOLVO_JSON_RECORD(VirtualDriveCreateResult, DgId, VdId)

struct PhysicalDriveCreateResult {
  // The run step of the physical drive command fills this by position, so the order of the fields
  // must stay in step with the braces there.
  std::string RequestedDevice;
  std::string Guid;  // not in the JSON form
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  int32_t PdId = 0;
};
// Written by hand instead of with JOLVO_JSON_RECORD so that Guid can be left out. The ordered JSON
// type keeps the keys in the order they are assigned here.
inline void to_json(nlohmann::ordered_json& j, const PhysicalDriveCreateResult& r) {
  j = nlohmann::ordered_json::object();
  j["RequestedDevice"] = r.RequestedDevice;
  j["ErrorCode"] = r.ErrorCode;
  j["ErrorMessage"] = r.ErrorMessage;
  j["PdId"] = r.PdId;
}

// Writes one "." a second to standard output until stopped; stop() returns after the last dot.
// JSON output gets none: dots in front of the document would spoil it.
class ProgressDots {
 public:
  explicit ProgressDots(bool quiet) {
    // Without a thread, stop() merely sets the flag, so callers need not know whether dots were
    // wanted.
    if (quiet || GetSetting("format") == "json") return;
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex while it sleeps and returns the value of stop_. A timeout
      // gives false and prints a dot, so a call that ends within the first second prints none; a
      // stop request ends the loop without waiting out the second.
      while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        Out() << "." << std::flush;
      }
    });
  }
  // Covers a scope left without stop(), since destroying a std::thread that is still joinable ends
  // the process.
  ~ProgressDots() { stop(); }
  void stop() {
    {
      // The flag changes under the mutex so that the thread cannot test it, miss the notification
      // and then sleep for another full second.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // Not joinable when no thread was started or when an earlier stop() has joined it, which makes
    // the second call from the destructor harmless.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Prints one result per requested device, so failures and successes can stand side by side.
// OutputCommandResult receives this function as its printer for the physical drive command.
void PrintPhysicalDriveCreateResult(Command& cmd, const std::vector<PhysicalDriveCreateResult>& results) {
  for (auto& r : results) {
    if (r.ErrorCode != 0) {
      jvoutput::PrintCommandResult(cmd, Error::Status(static_cast<uint32_t>(r.ErrorCode), r.ErrorMessage), "%s",
                                   r.RequestedDevice.c_str());
    } else {
      // Shows the requested name only where it adds something: a request for /dev/nvme0n1 that
      // became PD3 with guid G prints "PD3 (/dev/nvme0n1: G)", while a request for G itself prints
      // "PD3 (G)".
      std::string inner = r.RequestedDevice != r.Guid ? r.RequestedDevice + ": " + r.Guid : r.Guid;
      jvoutput::PrintCommandResult(cmd, {}, "PD%d (%s)", r.PdId, inner.c_str());
    }
  }
}

}  // namespace jolvoctl::create

namespace jolvoctl::subcmd {
namespace {

using namespace jolvoctl::create;
using jvoutput::SyntaxError;

// Carries the checked arguments from pre_run to run. Both lambdas hold the same shared pointer,
// which keeps the options alive as long as the command, and pre_run resets them before it parses.
struct PdOptions {
  std::vector<std::string> devices;
  // Size limit in bytes; it stays 0 when --size is not given and is sent to the server either way.
  uint64_t restricted = 0;
};

std::unique_ptr<Command> pd_cmd() {
  auto pd = MakeCommand("physical_drive <nqn or devpath>...", {"pd"}, "Create a physical drive",
                        "Create a physical drive.");
  pd->example =
      "  # Create a PD from an NVMe qualified name\n    jolvoctl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0001\n\n"
      "  # Create a PD from a disk interface path\n"
      "    jolvoctl create physical_drive \"\\\\?\\scsi#disk&ven_nvme&prod_x#1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"\n\n"
      "  # Create two PDs by name and path\n"
      "    jolvoctl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0001 \"\\\\?\\scsi#disk&ven_nvme&prod_y#1&0&000001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"";
  pd->add_flag(BoolFlag("dblfwd", "f", "Door Bell Forwarding"));
  pd->add_flag(BoolFlag("quiet", "q", "Disable printing of dots"));
  pd->add_flag(StringFlag("size", "s", "", "specify restricted size for pd")).hidden = true;
  // Devices already typed are not offered again: after /dev/nvme0n1, a server with two free drives
  // leaves only /dev/nvme1n1.
  pd->valid_args_function = [](Command&, const Args& args, const std::string& typed) {
    return RemainingCandidates(jvapi::GetAvailableNVMes(), args, typed);
  };
  auto opts = std::make_shared<PdOptions>();
  pd->pre_run = [opts](Command& cmd, const Args& args) -> Error {
    *opts = {};
    if (auto m = jvutils::MinArgs(args, 1); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    // The prefixes are checked on the arguments as typed, before any range in them is expanded.
    if (auto m = jvutils::CheckValidPrefix({"/dev/nvme", "/dev/sd", "nqn.", "uuid.", "\\\\?\\scsi#disk&ven_nvme"}, args);
        !m.empty())
      return Fail(cmd, SyntaxError("%s", m.c_str()));
    std::string size = cmd.GetString("size");
    if (!size.empty()) {
      auto v = jvutils::ParseByteSize(size);
      // The smallest size accepted is 104857600 bytes, which is 100 * 1024 * 1024; one byte less
      // is refused.
      if (v.error || v.value < 104857600) return Fail(cmd, SyntaxError("Size is not valid"));
      opts->restricted = v.value;
    }
    for (auto& a : args) {
      // One argument can stand for several devices, so the existence check below runs on each
      // expanded name and not on the argument.
      auto names = jvutils::ExpandRangeArg({"/dev/nvme"}, a, 0, 127);
      if (names.error) return Fail(cmd, SyntaxError("%s", names.error.message().c_str()));
      for (auto& n : names.value) {
        // Only /dev paths can be looked up on this host. Names starting with nqn. or uuid. and
        // Windows interface paths go to the server without this check. The first missing device
        // ends the command before any request is sent.
        if (n.rfind("/dev/nvme", 0) == 0 || n.rfind("/dev/sd", 0) == 0) {
          struct stat st;
          if (::stat(n.c_str(), &st) != 0)
            return Fail(cmd, jvoutput::GeneralError("Device does not exist: %s", n.c_str()));
        }
        opts->devices.push_back(n);
      }
    }
    return {};
  };
  pd->run = [opts](Command& cmd, const Args&) -> Error {
    Error e;
    jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
    if (!client) return e;
    ::jvapi::PhysicalDriveCreateRequest req;
    for (auto& d : opts->devices) req.add_nvme_devs(d);
    req.set_door_bell_forward(cmd.GetBool("dblfwd"));
    req.set_restricted_size(opts->restricted);
    ::jvapi::PhysicalDriveCreateReply reply;
    ProgressDots dots(cmd.GetBool("quiet"));
    // The temporary that owns the context lives until the end of this full expression, so the raw
    // pointer stays valid for the whole blocking call.
    grpc::Status status = client->Public().PhysicalDriveCreate(jvapi::NewContext().get(), req, &reply);
    // Stopped before anything else is printed, so that no dot lands inside the result or the error
    // text.
    dots.stop();
    // This catches a call that failed as a whole; failures of single drives arrive inside a
    // successful reply and are sorted out below.
    if (Error s = jvoutput::FromStatus(status)) return Fail(cmd, s);
    std::vector<PhysicalDriveCreateResult> out;
    Error outcome;
    for (auto& p : reply.pds()) {
      out.push_back({p.reqname(), p.guid(), p.code(), p.error_message(), p.pd_id()});
      // One failed drive is enough to make the outcome an error, yet the loop goes on. With three
      // devices and one failure, all three results are still printed and the command returns the
      // partial error.
      if (p.code() != 0) outcome = jvoutput::CommandPartialError("Failed to create some PD(s)");
    }
    jvoutput::OutputCommandResult<std::vector<PhysicalDriveCreateResult>>(cmd, outcome, out,
                                                                           PrintPhysicalDriveCreateResult);
    return outcome;
  };
  return pd;
}

// Filled by pre_run and read by run, in the same way as PdOptions. DGM_UNKNOWN means that no mode
// word has matched.
struct DgOptions {
  std::vector<uint32_t> pd_ids;
  ::jvapi::DriveGroupMode mode = ::jvapi::DGM_UNKNOWN;
  // 0 when no init flag is given, 1 for background, 2 for foreground and 3 for force-clean.
  int init = 0;
};

// Puts ", " between the words and none at either end; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

std::unique_ptr<Command> dg_cmd() {
  auto dg = MakeCommand("drive_group <Mode> <PD_ID>...", {"dg"}, "Create a drive group", "Create a drive group.");
  dg->example =
      "  # Create a RAID10 DG of PD0 and PD1\n    jolvoctl create drive_group RAID10 0 1\n\n"
      "  # Create a RAID5 DG of PD0, 1, 2 and 5\n    jolvoctl create drive_group RAID5 0 1 2 5\n"
      "    jolvoctl create drive_group RAID5 0-2 5\n\n"
      "  Mode: " + joined(jvoutput::DgModeWordList());
  dg->add_flag(BoolFlag("background-init", "b", "Background initialization"));
  dg->add_flag(BoolFlag("force-clean", "f", "Ignore initialization(Danger)"));
  dg->add_flag(BoolFlag("foreground-init", "z", "Foreground initialization(Write Zeros)"));
  dg->add_flag(BoolFlag("quiet", "q", "Disable printing of dots"));
  dg->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    if (args.empty())
      return {jvutils::GetAllMatchedPrefix(jvoutput::DgModeWordList(), typed), CompletionAnswer::NoFileComp};
    // The first argument is the mode, so it is dropped before the drive IDs already typed are
    // taken out of the candidates.
    return RemainingCandidates(jvapi::GetExistPDIDs(), Args(args.begin() + 1, args.end()), typed);
  };
  auto opts = std::make_shared<DgOptions>();
  dg->pre_run = [opts](Command& cmd, const Args& args) -> Error {
    *opts = {};
    if (auto m = jvutils::MinArgs(args, 2); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    for (const auto& m : jvoutput::DgModeWords()) {
      std::string lower = m.word;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Accepts the word as listed or wholly in lower case: RAID5 and raid5 match, Raid5 does not.
      if (args[0] == m.word || args[0] == lower) opts->mode = m.mode;
    }
    if (opts->mode == ::jvapi::DGM_UNKNOWN) return Fail(cmd, SyntaxError("Unsupported DG mode %s", args[0].c_str()));
    // Each flag counts as 0 or 1, so -b together with -z gives 2 and is refused. The choice on the
    // next lines can therefore test the flags in any order.
    int set = cmd.GetBool("background-init") + cmd.GetBool("foreground-init") + cmd.GetBool("force-clean");
    if (set > 1) return Fail(cmd, SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
    opts->init = cmd.GetBool("background-init") ? 1 : cmd.GetBool("foreground-init") ? 2 : cmd.GetBool("force-clean") ? 3 : 0;
    // IDs and ranges may be mixed, within 0 to 31: "0-2 5" stands for the drives 0, 1, 2 and 5.
    auto ids = jvutils::ExpandRangeIdListArgs(Args(args.begin() + 1, args.end()), 0, 31);
    if (ids.error) return Fail(cmd, SyntaxError("Specified PD ID incorrect: %s", ids.error.message().c_str()));
    opts->pd_ids = ids.value;
    return {};
  };
  dg->run = [opts](Command& cmd, const Args&) -> Error {
    Error e;
    jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
    if (!client) return e;
    ::jvapi::DriveGroupCreateRequest req;
    for (auto id : opts->pd_ids) req.add_pd_ids(id);
    req.set_mode(opts->mode);
    // The number is cast without a check, so the values chosen in pre_run must stay equal to those
    // of DriveGroupInitType.
    req.set_init_type(static_cast<::jvapi::DriveGroupInitType>(opts->init));
    ::jvapi::DriveGroupCreateReply reply;
    ProgressDots dots(cmd.GetBool("quiet"));
    grpc::Status status = client->Public().DriveGroupCreate(jvapi::NewContext().get(), req, &reply);
    dots.stop();
    if (Error s = jvoutput::FromStatus(status)) return Fail(cmd, s);
    jvoutput::OutputCommandResult<DriveGroupCreateResult>(
        cmd, {}, {static_cast<uint32_t>(reply.dg_id())},
        [](Command& c, const DriveGroupCreateResult& r) { jvoutput::PrintCommandResult(c, {}, "DG%u", r.DgId); });
    return {};
  };
  return dg;
}

struct VdOptions {
  int32_t dg_id = 0;
  uint64_t size = 0;
  // Set when the size argument is left out; size then stays 0 and the request asks for all free
  // space.
  bool all = false;
};

std::unique_ptr<Command> vd_cmd() {
  auto vd = MakeCommand("virtual_drive <DG_ID> [size]", {"vd"}, "Create a virtual drive", "Create a virtual drive.");
  vd->example =
      "  # Create a VD with all free size of DG0\n    jolvoctl create virtual_drive 0\n\n"
      "  # Create a 500GB VD on DG0\n    jolvoctl create virtual_drive 0 500G";
  vd->add_flag(BoolFlag("force-clean", "f", "Ignore initialization"));
  vd->max_args = 2;
  vd->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    // Once the DG ID is there, only a size can follow, and there are no candidates for that.
    if (!args.empty()) return {};
    return {jvutils::GetAllMatchedPrefix(jvapi::GetExistDGIDs(), typed), CompletionAnswer::NoFileComp};
  };
  auto opts = std::make_shared<VdOptions>();
  vd->pre_run = [opts](Command& cmd, const Args& args) -> Error {
    *opts = {};
    if (auto m = jvutils::MinArgs(args, 1); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    auto id = jvutils::ParseInt(args[0], 32);
    if (id.error) return Fail(cmd, SyntaxError("Specified DG ID incorrect format: %s", id.error.message().c_str()));
    opts->dg_id = static_cast<int32_t>(id.value);
    // Returning here keeps args[1] from being read when only the DG ID was given.
    if (args.size() == 1) {
      opts->all = true;
      return {};
    }
    auto size = jvutils::ParseByteSize(args[1]);
    if (size.error)
      return Fail(cmd, SyntaxError("Specified VD size in incorrect format: %s", size.error.message().c_str()));
    // An explicit zero is refused here, so a request with size 0 always has all_size set as well.
    if (size.value == 0) return Fail(cmd, Error::Status(14, "Can not create zero size VD"));
    opts->size = size.value;
    return {};
  };
  vd->run = [opts](Command& cmd, const Args&) -> Error {
    ::jvapi::ExtendedVirtualDriveCreateRequest req;
    req.set_dg_id(opts->dg_id);
    req.set_size(opts->size);
    req.set_all_size(opts->all);
    req.set_force_clean(cmd.GetBool("force-clean"));
    ::jvapi::ExtendedVirtualDriveCreateReply reply;
    // The lambda captures the request and the reply by reference. The reply is read only after
    // Call has returned without an error.
    if (Error s = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Private().ExtendedVirtualDriveCreate(ctx, req, &reply);
        }))
      return s;
    // Only the VD ID is taken from the reply; the DG ID shown is the one the user gave.
    jvoutput::OutputCommandResult<VirtualDriveCreateResult>(
        cmd, {}, {static_cast<uint32_t>(opts->dg_id), static_cast<uint32_t>(reply.vd_id())},
        [](Command& c, const VirtualDriveCreateResult& r) {
          jvoutput::PrintCommandResult(c, {}, "DG%u/VD%u", r.DgId, r.VdId);
        });
    return {};
  };
  return vd;
}

}  // namespace

// Joins the three subcommands under one verb. The common check is set here alone, as none of the
// subcommands sets a persistent_pre_run of its own; their pre_run steps hold only argument checks.
std::unique_ptr<Command> NewCreateCmd() {
  auto verb = MakeCommand("create", {"c", "cre", "crt"}, "Create a RAID component", "Create a RAID component.");
  verb->example =
      "  # Create a PD from an NVMe qualified name\n    jolvoctl create physical_drive nqn.2014-08.org.nvmexpress:uuid:0001\n\n"
      "  # Create a RAID0 DG of PD0 and PD1\n    jolvoctl create drive_group RAID0 0 1\n\n"
      "  # Create a 10GB VD on DG0\n    jolvoctl create virtual_drive 0 10G";
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(pd_cmd());
  verb->add(dg_cmd());
  verb->add(vd_cmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
