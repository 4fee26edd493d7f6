// The `delete` verb: drive groups, physical drives, virtual drives, stored configuration and events.
#include <algorithm>
#include <climits>
#include <ctime>

#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/jvutils/prompt.h"
#include "jolvoctl/internal/mdutil/md.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::del {

using jvoutput::FailedIdStatus;

// The two lists split the requested IDs between them: an ID in FailedDgIds is left out of
// SuccessfulDgIds. The field names double as the JSON keys written by to_json below.
struct DeleteDriveGroupResult {
  std::vector<uint32_t> SuccessfulDgIds;
  std::vector<FailedIdStatus> FailedDgIds;
};
struct PhysicalDriveDeleteResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<FailedIdStatus> FailedPdIds;
};
struct DeleteVirtualDriveResult {
  uint32_t DgId = 0;
  std::vector<uint32_t> SuccessfulVdIds;
  std::vector<FailedIdStatus> FailedVdIds;
};
// Both lists are always present, [] when empty.
inline void to_json(nlohmann::ordered_json& j, const DeleteDriveGroupResult& r) {
  j = nlohmann::ordered_json::object();
  // The array is assigned before the loop because a key first created by push_back would be
  // missing when the list is empty.
  j["SuccessfulDgIds"] = nlohmann::ordered_json::array();
  for (auto id : r.SuccessfulDgIds) j["SuccessfulDgIds"].push_back(id);
  j["FailedDgIds"] = nlohmann::ordered_json::array();
  for (auto& f : r.FailedDgIds) j["FailedDgIds"].push_back(f);
}
// The JSON library finds these functions by argument-dependent lookup, so they have to stay in the
// same namespace as their structs. ordered_json keeps the keys in the order they are inserted
// here.
inline void to_json(nlohmann::ordered_json& j, const PhysicalDriveDeleteResult& r) {
  j = nlohmann::ordered_json::object();
  j["SuccessfulPdIds"] = nlohmann::ordered_json::array();
  for (auto id : r.SuccessfulPdIds) j["SuccessfulPdIds"].push_back(id);
  j["FailedPdIds"] = nlohmann::ordered_json::array();
  for (auto& f : r.FailedPdIds) j["FailedPdIds"].push_back(f);
}
inline void to_json(nlohmann::ordered_json& j, const DeleteVirtualDriveResult& r) {
  j = nlohmann::ordered_json::object();
  j["DgId"] = r.DgId;
  j["SuccessfulVdIds"] = nlohmann::ordered_json::array();
  for (auto id : r.SuccessfulVdIds) j["SuccessfulVdIds"].push_back(id);
  j["FailedVdIds"] = nlohmann::ordered_json::array();
  for (auto& f : r.FailedVdIds) j["FailedVdIds"].push_back(f);
}

std::vector<FailedIdStatus> Failed(const google::protobuf::RepeatedPtrField<::jvapi::FailedIDStatus>& f) {
  std::vector<FailedIdStatus> out;
  for (auto& s : f) out.push_back({s.id(), s.code(), s.error_message()});
  return out;
}

// Prints the successes first and then the failures, whatever order the IDs were given in. With 0,
// 1 and 2 requested and 1 failed, the lines are DG0, DG2, DG1. name is a printf format with one %u
// for the ID, such as DG%u.
void PrintIds(Command& cmd, const std::vector<uint32_t>& ok, const std::vector<FailedIdStatus>& failed,
              const char* name) {
  for (auto id : ok) jvoutput::PrintCommandResult(cmd, {}, name, id);
  for (auto& f : failed) jvoutput::PrintCommandResult(cmd, Error::Status(f.ErrorCode, f.ErrorMessage), name, f.Id);
}

}  // namespace jolvoctl::del

