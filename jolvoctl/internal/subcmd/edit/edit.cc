// The `edit` verb: drive group and physical drive settings, SED keys.
#include "jolvoctl/internal/subcmd/edit/edit.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/jvutils/prompt.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"
#include "jvapi_text.h"

namespace jolvoctl::edit {

// Outcome of one command over several drives, split by result. The member names double as the JSON
// keys.
struct EditPhysicalDriveResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<jvoutput::FailedIdStatus> FailedPdIds;
};
// Empty lists are null.
inline void to_json(nlohmann::ordered_json& j, const EditPhysicalDriveResult& r) {
  j = nlohmann::ordered_json::object();
  // An empty vector would serialize as [], so null is chosen explicitly.
  j["SuccessfulPdIds"] = r.SuccessfulPdIds.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.SuccessfulPdIds);
  // push_back turns a null value into an array, so this stays null exactly when nothing failed.
  j["FailedPdIds"] = nullptr;
  for (auto& f : r.FailedPdIds) j["FailedPdIds"].push_back(f);
}

namespace {

// Strips blanks at both ends and keeps those inside: "  ab c " gives "ab c". Tabs are not blanks
// here. The early return is needed because substr throws when it starts at npos.
std::string trim_blanks(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// Reads the whole file into memory, then takes it line by line and stops at the first fault.
// Entries from earlier lines are already in `config` by then, so a caller must discard it on
// error; the command does so by filling a local message and copying it into the request on
// success.
Error ReadSedKey(const std::string& file_name, ::jvapi::SedConfig* config, std::vector<std::string>* warnings) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return Error::Plain(std::string("open ") + file_name + ": " + std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error::Plain(std::string("read ") + file_name + ": " + std::strerror(errno));
  std::string text = s.str();
  // Editors that save UTF-8 may put a byte-order mark in front: it is no part of the first GUID.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::map<std::string, int> line_of;  // GUID -> the line that gave it
  int number = 0;
  size_t start = 0;
  // A last line without a line end sets start to size + 1, which ends the loop; hence the <=. Text
  // that ends in a line end gives one more, empty line, which is skipped below.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    // Counted before blank lines are skipped, so the number in a message matches what an editor
    // shows.
    ++number;
    // Files with CRLF line ends leave a carriage return here, which would otherwise become the
    // last character of the key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    // Exactly one comma is accepted, so a key cannot contain one: "nqn.b,se,cret" is refused. The
    // message gives the position and not the text, as the line may hold a key.
    if (std::count(line.begin(), line.end(), ',') != 1)
      return Error::Plain(Sprintf("Invalid format in file %s, line %d", file_name.c_str(), number));
    size_t comma = line.find(',');
    // An NQN made of a drive's serial and model holds runs of blanks: only those around it go.
    std::string guid = trim_blanks(line.substr(0, comma));
    // The request carries texts, which must be UTF-8: said here with the line, as the sender
    // would refuse the request without a reason.
    if (!::jvapi::is_valid_utf8(guid))
      return Error::Plain(Sprintf("Invalid GUID in file %s, line %d: not UTF-8 text", file_name.c_str(), number));
    // Comes after the UTF-8 check, so the GUID quoted in this message is valid text.
    if (!jvutils::IsValidGUID(guid))
      return Error::Plain(Sprintf("Invalid GUID in file %s, line %d: %s", file_name.c_str(), number, guid.c_str()));
    // Blanks are dropped inside the key too: "  k 1 " becomes "k1". A key typed at the prompt is
    // not changed this way, so the same characters can give different keys by the two routes. An
    // empty key is accepted.
    std::string secret;
    for (char c : line.substr(comma + 1))
      if (c != ' ') secret += c;
    if (!::jvapi::is_valid_utf8(secret))
      return Error::Plain(Sprintf("Invalid key in file %s, line %d: not UTF-8 text", file_name.c_str(), number));
    ::jvapi::SedKey key;
    (*key.mutable_range_key())[0] = secret;
    if (auto [it, first] = line_of.emplace(guid, number); !first) {
      if (warnings)
        warnings->push_back(Sprintf("Warning: %s is given on lines %d and %d of file %s: the key of line %d is used",
                                    guid.c_str(), it->second, number, file_name.c_str(), number));
      it->second = number;
    }
    (*config->mutable_key_map())[guid] = key;
  }
  return {};
}

}  // namespace jolvoctl::edit

