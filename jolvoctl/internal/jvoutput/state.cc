#include "jolvoctl/internal/jvoutput/state.h"

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvoutput {
namespace {

std::string percent(double cur, double end) { return Sprintf("%2.2f%%", 100.0 * cur / end); }

StateWords pd_words(int state, int dg_state, uint64_t cur, uint64_t end, int dg_id, int rebuilding_dg_id,
                    const std::string& hotspare) {
  StateWords w;
  w.state = TransformState(PDStateName(state));
  if (state == jvapi::PDS_REBUILD) {
    w.progress = percent(static_cast<double>(cur), static_cast<double>(end));
    switch (dg_state) {
      case jvapi::DGS_RECOVERY: w.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending"; break;
      case jvapi::DGS_FAILED:
      case jvapi::DGS_RESCUE: w.status = "failed"; break;
      case jvapi::DGS_RESYNC: w.status = "pending"; break;
      default: w.status = "in-progress"; break;
    }
    return w;
  }
  if (!hotspare.empty()) w.state += " (HOTSPARE: " + hotspare + ")";
  return w;
}

StateWords dg_words(int state, uint64_t cur, uint64_t end, int dg_id, int rebuilding_dg_id, bool cc_running,
                    bool cc_error) {
  StateWords w;
  w.state = TransformState(DGStateName(state));
  if (cc_running || cc_error) w.state += std::string("(") + (cc_running ? "cc" : "") + (cc_error ? "!" : "") + ")";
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
  size_t us = name.find('_');
  return us == std::string::npos ? name : name.substr(us + 1);
}

std::string PDStateName(int value) {
  const std::string& n = jvapi::PhysicalDriveState_Name(static_cast<jvapi::PhysicalDriveState>(value));
  return n.empty() ? std::to_string(value) : n;
}

std::string DGStateName(int value) {
  const std::string& n = jvapi::DriveGroupState_Name(static_cast<jvapi::DriveGroupState>(value));
  return n.empty() ? std::to_string(value) : n;
}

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