namespace jolvoctl::subcmd {
namespace {

using namespace jolvoctl::del;
using jvoutput::SyntaxError;

// Returns an empty Error when there are enough arguments, so callers go on when the result tests
// false. They call it before they read args[0].
Error min_args(Command& cmd, const Args& args, int n) {
  if (auto m = jvutils::MinArgs(args, n); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
  return {};
}

std::unique_ptr<Command> dg_cmd() {
  auto dg = MakeCommand("drive_group <DG_ID>...", {"dg"}, "Delete a drive group", "Delete a drive group");
  dg->example = "  # Delete DG0\n    jolvoctl delete drive_group 0\n\n  # Delete DG0, 1, 2 and 5\n    jolvoctl delete drive_group 0-2 5";
  dg->valid_args_function = [](Command&, const Args& args, const std::string& typed) {
    return RemainingCandidates(jvapi::GetExistDGIDs(), args, typed);
  };
  // Shared by the two callbacks, which are called after this function has returned; a plain local
  // captured by reference would dangle.
  auto ids = std::make_shared<std::vector<uint32_t>>();
  dg->pre_run = [ids](Command& cmd, const Args& args) -> Error {
    if (Error e = min_args(cmd, args, 1)) return e;
    // The bounds are 0 and 4. Ranges and single IDs are merged without duplicates: 0-2 2 4 gives
    // 0, 1, 2, 4.
    auto v = jvutils::ExpandRangeIdListArgs(args, 0, 4);
    if (v.error) return Fail(cmd, SyntaxError("Specified DG ID incorrect: %s", v.error.message().c_str()));
    *ids = v.value;
    return {};
  };
  dg->run = [ids](Command& cmd, const Args&) -> Error {
    std::vector<uint32_t> server, md;
    // IDs above 3 are handled locally by the md reader, the rest go to the server: 0, 1, 2, 4
    // splits into server {0, 1, 2} and md {4}.
    for (auto id : *ids) (id > 3 ? md : server).push_back(id);
    std::vector<FailedIdStatus> failed;
    if (!server.empty()) {
      ::jvapi::DriveGroupDeleteRequest req;
      for (auto id : server) req.add_dg_ids(id);
      ::jvapi::DriveGroupDeleteReply reply;
      // A failed call ends the run before any md group has been touched.
      if (Error s = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
            return c.Public().DriveGroupDelete(ctx, req, &reply);
          }))
        return s;
      failed = Failed(reply.failed_dgs());
    }
    // An error on one group is recorded and the loop goes on, so the remaining groups are still
    // tried.
    for (auto id : md)
      if (Error e = mdutil::Reader().DeleteDG(id)) {
        auto [code, message] = jvoutput::ExtractCodeMessage(e);
        failed.push_back({id, code, message});
      }
    // One failure from either side is enough to turn the whole outcome into a partial error.
    Error outcome = failed.empty() ? Error() : jvoutput::CommandPartialError("Failed to delete some DGs.");
    DeleteDriveGroupResult r;
    // An ID counts as deleted when no failure mentions it, so one that the server leaves out of
    // its reply is reported as a success. The order of the request is kept.
    for (auto id : *ids)
      if (std::none_of(failed.begin(), failed.end(), [&](auto& f) { return f.Id == id; })) r.SuccessfulDgIds.push_back(id);
    r.FailedDgIds = failed;
    jvoutput::OutputCommandResult<DeleteDriveGroupResult>(
        cmd, outcome, r, [](Command& c, const DeleteDriveGroupResult& x) { PrintIds(c, x.SuccessfulDgIds, x.FailedDgIds, "DG%u"); });
    return outcome;
  };
  return dg;
}

std::unique_ptr<Command> pd_cmd() {
  auto pd = MakeCommand("physical_drive <PD_ID>...", {"pd"}, "Delete a physical drive", "Delete a physical drive");
  pd->example = "  # Delete PD0\n    jolvoctl delete physical_drive 0\n\n  # Delete PD0, 1, 2 and 5\n    jolvoctl delete physical_drive 0-2 5";
  pd->valid_args_function = [](Command&, const Args& args, const std::string& typed) {
    return RemainingCandidates(jvapi::GetExistPDIDs(), args, typed);
  };
  auto ids = std::make_shared<std::vector<uint32_t>>();
  pd->pre_run = [ids](Command& cmd, const Args& args) -> Error {
    if (Error e = min_args(cmd, args, 1)) return e;
    // The bounds are 0 and 33, of which 32 and 33 belong to imported bootable drives and are
    // refused just below.
    auto v = jvutils::ExpandRangeIdListArgs(args, 0, 33);
    if (v.error) return Fail(cmd, SyntaxError("Specified PD ID in incorrect format: %s", v.error.message().c_str()));
    // Gathers each bootable ID so that the message names them together, as in 32,33. One such ID
    // refuses the command as a whole: 0 32 deletes nothing.
    std::string bootable;
    for (auto id : v.value)
      if (id >= 32) bootable += (bootable.empty() ? "" : ",") + std::to_string(id);
    if (!bootable.empty())
      return Fail(cmd, jvoutput::GeneralError("Cannot delete imported bootable PD: %s, please delete the DG directly.",
                                              bootable.c_str()));
    *ids = v.value;
    return {};
  };
  pd->run = [ids](Command& cmd, const Args&) -> Error {
    ::jvapi::PhysicalDriveDeleteRequest req;
    for (auto id : *ids) req.add_pd_ids(id);
    ::jvapi::PhysicalDriveDeleteReply reply;
    if (Error s = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Public().PhysicalDriveDelete(ctx, req, &reply);
        }))
      return s;
    // Success is again worked out from the failures: the requested IDs are filtered by the failed
    // ones in the reply.
    PhysicalDriveDeleteResult r{jvapi::FilterFailedIds(*ids, reply.failed_pds()), Failed(reply.failed_pds())};
    Error outcome = r.FailedPdIds.empty() ? Error() : jvoutput::CommandPartialError("Failed to delete some PDs.");
    jvoutput::OutputCommandResult<PhysicalDriveDeleteResult>(
        cmd, outcome, r, [](Command& c, const PhysicalDriveDeleteResult& x) { PrintIds(c, x.SuccessfulPdIds, x.FailedPdIds, "PD%u"); });
    return outcome;
  };
  return pd;
}