namespace jolvoctl::subcmd {
namespace {

using namespace jolvoctl::edit;

// Echo off from before "Enter Key: " is printed until the key has been read: a key typed or
// pasted right behind the prompt would otherwise be echoed by the terminal before the reader
// switches echo off. Keyboard signals are held back too, so that Ctrl+C in that window reaches
// the reader as its interrupt instead of ending the process with echo still off.
class EchoOff {
 public:
  EchoOff() {
    // With piped input nothing is changed and active_ stays false, so the destructor leaves the
    // terminal alone.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ISIG));
    // TCSANOW takes effect at once and keeps input already waiting; a flushing mode would throw
    // away a key pasted early.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  // A copy would restore the saved settings a second time, perhaps over later changes.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct termios saved_ {};
  bool active_ = false;
};
using jvoutput::SyntaxError;

// One table feeds the check in pre_run, shell completion and the help text, so a new value has to
// be added here alone on the client side.
const jvutils::AttrTable kDgAttrs = {
    {"rebuild_speed", {"low", "normal", "high"}},
    {"locating", {"start", "stop"}},
    {"rescue_mode", {"on"}},
    {"marker", {"forced_online"}},
};
// "<DG_ID>" is a placeholder. Before a check or a completion, a copy of the table has it replaced
// by the IDs of the existing drive groups; the help text shows it as it is.
const jvutils::AttrTable kPdAttrs = {
    {"marker", {"offline", "online", "bad", "good"}},
    {"hotspare", {"none", "global", "<DG_ID>"}},
    {"locating", {"start", "stop"}},
};

// pre_run checks the words and fills the request, run sends it. Both lambdas share the request
// through a shared_ptr because they outlive this function.
std::unique_ptr<Command> dg_cmd() {
  auto dg = MakeCommand("drive_group <DG_ID> <Attribute> <Value>", {"dg"}, "Edit drive group setting",
                        "Edit drive group setting");
  dg->example = "  # Adjust DG0 rebuild speed to high\n    jolvoctl edit dg 0 rebuild_speed high\n\n" +
                jvutils::GenerateValidAttrStr(kDgAttrs);
  dg->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    if (args.empty()) return {jvutils::GetAllMatchedPrefix(jvapi::GetExistDGIDs(), typed), CompletionAnswer::NoFileComp};
    // The ID is cut off, as the table knows attributes and values only.
    return jvutils::CompleteValidAttr(kDgAttrs, Args(args.begin() + 1, args.end()), typed);
  };
  auto req = std::make_shared<::jvapi::DriveGroupEditRequest>();
  dg->pre_run = [req](Command& cmd, const Args& args) -> Error {
    if (args.size() != 3) return Fail(cmd, SyntaxError("Requires exactly %d argument(s)", 3));
    auto id = jvutils::ParseInt(args[0], 32);
    if (id.error) return Fail(cmd, SyntaxError("Specified DG ID incorrect format: %s", id.error.message().c_str()));
    if (auto m = jvutils::CheckValidAttr(kDgAttrs, {args[1], args[2]}); !m.empty())
      return Fail(cmd, SyntaxError("%s", m.c_str()));
    // Reached after all checks, so a refused command leaves the request untouched.
    req->set_dg_id(static_cast<int32_t>(id.value));
    req->set_attr(args[1]);
    req->set_val(args[2]);
    return {};
  };
  dg->run = [req](Command& cmd, const Args&) -> Error {
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::DriveGroupEditReply reply;
      return c.Public().DriveGroupEdit(ctx, *req, &reply);
    });
  };
  return dg;
}

// What pre_run hands to run. `val` is the word given or, for hotspare, possibly a comma-separated
// list of DG IDs.
struct PdEdit {
  std::vector<uint32_t> ids;
  std::string attr, val;
};

