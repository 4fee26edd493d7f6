// The `set` verb: consistency-check schedule, policy and excluded drive groups.
#include <ctime>

#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/set/set.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::set {

using jvoutput::SyntaxError;

// Reads args[1] without checking that it exists, so the caller must have at least two arguments;
// the command's pre_run sees to that. On an error *mode may already hold a valid index, so use the
// outputs only when no error comes back.
Error ParseScheduledMode(const Args& args, int* mode, uint64_t* base_epoch) {
  // The position in this array is the number later cast to CCScheduleMode, so the order has to
  // follow that enum: `daily` is 3. The loop bound below must grow with the list.
  static const char* const modes[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  *mode = -1;
  // A name that is not in the list leaves -1 in place, which is how the next check recognises it.
  for (int i = 0; i < 6; ++i)
    if (args[1] == modes[i]) *mode = i;
  if (*mode < 0) return SyntaxError("Unknown schedule_mode value: %s", args[1].c_str());
  *base_epoch = 0;
  // `off` (0) and `continuously` (1) have no start time, so they refuse further arguments and
  // leave the base at 0. The modes after them need a date and an hour.
  if (*mode <= 1) {
    if (args.size() != 2) return SyntaxError("Need exactly 2 arguments");
    return {};
  }
  if (args.size() != 4) return SyntaxError("Need exactly 4 arguments");
  const std::string& date = args[2];
  std::vector<std::string> parts;
  size_t start = 0;
  // Cuts at each slash and keeps empty pieces: `2022/05/05` gives three parts, `2023-01-01` gives
  // one, and `2022/05/` gives three with the last one empty.
  while (true) {
    size_t slash = date.find('/', start);
    parts.push_back(date.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return SyntaxError("Failed to parse date: %s", date.c_str());
  auto year = jvutils::ParseInt(parts[0], 32);
  if (year.error) return SyntaxError("Invalid year: %s", parts[0].c_str());
  auto month = jvutils::ParseInt(parts[1], 32);
  if (month.error || month.value < 1 || month.value > 12) return SyntaxError("Invalid month: %s", parts[1].c_str());
  auto day = jvutils::ParseInt(parts[2], 32);
  // Day 31 passes for every month here; a day that the month lacks is caught after mktime.
  if (day.error || day.value < 1 || day.value > 31) return SyntaxError("Invalid day: %s", parts[2].c_str());
  auto hour = jvutils::ParseInt(args[3], 32);
  if (hour.error || hour.value < 0 || hour.value > 23) return SyntaxError("Invalid hour: %s", args[3].c_str());
  // Years a Unix time can carry for the server: 1970 to 9999. Outside them the conversion
  // cannot give a base time (and the epoch field is unsigned).
  if (year.value < 1970 || year.value > 9999) return SyntaxError("Invalid date: %s", date.c_str());
  // Zeroed, so minutes and seconds stay 0 and the base falls on the full hour.
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: 2022/05 is stored as 122 and 4.
  tm.tm_year = static_cast<int>(year.value - 1900);
  tm.tm_mon = static_cast<int>(month.value - 1);
  tm.tm_mday = static_cast<int>(day.value);
  tm.tm_hour = static_cast<int>(hour.value);
  // -1 leaves it to mktime to work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  // mktime normalises an impossible date instead of failing: 2023/02/29 becomes March 1, so
  // tm_mday reads 1 and no longer matches 29. The sign test refuses moments before the epoch, such
  // as 1970/01/01 hour 0 in a zone east of UTC.
  if (t == static_cast<time_t>(-1) || t < 0 || tm.tm_mday != day.value)
    return SyntaxError("Invalid date: %s", date.c_str());
  *base_epoch = static_cast<uint64_t>(t);
  return {};
}

// The caller casts the number to CCPolicy, so both values must agree with that enum. On an error
// *policy keeps its old value.
Error ParsePolicy(const Args& args, int* policy) {
  if (args.size() != 2) return SyntaxError("Need exactly 2 arguments");
  if (args[1] == "auto_fix") *policy = 2;
  else if (args[1] == "stop_on_error") *policy = 1;
  else return SyntaxError("Unknown consistency check policy: %s", args[1].c_str());
  return {};
}

}  // namespace jolvoctl::set

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewSetCmd() {
  auto verb = MakeCommand("set", {}, "Set the config value of a component", "Set the config value of a component.");
  verb->example =
      "  # Set the schedule_mode of consistency check to daily starting from 2022/05/05 12:00\n"
      "    jolvoctl set consistency_check schedule_mode daily 2022/05/05 12";
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto cc = MakeCommand("consistency_check <schedule_mode|policy|excluded_dgs>", {"cc"},
                        "Set consistency check config value", "Set consistency check config value");
  cc->example =
      "  # Set the schedule_mode of consistency check to daily starting from yyyy/mm/dd hh\n"
      "    jolvoctl set consistency_check schedule_mode daily 2022/05/01 13\n\n"
      "  # Set the policy of consistency check to stop_on_error\n"
      "    jolvoctl set consistency_check policy stop_on_error\n\n"
      "  # Excluded DG0, DG1 from consistency check\n"
      "    jolvoctl set consistency_check excluded_dgs 0 1\n\n"
      "  Schedule Modes:\n\t- off\n\t- continuously\n\t- hourly\n\t- daily\n\t- weekly\n\t- monthly\n"
      "  Policies:\n\t- stop_on_error\n\t- auto_fix";
  cc->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    if (!args.empty()) return {};
    return {jvutils::GetAllMatchedPrefix({"schedule_mode", "policy", "excluded_dgs"}, typed), CompletionAnswer::NoFileComp};
  };
  // Guarantees args[0], the setting, and args[1], its first value, which run and the two parsers
  // index unchecked.
  cc->pre_run = [](Command& cmd, const Args& args) -> Error {
    if (auto m = jvutils::MinArgs(args, 2); !m.empty()) return Fail(cmd, jvoutput::SyntaxError("%s", m.c_str()));
    return {};
  };
  cc->run = [](Command& cmd, const Args& args) -> Error {
    // Each branch checks its arguments, fills a request and stores the matching call here. A bad
    // argument returns before CallAndReport, so no set request goes out for it.
    std::function<grpc::Status(jvapi::JolvoAPIClient&, grpc::ClientContext*)> send;
    if (args[0] == "schedule_mode") {
      ::jvapi::CCSetScheduleModeRequest req;
      int mode = 0;
      uint64_t base = 0;
      if (Error e = set::ParseScheduledMode(args, &mode, &base)) return Fail(cmd, e);
      req.set_mode(static_cast<::jvapi::CCScheduleMode>(mode));
      req.set_base_epoch(base);
      // The request is captured by value because it belongs to this branch and is gone by the time
      // send runs.
      send = [req](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
        ::jvapi::Void r;
        return c.Public().CCSetScheduleMode(ctx, req, &r);
      };
    } else if (args[0] == "policy") {
      int policy = 0;
      if (Error e = set::ParsePolicy(args, &policy)) return Fail(cmd, e);
      ::jvapi::CCSetPolicyRequest req;
      req.set_policy(static_cast<::jvapi::CCPolicy>(policy));
      send = [req](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
        ::jvapi::Void r;
        return c.Public().CCSetPolicy(ctx, req, &r);
      };
    } else if (args[0] == "excluded_dgs") {
      ::jvapi::CCSetExcludedDGsRequest req;
      // A lone `none` sends an empty id list. Next to other arguments the word goes to the id
      // parser like the rest.
      if (!(args.size() == 2 && args[1] == "none")) {
        // Drops args[0] and accepts ids and ranges from 0 to 3. Repeats collapse: `0-1 1 3` adds
        // three ids.
        auto ids = jvutils::ExpandRangeIdListArgs(Args(args.begin() + 1, args.end()), 0, 3);
        // A plain error, unlike the other refusals here: `excluded_dgs 4` exits with 2, a syntax
        // error with 3.
        if (ids.error) return Fail(cmd, Error::Plain(ids.error.message()));
        for (auto id : ids.value) req.add_dg_ids(id);
      }
      send = [req](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
        ::jvapi::Void r;
        return c.Public().CCSetExcludedDGs(ctx, req, &r);
      };
    } else {
      return Fail(cmd, jvoutput::SyntaxError("Unknown consistency check config: %s", args[0].c_str()));
    }
    return CallAndReport(cmd, send);
  };
  verb->add(std::move(cc));
  return verb;
}

}  // namespace jolvoctl::subcmd