struct VdOptions {
  int32_t dg_id = 0;
  std::vector<uint32_t> vd_ids;
};

std::unique_ptr<Command> vd_cmd() {
  auto vd = MakeCommand("virtual_drive <DG_ID> <VD_ID>...", {"vd"}, "Delete a virtual drive", "Delete a virtual drive");
  vd->example = "  # Delete VD0 of DG0\n    jolvoctl delete virtual_drive 0 0\n\n  # Delete VD0, 1, 2 and 5 of DG0\n    jolvoctl delete virtual_drive 0 0-2 5";
  vd->add_flag(BoolFlag("force", "f", "Delete VD forcibly"));
  vd->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    std::vector<std::string> dgs = jvapi::GetExistDGIDs();
    if (args.empty()) return {jvutils::GetAllMatchedPrefix(dgs, typed), CompletionAnswer::NoFileComp};
    // An unknown DG offers nothing. The check also means that std::stoul below, which throws on a
    // word, is given text that matches an existing ID.
    if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end()) return {{}, CompletionAnswer::NoSpace};
    // The DG argument is cut off first, or it would be taken for a VD ID already typed.
    return RemainingCandidates(jvapi::GetExistVDIDs(static_cast<uint32_t>(std::stoul(args[0]))),
                               Args(args.begin() + 1, args.end()), typed);
  };
  auto opts = std::make_shared<VdOptions>();
  vd->pre_run = [opts](Command& cmd, const Args& args) -> Error {
    if (Error e = min_args(cmd, args, 2)) return e;
    auto dg = jvutils::ParseInt(args[0], 4);
    if (dg.error) return Fail(cmd, SyntaxError("Specified DG ID incorrect format: %s", dg.error.message().c_str()));
    // Groups from 4 up are imported, and their VDs cannot be deleted one by one. 4 is refused here
    // with a general error, not as a syntax error.
    if (dg.value >= 4) return Fail(cmd, jvoutput::GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
    opts->dg_id = static_cast<int32_t>(dg.value);
    auto v = jvutils::ParseRangedStr2Uint32(Args(args.begin() + 1, args.end()));
    if (v.error) return Fail(cmd, SyntaxError("Specified VD ID in incorrect format: %s", v.error.message().c_str()));
    opts->vd_ids = v.value;
    // Sorting through reverse iterators gives descending order, so 1 3 2 is sent as 3, 2, 1.
    std::sort(opts->vd_ids.rbegin(), opts->vd_ids.rend());
    return {};
  };
  vd->run = [opts](Command& cmd, const Args&) -> Error {
    ::jvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(static_cast<uint32_t>(opts->dg_id));
    for (auto id : opts->vd_ids) req.add_vd_ids(id);
    req.set_force(cmd.GetBool("force"));
    ::jvapi::VirtualDriveDeleteReply reply;
    if (Error s = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Public().VirtualDriveDelete(ctx, req, &reply);
        }))
      return s;
    DeleteVirtualDriveResult r{static_cast<uint32_t>(opts->dg_id), jvapi::FilterFailedIds(opts->vd_ids, reply.failed_vds()),
                               Failed(reply.failed_vds())};
    Error outcome = r.FailedVdIds.empty() ? Error() : jvoutput::CommandPartialError("Failed to delete some VDs.");
    jvoutput::OutputCommandResult<DeleteVirtualDriveResult>(cmd, outcome, r, [](Command& c, const DeleteVirtualDriveResult& x) {
      for (auto id : x.SuccessfulVdIds) jvoutput::PrintCommandResult(c, {}, "DG%u/VD%u", x.DgId, id);
      for (auto& f : x.FailedVdIds)
        jvoutput::PrintCommandResult(c, Error::Status(f.ErrorCode, f.ErrorMessage), "DG%u/VD%u", x.DgId, f.Id);
    });
    return outcome;
  };
  return vd;
}

