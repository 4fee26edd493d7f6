// `describe config` (LED document, SED key list) and `describe consistency_check`.
#include <yaml-cpp/yaml.h>

#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/describe/describe.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::describe {

namespace {

// The digit count is a minimum: shorter values get leading zeros and wider ones are printed in
// full. hex(5, 2) gives "0x05", while hex(0x1ff, 2) gives "0x1ff".
std::string hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Values other than 1 and 2, not just 0, come out as "off".
std::string state_word(int s) { return s == 1 ? "on" : s == 2 ? "blink" : "off"; }

// Key 5 has no case and falls to "unknown" like other unlisted keys, so two different keys can end
// up with the same name.
std::string pattern_name(int key) {
  switch (key) {
    case 0: return "normal";
    case 1: return "failure";
    case 2: return "rebuild";
    case 3: return "locate";
    case 4: return "hotspare";
    case 6: return "missing";
    default: return "unknown";
  }
}

// A YAML 1.1 reader takes these plain words for booleans ("on", "off" are LED states here).
bool yaml11_bool(const std::string& s) {
  // The spellings are lower case, capitalized and upper case. A mixed form such as "oN" is not a
  // YAML 1.1 boolean and therefore does not match.
  static const char* const kWords[] = {"y",   "Y",   "yes", "Yes",  "YES",  "n",     "N",     "no",
                                       "No",  "NO",  "true", "True", "TRUE", "false", "False", "FALSE",
                                       "on",  "On",  "ON",  "off",  "Off",  "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// A text scalar (key or value) that every YAML reader keeps a text.
struct Text {
  // This is a reference, not a copy: the string must outlive the stream expression that the Text
  // is used in.
  const std::string& s;
};
// DoubleQuoted acts on the next scalar alone, so it has to be sent right before the text. Other
// strings keep the emitter's own choice of quoting.
YAML::Emitter& operator<<(YAML::Emitter& y, Text t) {
  if (yaml11_bool(t.s)) y << YAML::DoubleQuoted;
  return y << t.s;
}

}  // namespace

// State and Pattern are filled only if use_conf_addr and use_conf_pattern are set in the reply.
// Otherwise their strings stay empty, and LedConfYaml still writes those keys.
LedConfig ConvertLedConf(const ::jvapi::LedConfig& c) {
  LedConfig r;
  r.AutoImport = c.auto_import();
  r.Vendor = c.vendor();
  r.Product = c.product();
  r.EnabledCmd = c.enabled_cmd();
  r.InitAllLed = c.init_all_led();
  r.SlotIdOffset = c.slot_id_offset();
  r.UseConfAddr = c.use_conf_addr();
  r.UseConfPattern = c.use_conf_pattern();
  // The addresses set the number of entries; domains beyond the last address are ignored.
  for (int i = 0; i < c.led_bdf_size(); ++i) {
    // A reply with fewer domains than addresses counts the missing ones as domain 0.
    uint64_t domain = i < c.led_domain_size() ? c.led_domain(i) : 0;
    // The domain sits above the low 24 bits, and ten hex digits hold those 24 bits plus 16 bits of
    // domain. Domain 1 with address 0x100 gives 0x1000000 + 0x100, printed as "0x0001000100". The
    // domain is 64 bits wide, so the shift does not cut it at 32.
    r.LedBdf.push_back(hex((domain << 24) + c.led_bdf(i), 10));
  }
  if (c.use_conf_addr()) {
    // A key that is not in the map reads as 0 and is shown as "0x00".
    auto get = [](const google::protobuf::Map<int32_t, uint32_t>& m, int k) {
      auto it = m.find(k);
      return hex(it == m.end() ? 0 : it->second, 2);
    };
    // The braces fill Off, On and Blink in the order they are declared. Keys 0, 1 and 2 are thus
    // the same numbering as in state_word.
    r.State.Pwr = {get(c.pwr_state(), 0), get(c.pwr_state(), 1), get(c.pwr_state(), 2)};
    r.State.Attn = {get(c.attn_state(), 0), get(c.attn_state(), 1), get(c.attn_state(), 2)};
  }
  if (c.use_conf_pattern()) {
    // A pattern missing from the reply is shown with both LEDs "off", unlike the empty strings
    // left when use_conf_pattern is not set.
    auto get = [&](int k) {
      auto it = c.pattern().find(k);
      if (it == c.pattern().end()) return LedPairStatesEntry{"off", "off"};
      return LedPairStatesEntry{state_word(it->second.pwr()), state_word(it->second.attn())};
    };
    // Keys 0 to 3 go to Normal, Failure, Rebuild and Locate by position and must agree with
    // pattern_name.
    r.Pattern = {get(0), get(1), get(2), get(3)};
  }
  // Special patterns are converted whatever the two flags say.
  for (auto& [key, steps] : c.special_pattern()) {
    auto& out = r.SpecialPattern[pattern_name(key)];
    // Keys that share the name "unknown" reach the same vector. Clearing it keeps the steps of one
    // key from being appended to those of another.
    out.clear();
    for (auto& s : steps.pattern_steps())
      out.push_back({s.type() == 0 ? "pwr" : s.type() == 1 ? "attn" : "unknown", state_word(s.stat()), s.ms()});
  }
  return r;
}

// Builds the document by hand in a fixed key order. The result ends in a newline; an empty string
// means that the emitter failed, and PrintLedConf then prints nothing.
std::string LedConfYaml(const LedConfig& c) {
  // These two words also serve as keys under led_state, so they go through Text to be quoted there
  // as well.
  static const std::string kOff = "off", kOn = "on";
  YAML::Emitter y;
  // Writes a whole two-entry map as one value, so the caller must have sent the Key and Value
  // markers just before.
  auto pair = [&](const char* a, const std::string& av, const char* b, const std::string& bv) {
    y << YAML::BeginMap << YAML::Key << a << YAML::Value << Text{av} << YAML::Key << b << YAML::Value << Text{bv}
      << YAML::EndMap;
  };
  y << YAML::BeginMap;
  y << YAML::Key << "auto_import" << YAML::Value << c.AutoImport;
  y << YAML::Key << "vendor" << YAML::Value << Text{c.Vendor};
  y << YAML::Key << "product" << YAML::Value << Text{c.Product};
  y << YAML::Key << "enabled_cmd" << YAML::Value << Text{c.EnabledCmd};
  y << YAML::Key << "init_all_led" << YAML::Value << c.InitAllLed;
  y << YAML::Key << "slot_id_offset" << YAML::Value << c.SlotIdOffset;
  y << YAML::Key << "use_conf_addr" << YAML::Value << c.UseConfAddr;
  y << YAML::Key << "use_conf_pattern" << YAML::Value << c.UseConfPattern;
  y << YAML::Key << "led_bdf" << YAML::Value << YAML::BeginSeq;
  for (auto& b : c.LedBdf) y << Text{b};
  y << YAML::EndSeq;
  y << YAML::Key << "led_reg" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "pwr" << YAML::Value;
  pair("addr", c.Reg.Pwr.Addr, "mask", c.Reg.Pwr.Mask);
  y << YAML::Key << "attn" << YAML::Value;
  pair("addr", c.Reg.Attn.Addr, "mask", c.Reg.Attn.Mask);
  y << YAML::EndMap;
  y << YAML::Key << "led_state" << YAML::Value << YAML::BeginMap;
  // The pairs hold pointers into c, so one loop body serves both LEDs without copying their
  // entries.
  for (auto [name, e] : {std::pair{"pwr", &c.State.Pwr}, std::pair{"attn", &c.State.Attn}}) {
    y << YAML::Key << name << YAML::Value << YAML::BeginMap << YAML::Key << Text{kOff} << YAML::Value << Text{e->Off}
      << YAML::Key << Text{kOn} << YAML::Value << Text{e->On} << YAML::Key << "blink" << YAML::Value << Text{e->Blink}
      << YAML::EndMap;
  }
  y << YAML::EndMap;
  y << YAML::Key << "led_pattern" << YAML::Value << YAML::BeginMap;
  for (auto [name, e] : {std::pair{"normal", &c.Pattern.Normal}, std::pair{"failure", &c.Pattern.Failure},
                         std::pair{"rebuild", &c.Pattern.Rebuild}, std::pair{"locate", &c.Pattern.Locate}}) {
    y << YAML::Key << name << YAML::Value;
    pair("pwr", e->Pwr, "attn", e->Attn);
  }
  y << YAML::EndMap;
  y << YAML::Key << "special_pattern" << YAML::Value << YAML::BeginMap;
  for (auto& [name, steps] : c.SpecialPattern) {
    y << YAML::Key << Text{name} << YAML::Value << YAML::BeginSeq;
    for (auto& s : steps)
      y << YAML::BeginMap << YAML::Key << "led_type" << YAML::Value << Text{s.LedType} << YAML::Key << "stat"
        << YAML::Value << Text{s.Stat} << YAML::Key << "ms" << YAML::Value << s.Ms << YAML::EndMap;
    y << YAML::EndSeq;
  }
  y << YAML::EndMap;
  y << YAML::EndMap;
  // The emitter records an error such as an unbalanced map instead of throwing, so one check at
  // the end covers the writes above.
  if (!y.good()) return "";
  return std::string(y.c_str()) + "\n";
}

// Written by hand because CurrentTask is optional: a missing task appears as null instead of being
// left out. ordered_json keeps insertion order, so the order of these assignments is the order of
// the output.
void to_json(nlohmann::ordered_json& j, const CCResult& r) {
  j = nlohmann::ordered_json::object();
  j["ScheduleMode"] = r.ScheduleMode;
  j["ScheduleBaseTime"] = r.ScheduleBaseTime;
  j["ExcludedDgs"] = r.ExcludedDgs;
  j["Policy"] = r.Policy;
  j["NextScheduleTime"] = r.NextScheduleTime;
  if (r.CurrentTask) j["CurrentTask"] = *r.CurrentTask;
  else j["CurrentTask"] = nullptr;
}

// The range check comes before the table access, and its upper bound 5 must follow the number of
// words. Mode 3 gives "daily"; -1 or 6 gives an empty string.
std::string ScheduleModeToString(int mode) {
  static const char* const words[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  return mode >= 0 && mode <= 5 ? words[mode] : "";
}

// Any value other than 1 and 2, including 0, gives an empty string.
std::string PolicyToString(int policy) { return policy == 1 ? "stop_on_error" : policy == 2 ? "auto_fix" : ""; }

// The order of the tests matters: Aborted comes first because an aborted sub-task can also carry
// start and end times, which would otherwise read as progress or completion.
std::string SubTaskStatus(const CCSubTask& t) {
  if (t.Aborted) return "Aborted";
  if (t.StartedEpoch == 0 && t.EndEpoch == 0) return "Pending";
  // CurPos becomes a double before the multiplication, so CurPos * 100 cannot overflow 64 bits.
  // CurPos 25 of EndPos 200 gives "Checking (progress: 12.50%)"; EndPos 0 gives 0.00% instead of a
  // division by zero.
  if (t.StartedEpoch > 0 && t.EndEpoch == 0) {
    // A sub-task can start before its end position is known.
    double pct = t.EndPos == 0 ? 0.0 : static_cast<double>(t.CurPos) * 100.0 / static_cast<double>(t.EndPos);
    return Sprintf("Checking (progress: %.2f%%)", pct);
  }
  // A sub-task that was not aborted and has an end time set lands here.
  return "Completed";
}

void PrintCCResult(Command&, const CCResult& r) {
  std::vector<std::string> ex;
  for (auto id : r.ExcludedDgs) ex.push_back(std::to_string(id));
  Out() << Sprintf("%-20s%s\n", "Schedule Mode:", r.ScheduleMode.c_str())
        << Sprintf("%-20s%s\n", "Schedule Base:", jvutils::LocalTimeText(r.ScheduleBaseTime).c_str())
        << Sprintf("%-20s%s\n", "Excluded DGs:", jvutils::ListText(ex).c_str())
        << Sprintf("%-20s%s\n", "Policy:", r.Policy.c_str())
        << Sprintf("%-20s%s\n", "Next Schedule:", jvutils::LocalTimeText(r.NextScheduleTime).c_str());
  // The text output shows a task only while it is running, whereas to_json writes a stopped one
  // too.
  if (!r.CurrentTask || !r.CurrentTask->Running) return;
  // The cast is needed because %d reads an int from the variable arguments, and size() returns a
  // wider type on 64-bit platforms.
  Out() << Sprintf("%-20s%d DG(s)\n", "Current Task:", static_cast<int>(r.CurrentTask->SubTasks.size()));
  for (auto& t : r.CurrentTask->SubTasks) {
    Out() << Sprintf("%-20s-DG%u: %s\n", "", t.DgId, SubTaskStatus(t).c_str())
          << Sprintf("%-20s\tStart Time: %s\n", "", jvutils::LocalTimeText(t.StartedEpoch).c_str())
          << Sprintf("%-20s\tEnd Time: %s\n", "", jvutils::LocalTimeText(t.EndEpoch).c_str());
  }
}

}  // namespace jolvoctl::describe

namespace jolvoctl::subcmd {

using namespace jolvoctl::describe;

namespace {

struct SedList {
  std::vector<std::string> guids;
};
void to_json(nlohmann::ordered_json& j, const SedList& s) {
  j = nlohmann::ordered_json::object();
  // With no keys the object stays empty: the "guids" member is left out, not written as an empty
  // array.
  if (!s.guids.empty()) j["guids"] = s.guids;
}

void PrintSedConf(Command&, const SedList& s) {
  Out() << Sprintf("Totally %d SED keys.\n", static_cast<int>(s.guids.size()));
  if (s.guids.empty()) return;
  Out() << "Device GUIDs:\n";
  for (auto& g : s.guids) Out() << "    " << g << "\n";
}

// The document goes to Err(), not to Out() as in the other printers here. Its text already ends in
// a newline, so the second one leaves a blank line after it.
void PrintLedConf(Command&, const LedConfig& c) {
  std::string text = LedConfYaml(c);
  if (text.empty()) return;
  Err() << text << "\n";
  Err().flush();
}

}  // namespace

std::unique_ptr<Command> NewDescribeConfigCmd() {
  auto conf = MakeCommand("config <config_name>", {"conf"}, "Describe config information", "Describe config information");
  conf->example = "  # Describe LED config\n    jolvoctl describe config led\n\n  # Describe SED key\n    jolvoctl describe config sed";
  // pre_run stores the chosen type here and run reads it. Both closures own the integer through
  // the shared pointer, which keeps it alive after this function returns.
  auto type = std::make_shared<int>(0);
  conf->max_args = 1;
  conf->pre_run = [type](Command& cmd, const Args& args) -> Error {
    // args[0] is read below, so an empty argument list has to be turned away first.
    if (auto m = jvutils::MinArgs(args, 1); !m.empty()) return Fail(cmd, jvoutput::SyntaxError("%s", m.c_str()));
    if (args[0] == "led") *type = ::jvapi::CT_LED;
    else if (args[0] == "sed") *type = ::jvapi::CT_SED;
    else return Fail(cmd, jvoutput::NonExistError("Unknown config: %s", args[0].c_str()));
    return {};
  };
  conf->run = [type](Command& cmd, const Args&) -> Error {
    ::jvapi::ConfigDescribeRequest req;
    req.set_type(static_cast<::jvapi::ConfigType>(*type));
    ::jvapi::ConfigDescribeReply reply;
    // The lambda fills reply by reference. On an error run returns at once, so reply is read only
    // after a successful call.
    if (Error s = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Public().ConfigDescribe(ctx, req, &reply);
        }))
      return s;
    // pre_run lets through just two types, so the else branch means SED.
    if (*type == ::jvapi::CT_LED) {
      jvoutput::OutputCommandResult<LedConfig>(cmd, {}, ConvertLedConf(reply.led_conf()), PrintLedConf);
    } else {
      SedList s{{reply.sed_reply().guids().begin(), reply.sed_reply().guids().end()}};
      jvoutput::OutputCommandResult<SedList>(cmd, {}, s, PrintSedConf);
    }
    return {};
  };
  return conf;
}

std::unique_ptr<Command> NewDescribeCCCmd() {
  auto cc = MakeCommand("consistency_check", {"cc"}, "Describe consistency check information",
                        "Describe consistency check information");
  cc->example = "  # Describe consistency check information\n    jolvoctl describe cc";
  cc->max_args = 0;
  cc->run = [](Command& cmd, const Args&) -> Error {
    ::jvapi::CCDescribeReply reply;
    if (Error s = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Public().CCDescribe(ctx, {}, &reply);
        }))
      return s;
    // The numeric mode and policy become words here, while times stay epochs and are formatted in
    // PrintCCResult.
    CCResult r;
    r.ScheduleMode = ScheduleModeToString(reply.schedule_mode());
    r.ScheduleBaseTime = reply.schedule_base_epoch();
    r.ExcludedDgs.assign(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
    r.Policy = PolicyToString(reply.cc_policy());
    r.NextScheduleTime = reply.next_schedule_epoch();
    // With no entry in cur_tasks, CurrentTask stays unset: the text output has no task section and
    // the JSON has null.
    for (auto& [key, t] : reply.cur_tasks()) {
      // The values follow the declaration order of CCTask. The last braces leave SubTasks empty
      // for the loop below.
      CCTask task{t.running(), t.started_epoch(), t.end_epoch(), t.policy(), static_cast<uint32_t>(t.cur_idx()), {}};
      for (auto& s : t.sub_tasks())
        task.SubTasks.push_back({s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(), s.aborted()});
      r.CurrentTask = task;
    }
    jvoutput::OutputCommandResult<CCResult>(cmd, {}, r, PrintCCResult);
    return {};
  };
  return cc;
}

}  // namespace jolvoctl::subcmd