// pre_run turns the words into a list of drives and one value; run then sends one request per
// drive and gathers the outcomes.
std::unique_ptr<Command> pd_cmd() {
  auto pd = MakeCommand("physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, "Edit physical drive setting",
                        "Edit physical drive setting");
  pd->example =
      "  # Manually mark PD0 state to offline\n    jolvoctl edit pd 0 marker offline\n\n"
      "  # Manually mark PD0 a bad drive\n    jolvoctl edit pd 0 marker bad\n\n"
      "  # Set PD0 as a global hostspare\n    jolvoctl edit pd 0 hotspare global\n\n"
      "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n    jolvoctl edit pd 0 hotspare 0-1 2\n\n"
      "  # Start locating PD0\n    jolvoctl edit pd 0 locating start\n\n" +
      jvutils::GenerateValidAttrStr(kPdAttrs);
  pd->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    if (args.empty()) return {jvutils::GetAllMatchedPrefix(jvapi::GetExistPDIDs(), typed), CompletionAnswer::NoFileComp};
    // A copy, because ReplaceExistIDs changes the table it is given.
    jvutils::AttrTable table = kPdAttrs;
    jvutils::ReplaceExistIDs(table, jvapi::GetExistDGIDs(), {});
    return jvutils::CompleteValidAttr(table, Args(args.begin() + 1, args.end()), typed);
  };
  auto opts = std::make_shared<PdEdit>();
  pd->pre_run = [opts](Command& cmd, const Args& args) -> Error {
    *opts = {};
    if (auto m = jvutils::MinArgs(args, 3); !m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
    // Drive IDs run from 0 to 31; "0-2" stands for three drives, and 32 is refused here.
    auto ids = jvutils::ExpandRangeIdList(args[0], 0, 31);
    if (ids.error) return Fail(cmd, SyntaxError("Specified PD ID incorrect format: %s", ids.error.message().c_str()));
    opts->ids = ids.value;
    opts->attr = args[1];
    opts->val = args[2];
    jvutils::AttrTable table = kPdAttrs;
    jvutils::ReplaceExistIDs(table, jvapi::GetExistDGIDs(), {});
    if (args[1] == "hotspare") {
      // All words after the attribute are read as one list: "0-1 2" gives 0, 1, 2, and "1,1" gives
      // a single 1.
      auto dgs = jvutils::ExpandRangeIdListArgs(Args(args.begin() + 2, args.end()), 0, 3);
      // Several words are all DG IDs; only a single one may be a word such as "global", and
      // then what follows it is the fault.
      if (dgs.error && args.size() > 3) {
        // Decides which word to blame. In "global 0" the first word is no ID but a valid value, so
        // the 0 is unexpected. In "0 global" the first word is an ID, so the list parser's own
        // message is used.
        if (jvutils::ExpandRangeIdList(args[2], 0, 3).error && jvutils::CheckValidAttr(table, {"hotspare", args[2]}).empty())
          return Fail(cmd, SyntaxError("Unexpected argument after hotspare %s: %s", args[2].c_str(), args[3].c_str()));
        return Fail(cmd, SyntaxError("Specified DG ID incorrect format: %s", dgs.error.message().c_str()));
      }
      // A single word that is no ID list has to be in the table. "global" passes and is already in
      // opts->val; "4" is out of range, is not in the table either, and is refused.
      if (dgs.error) {
        if (auto m = jvutils::CheckValidAttr(table, {"hotspare", args[2]}); !m.empty())
          return Fail(cmd, SyntaxError("%s", m.c_str()));
        return {};
      }
      std::string joined;
      // Being within 0 to 3 is not enough: with groups 0, 1 and 2 present, ID 3 fails here.
      for (auto id : dgs.value) {
        if (auto m = jvutils::CheckValidAttr(table, {"hotspare", std::to_string(id)}); !m.empty())
          return Fail(cmd, SyntaxError("%s", m.c_str()));
        joined += (joined.empty() ? "" : ",") + std::to_string(id);
      }
      // Replaces the first word stored above, so the server gets one form such as "0,1,2" however
      // the list was typed.
      opts->val = joined;
      return {};
    }
    // hotspare has returned by now on all its paths; other attributes take a single value.
    if (args.size() > 3) return Fail(cmd, SyntaxError("Requires at most %d argument(s)", 3));
    if (auto m = jvutils::CheckValidAttr(table, {args[1], args[2]}); !m.empty())
      return Fail(cmd, SyntaxError("%s", m.c_str()));
    return {};
  };
  pd->run = [opts](Command& cmd, const Args&) -> Error {
    Error e;
    jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
    if (!client) return e;
    // One deadline for all the PDs.
    auto deadline = std::chrono::system_clock::now() + jvapi::kCallTimeout;
    EditPhysicalDriveResult r;
    for (auto id : opts->ids) {
      ::jvapi::PhysicalDriveEditRequest req;
      req.set_pd_id(static_cast<int32_t>(id));
      req.set_attr(opts->attr);
      req.set_val(opts->val);
      ::jvapi::PhysicalDriveEditReply reply;
      // A gRPC ClientContext serves one call, so each drive needs its own. The deadline is a fixed
      // point in time: once it has passed, the remaining drives fail too and are listed as failed.
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline);
      if (Error s = jvoutput::FromStatus(client->Public().PhysicalDriveEdit(&ctx, req, &reply))) {
        auto [code, message] = jvoutput::ExtractCodeMessage(s);
        r.FailedPdIds.push_back({id, code, message});
      } else {
        r.SuccessfulPdIds.push_back(id);
      }
    }
    // One failed drive is enough for this error, and it is the same when all of them fail.
    Error outcome = r.FailedPdIds.empty() ? Error() : jvoutput::CommandPartialError("Failed to edit some PDs.");
    // The text lists successes before failures, not in the order sent: if PD1 of 0-2 fails, the
    // lines name PD0, PD2, PD1.
    jvoutput::OutputCommandResult<EditPhysicalDriveResult>(cmd, outcome, r, [](Command& c, const EditPhysicalDriveResult& x) {
      for (auto id : x.SuccessfulPdIds) jvoutput::PrintCommandResult(c, {}, "PD%u", id);
      for (auto& f : x.FailedPdIds)
        jvoutput::PrintCommandResult(c, Error::Status(f.ErrorCode, f.ErrorMessage), "PD%u", f.Id);
    });
    return outcome;
  };
  return pd;
}