// The exact, case-sensitive text a user has to type before the SED keys are deleted together; the
// prompt, the comparison and the error message share it.
constexpr const char* kConfirmWord = "PHAKIMPSTJTJHUTG";

std::unique_ptr<Command> config_cmd() {
  auto conf = MakeCommand("config <config_name>", {"conf"}, "Delete a global config", "Delete a global config");
  conf->example =
      "  # Delete the LED config\n    jolvoctl delete config led\n\n"
      "  # Delete one SED key\n    jolvoctl delete config sed <GUID>\n\n"
      "  # Delete all SED keys\n    jolvoctl delete config sed all";
  // Built by pre_run and sent by run, so the arguments and the confirmation are settled before
  // ConfigDelete is called.
  auto req = std::make_shared<::jvapi::ConfigDeleteRequest>();
  conf->max_args = 2;
  conf->pre_run = [req](Command& cmd, const Args& args) -> Error {
    req->Clear();
    if (Error e = min_args(cmd, args, 1)) return e;
    // The argument count depends on the config name: led takes one argument, sed takes two. The
    // sed check has to come before args[1] is read.
    auto exact = [&](int n) -> Error {
      if (auto m = jvutils::ExactArgs(args, n); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
      return {};
    };
    if (args[0] == "led") {
      if (Error e = exact(1)) return e;
      req->set_type(::jvapi::CT_LED);
      return {};
    }
    if (args[0] != "sed") return Fail(cmd, SyntaxError("Config not found: %s", args[0].c_str()));
    if (Error e = exact(2)) return e;
    req->set_type(::jvapi::CT_SED);
    auto* sed = req->mutable_sed_req();
    if (args[1] == "all") {
      Out() << "Do you really want to delete all SED key?\n" << "Repeat " << kConfirmWord << " to continue: ";
      // The prompt ends without a newline, so it is flushed to be visible while ReadLine waits.
      Out().flush();
      auto answer = jvutils::GetPrompter().ReadLine();
      // A read error counts as an empty answer, which does not match and so deletes nothing.
      std::string text = answer.error ? "" : answer.value;
      // Strips carriage returns and line feeds from both ends and nothing else, so a trailing
      // space still makes the answer fail. An answer made of line ends alone gives npos and
      // becomes empty.
      size_t b = text.find_first_not_of("\r\n"), end = text.find_last_not_of("\r\n");
      text = b == std::string::npos ? "" : text.substr(b, end - b + 1);
      if (text != kConfirmWord) return Fail(cmd, SyntaxError("Input text does not match %s", kConfirmWord));
      // Deleting the keys together sets flags and leaves guid unset; the branch for one key does
      // the reverse.
      sed->set_flags(1);
    } else if (jvutils::IsValidGUID(args[1])) {
      sed->set_guid(args[1]);
    } else {
      return Fail(cmd, SyntaxError("Invalid GUID: %s", args[1].c_str()));
    }
    return {};
  };
  conf->run = [req](Command& cmd, const Args&) -> Error {
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::ConfigDeleteReply reply;
      return c.Public().ConfigDelete(ctx, *req, &reply);
    });
  };
  return conf;
}

