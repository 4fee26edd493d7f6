/*
 * Maps drive and group states to the words shown to the user. Constant tables give a value its
 * schema name, TransformState cuts the prefix, and pd_words and dg_words add progress, status and
 * suffixes. The public getters only unpack their protobuf message into these two helpers, so the
 * list and detail forms of a drive or group are worded by the same rules.
 */
#include "jolvoctl/internal/jvoutput/state.h"

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvoutput {
namespace {

struct ValueName {
  int value;
  const char* name;
};

// A value added to the schema needs an entry here too, or it is shown as its number.
constexpr ValueName kPDStates[] = {
    {jvapi::PDS_UNKNOWN, "PDS_UNKNOWN"},
    {jvapi::PDS_ONLINE, "PDS_ONLINE"},
    {jvapi::PDS_FAILED, "PDS_FAILED"},
    {jvapi::PDS_OFFLINE, "PDS_OFFLINE"},
    {jvapi::PDS_REBUILD, "PDS_REBUILD"},
    {jvapi::PDS_MISSING, "PDS_MISSING"},
    {jvapi::PDS_UNCONFIGURED_GOOD, "PDS_UNCONFIGURED_GOOD"},
    {jvapi::PDS_UNCONFIGURED_BAD, "PDS_UNCONFIGURED_BAD"},
    {jvapi::PDS_FOREIGN, "PDS_FOREIGN"},
};

constexpr ValueName kDGStates[] = {
    {jvapi::DGS_UNKNOWN, "DGS_UNKNOWN"},
    {jvapi::DGS_OFFLINE, "DGS_OFFLINE"},
    {jvapi::DGS_OPTIMAL, "DGS_OPTIMAL"},
    {jvapi::DGS_DEGRADED, "DGS_DEGRADED"},
    {jvapi::DGS_PARTIALLY_DEGRADED, "DGS_PARTIALLY_DEGRADED"},
    {jvapi::DGS_RECOVERY, "DGS_RECOVERY"},
    {jvapi::DGS_FAILED, "DGS_FAILED"},
    {jvapi::DGS_INIT, "DGS_INIT"},
    {jvapi::DGS_RESYNC, "DGS_RESYNC"},
    {jvapi::DGS_RESCUE, "DGS_RESCUE"},
};

// The order of the entries is also the order of DgModeWords.
constexpr ValueName kDGModes[] = {
    {jvapi::DGM_UNKNOWN, "DGM_UNKNOWN"}, {jvapi::DGM_RAID0, "DGM_RAID0"}, {jvapi::DGM_RAID1, "DGM_RAID1"},
    {jvapi::DGM_RAID10, "DGM_RAID10"},   {jvapi::DGM_RAID5, "DGM_RAID5"}, {jvapi::DGM_RAID6, "DGM_RAID6"},
};

// Linear search that gives nullptr for an unlisted value, which lets each caller choose its own
// fallback.
template <size_t N>
const char* name_of(const ValueName (&table)[N], int value) {
  for (const ValueName& v : table)
    if (v.value == value) return v.name;
  return nullptr;
}

// Works in doubles, so an end of zero gives "nan" or "inf" in the text instead of an integer
// division by zero.
std::string percent(double cur, double end) { return Sprintf("%2.2f%%", 100.0 * cur / end); }

// `cur` and `end`, like the two group IDs, are neighbours of the same type: a swapped pair would
// compile and give wrong words.
StateWords pd_words(int state, int dg_state, uint64_t cur, uint64_t end, int dg_id, int rebuilding_dg_id,
                    const std::string& hotspare) {
  StateWords w;
  w.state = TransformState(PDStateName(state));
  if (state == jvapi::PDS_REBUILD) {
    w.progress = percent(static_cast<double>(cur), static_cast<double>(end));
    // The group's state decides the status of a drive in rebuild. The IDs count only in recovery,
    // where the group being rebuilt is "in-progress" and another one waits as "pending".
    switch (dg_state) {
      case jvapi::DGS_RECOVERY: w.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending"; break;
      case jvapi::DGS_FAILED:
      case jvapi::DGS_RESCUE: w.status = "failed"; break;
      case jvapi::DGS_RESYNC: w.status = "pending"; break;
      default: w.status = "in-progress"; break;
    }
    // Returns before the hotspare suffix, which is therefore added only outside a rebuild.
    return w;
  }
  if (!hotspare.empty()) w.state += " (HOTSPARE: " + hotspare + ")";
  return w;
}

StateWords dg_words(int state, uint64_t cur, uint64_t end, int dg_id, int rebuilding_dg_id, bool cc_running,
                    bool cc_error) {
  StateWords w;
  w.state = TransformState(DGStateName(state));
  // Gives "(cc)", "(!)" or "(cc!)", so OPTIMAL with both flags set reads "OPTIMAL(cc!)".
  if (cc_running || cc_error) w.state += std::string("(") + (cc_running ? "cc" : "") + (cc_error ? "!" : "") + ")";
  // Used only in the three states below; in the others status stays empty.
  std::string status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
  if (state == jvapi::DGS_RECOVERY) {
    w.status = status;
  } else if (state == jvapi::DGS_INIT || state == jvapi::DGS_RESYNC) {
    w.progress = percent(static_cast<double>(cur), static_cast<double>(end));
    w.status = status;
  }
  return w;
}

}  // namespace

std::string TransformState(const std::string& name) {
  // Cuts at the first "_" only: "PDS_UNCONFIGURED_GOOD" keeps its second one and becomes
  // "UNCONFIGURED_GOOD".
  size_t us = name.find('_');
  return us == std::string::npos ? name : name.substr(us + 1);
}

std::string PDStateName(int value) {
  const char* n = name_of(kPDStates, value);
  // The number has no "_", so TransformState later passes it through unchanged.
  return n ? n : std::to_string(value);
}

std::string DGStateName(int value) {
  const char* n = name_of(kDGStates, value);
  return n ? n : std::to_string(value);
}

std::string EnumName(jvapi::DriveGroupState value) {
  const char* n = name_of(kDGStates, value);
  return n ? n : "";
}

std::string EnumName(jvapi::DriveGroupMode value) {
  const char* n = name_of(kDGModes, value);
  return n ? n : "";
}

const std::vector<DgModeWord>& DgModeWords() {
  // Built on the first call and kept for the rest of the run, so callers may hold the reference.
  static const std::vector<DgModeWord> words = [] {
    std::vector<DgModeWord> out;
    // DGM_UNKNOWN is left out because no group can be created with it. The other entries give
    // RAID0, RAID1, RAID10, RAID5 and RAID6.
    for (const ValueName& m : kDGModes)
      if (m.value != jvapi::DGM_UNKNOWN) out.push_back({static_cast<jvapi::DriveGroupMode>(m.value), TransformState(m.name)});
    return out;
  }();
  return words;
}

std::vector<std::string> DgModeWordList() {
  std::vector<std::string> out;
  for (const DgModeWord& m : DgModeWords()) out.push_back(m.word);
  return out;
}

// The message types are unrelated classes with accessors of the same names, so each getter passes
// the fields one by one.
StateWords GetPDIState(const jvapi::PhysicalDriveDetailInfo& pd) {
  return pd_words(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(), pd.dg_id(),
                  pd.rebuilding_dg_id(), pd.hotspare());
}

StateWords GetPDAState(const jvapi::PhysicalDriveInfo& pd) {
  return pd_words(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(), pd.dg_id(),
                  pd.rebuilding_dg_id(), pd.hotspare());
}

StateWords GetDGIState(const jvapi::DriveGroupInfo& dg) {
  return dg_words(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(), dg.rebuilding_dg_id(),
                  dg.cc_running(), dg.cc_error());
}

StateWords GetDGAState(const jvapi::DriveGroupAbstract& dg) {
  return dg_words(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(), dg.rebuilding_dg_id(),
                  dg.cc_running(), dg.cc_error());
}

}  // namespace jolvoctl::jvoutput