// Takes keys from a file or a single one from the prompt; both ways end in the same request, which
// run sends.
std::unique_ptr<Command> config_cmd() {
  auto conf = MakeCommand("config <config_name> <value>", {"conf"}, "Edit a global config", "Edit a global config");
  conf->example =
      "  # Add single SED key for <NQN/WWID>\n    jolvoctl edit config sed <NQN/WWID>\n\n"
      "  # Import batched SED NQN/WWID,KEY from file\n    jolvoctl edit config sed file <filename>\n\n"
      "  file content format:\n  <NQN1/WWID1>, <KEY1>\n  <NQN1/WWID1>, <KEY2>\n  ...\n  <NQNn/WWIDn>, <KEYn>\n\n"
      "  Keys are UTF-8 text. An empty key (<NQN/WWID>,) replaces the stored one: the drive is\n"
      "  then not unlocked, and its NQN/WWID stays listed until the key is deleted.";
  // "sed <GUID>": what follows the GUID is key material and stays out of the log.
  conf->loggable_args = [](const Args& args) -> size_t {
    // The result is how many leading words may be logged. For "sed <GUID> <key>" that is 2, so a
    // key given by mistake stays out although pre_run refuses it later.
    return !args.empty() && args[0] == "sed" ? 2 : args.size();
  };
  // The key file is the one argument that is a path.
  conf->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    if (args.empty()) return {jvutils::GetAllMatchedPrefix({"sed"}, typed), CompletionAnswer::NoFileComp};
    if (args.size() == 1 && args[0] == "sed") return {jvutils::GetAllMatchedPrefix({"file"}, typed), CompletionAnswer::NoFileComp};
    if (args.size() == 2 && args[0] == "sed" && args[1] == "file") return {{}, CompletionAnswer::Files};
    return {};
  };
  auto req = std::make_shared<::jvapi::ConfigEditRequest>();
  conf->max_args = 3;
  conf->pre_run = [req](Command& cmd, const Args& args) -> Error {
    // The request lives as long as the command, so anything left from a former run is dropped
    // first.
    req->Clear();
    // Turns the message of an argument check into a reported error; an empty message means the
    // count is right.
    auto count = [&](std::string m) -> Error {
      if (!m.empty()) return Fail(cmd, SyntaxError("%s", m.c_str()));
      return {};
    };
    if (Error e = count(jvutils::MinArgs(args, 1))) return e;
    // Tested before the second word is asked for, so an unknown name alone is reported as such and
    // not as a missing argument.
    if (args[0] != "sed") return Fail(cmd, jvoutput::NonExistError("Unknown config:  %s", args[0].c_str()));
    if (Error e = count(jvutils::MinArgs(args, 2))) return e;
    req->set_type(::jvapi::CT_SED);
    ::jvapi::SedConfig sed;
    if (args[1] == "file") {
      if (Error e = count(jvutils::ExactArgs(args, 3))) return e;
      std::vector<std::string> warnings;
      // The reader's errors name the file themselves.
      if (Error e = ReadSedKey(args[2], &sed, &warnings)) return Fail(cmd, SyntaxError("%s", e.message().c_str()));
      // Reached once the whole file has been read without a fault. The warnings carry the GUID and
      // line numbers, not the keys.
      for (auto& w : warnings) Err() << w << "\n";
      *req->mutable_sed_conf() = sed;
      return {};
    }
    // A key as a third word is refused: it is taken from the prompt.
    if (Error e = count(jvutils::ExactArgs(args, 2))) return e;
    // Checked before the prompt, so nobody types a key for a GUID that will be refused.
    if (!jvutils::IsValidGUID(args[1])) return Fail(cmd, jvoutput::GeneralError("Invalid GUID: %s", args[1].c_str()));
    jvutils::Result<std::string> key;
    {
      // The inner block ends right after the read, so the terminal is back to its settings before
      // the messages below and on each early return.
      EchoOff echo_off;
      Out() << "Enter Key: ";
      // The prompt has no line end, so it might stay in the buffer while the reader waits.
      Out().flush();
      key = jvutils::GetPrompter().ReadSecret();
    }
    // The typed line end is not echoed: the outcome goes on a line of its own.
    Out() << "\n";
    Out().flush();
    // Must precede the general error test, or Ctrl+C would be reported as a failed read.
    if (jvutils::IsInterrupt(key.error)) return jvoutput::PrintOperationCanceled(cmd, "operation canceled");
    if (key.error) return Fail(cmd, SyntaxError("Failed to read key"));
    if (!::jvapi::is_valid_utf8(key.value)) return Fail(cmd, SyntaxError("Invalid key: not UTF-8 text"));
    ::jvapi::SedKey k;
    (*k.mutable_range_key())[0] = key.value;
    (*sed.mutable_key_map())[args[1]] = k;
    *req->mutable_sed_conf() = sed;
    return {};
  };
  conf->run = [req](Command& cmd, const Args&) -> Error {
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::ConfigEditReply reply;
      // The status is kept in a variable so that the request can be cleared whether or not the
      // call succeeded.
      grpc::Status status = c.Public().ConfigEdit(ctx, *req, &reply);
      req->Clear();  // the key leaves memory with the request
      return status;
    });
  };
  return conf;
}

}  // namespace

std::unique_ptr<Command> NewEditCmd() {
  auto verb = MakeCommand("edit", {"e"}, "Edit a JOLVO component settings", "Edit a JOLVO component setting.");
  verb->example =
      "  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])\n    jolvoctl edit dg 0 rebuild_speed high\n\n"
      "  # Manually mark PD0 state to offline\n    jolvoctl edit pd 0 marker offline\n\n"
      "  # Manually mark PD0 a bad drive\n    jolvoctl edit pd 0 marker bad\n\n"
      "  # Set PD0 as a global hostspare\n    jolvoctl edit pd 0 hotspare global\n\n"
      "  # Set PD0 as the hotspare for DG0 and DG1\n    jolvoctl edit pd 0 hotspare 0,1\n\n"
      "  # Import LED config\n    jolvoctl edit config led led.yaml";
  // Set once on the verb for its subcommands. It runs ahead of their own pre_run: even a command
  // refused for its arguments has made the liveness request.
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(config_cmd());
  verb->add(dg_cmd());
  verb->add(pd_cmd());
  return verb;
}

}  // namespace jolvoctl::subcmd