std::unique_ptr<Command> event_cmd() {
  auto ev = MakeCommand("event", {"ev"}, "Delete event entries", "Delete event entries");
  ev->example =
      "  # Keep the latest 1000 event entries\n    jolvoctl delete event -e 1000\n\n"
      "  # Delete event entries older than 2022/05/20\n    jolvoctl delete event -d 2022/05/20\n\n"
      "  # Delete all events\n    jolvoctl delete event -e 0";
  ev->add_flag(StringFlag("date", "d", "", "Delete event entries before the date."));
  // -1 stands for not given, which leaves 0 free to mean that no entry is kept.
  ev->add_flag(Int32Flag("entries", "e", -1, "Keep the latest number of entries."));
  auto epoch = std::make_shared<int64_t>(0);
  ev->max_args = 0;
  ev->pre_run = [epoch](Command& cmd, const Args&) -> Error {
    *epoch = 0;
    int32_t entries = cmd.GetInt32("entries");
    std::string date = cmd.GetString("date");
    if (entries < -1) return Fail(cmd, SyntaxError("Argument 'max_entries' cannot be negative"));
    if (!date.empty()) {
      std::vector<int64_t> parts;
      size_t start = 0;
      // Splits at each slash and parses the pieces in turn: 2022/5/20 gives 2022, 5, 20.
      // 2022-05-20 has no slash, so the whole text goes to ParseInt and is refused.
      while (true) {
        size_t slash = date.find('/', start);
        auto v = jvutils::ParseInt(date.substr(start, slash == std::string::npos ? std::string::npos : slash - start), 32);
        if (v.error) return Fail(cmd, SyntaxError("Failed to parse date: %s", date.c_str()));
        parts.push_back(v.value);
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      if (parts.size() != 3) return Fail(cmd, SyntaxError("Failed to parse date: %s", date.c_str()));
      // Year and month offsets in 64 bits: cut to int, a year far in the past would wrap into
      // the future and delete every event. A day the conversion cannot reach is refused too.
      int64_t year = parts[0] - 1900, month = parts[1] - 1;
      // For the year -2147483648 the offset is -2147484548, below INT_MIN, so it is refused here
      // before the casts.
      if (year < INT_MIN || year > INT_MAX || month < INT_MIN || month > INT_MAX)
        return Fail(cmd, SyntaxError("Failed to parse date: %s", date.c_str()));
      struct tm tm {};
      // struct tm counts years from 1900 and months from 0, so 2022/5/20 becomes 122, 4, 20.
      tm.tm_year = static_cast<int>(year);
      tm.tm_mon = static_cast<int>(month);
      tm.tm_mday = static_cast<int>(parts[2]);
      // -1 lets mktime decide whether daylight saving time applies on that day.
      tm.tm_isdst = -1;
      // Gives local midnight of the day, so the epoch depends on the time zone. Values out of
      // range are carried over: 2022/13/1 becomes 1 January 2023.
      time_t t = std::mktime(&tm);
      if (t == static_cast<time_t>(-1)) return Fail(cmd, SyntaxError("Failed to parse date: %s", date.c_str()));
      *epoch = static_cast<int64_t>(t);
    } else if (entries == -1) {
      return Fail(cmd, SyntaxError("Requires at least 1 argument(s)"));
    }
    return {};
  };
  ev->run = [epoch](Command& cmd, const Args&) -> Error {
    ::jvapi::EventDeleteRequest req;
    // epoch stays 0 when just a number was given, and entries stays -1 when just a date was.
    req.set_epoch(*epoch);
    req.set_entries(cmd.GetInt32("entries"));
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::Void reply;
      return c.Public().EventDelete(ctx, req, &reply);
    });
  };
  return ev;
}

}  // namespace

std::unique_ptr<Command> NewDeleteCmd() {
  auto verb = MakeCommand("delete", {"d", "del"}, "Delete JOLVO component", "Delete RAID component.");
  verb->example =
      "  # Delete a PD\n    jolvoctl delete physical_drive <PD_ID>\n\n"
      "  # Delete a DG\n    jolvoctl delete drive_group <DG_ID>\n\n"
      "  # Delete VDs\n    jolvoctl delete virtual_drive <DG_ID> <VD_ID>...\n\n"
      "  # Delete the LED configuration\n    jolvoctl delete config led\n\n"
      "  # Delete events\n    jolvoctl delete event -e 0";
  // CommonCheck is set once on the parent verb instead of on each subcommand.
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(dg_cmd());
  verb->add(pd_cmd());
  verb->add(config_cmd());
  verb->add(vd_cmd());
  verb->add(event_cmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
