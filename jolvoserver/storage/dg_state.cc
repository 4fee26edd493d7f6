// The DG state derived from its members, and the DG's staged descriptor for the GPU kernels.
#include <cstring>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/record_bytes.h"

using jvapi::DGF_INCONSISTENT;
using jvapi::DGF_INIT;
using jvapi::DGF_RESCUE;
using jvapi::DGF_RESYNC;
using jvapi::DGF_ZERO_INIT;
using jvapi::DGS_DEGRADED;
using jvapi::DGS_FAILED;
using jvapi::DGS_OFFLINE;
using jvapi::DGS_OPTIMAL;
using jvapi::DGS_RECOVERY;

int dg_state_event(int state) {
  switch (state) {
    case jvapi::DGS_FAILED: return 20000;
    case jvapi::DGS_OFFLINE: return 20001;
    case jvapi::DGS_DEGRADED: return 20002;
    case jvapi::DGS_RESCUE: return 20003;
    case jvapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case jvapi::DGS_OPTIMAL: return 20005;
    case jvapi::DGS_RECOVERY: return 20006;
    case jvapi::DGS_INIT: return 20007;
    case jvapi::DGS_RESYNC: return 20008;
    default: return -1;
  }
}

namespace {

bool online(const PhysicalDrivePtr& pd) { return pd->state == jvapi::PDS_ONLINE; }
bool rebuilding(const PhysicalDrivePtr& pd) { return pd->state == jvapi::PDS_REBUILD; }
bool marked(const PhysicalDrivePtr& pd) { return pd->flags & jvapi::PDF_DEGRADED; }

}  // namespace

int JolvoDriveGroup::evaluate_dg_state() {
  resync_restart = false;
  const bool R = flags & DGF_RESCUE, I = flags & DGF_INIT, Y = flags & DGF_RESYNC;
  const int n = static_cast<int>(members.size());
  const int P = parity_count;
  int S = DGS_OPTIMAL;
  bool A = mode == jvapi::DGM_RAID5 || mode == jvapi::DGM_RAID6;
  bool B = false;
  bool broken = false;

  if ((flags & DGF_INCONSISTENT) && !R) {
    S = DGS_FAILED;
  } else {
    switch (mode) {
      case jvapi::DGM_RAID0:
        for (auto& pd : members) {
          if (online(pd)) continue;
          if (R) {
            if (!rebuilding(pd)) S = DGS_OFFLINE;
          } else if (marked(pd)) {
            S = DGS_FAILED;
            break;
          } else {
            S = DGS_OFFLINE;
          }
        }
        break;

      case jvapi::DGM_RAID1: {
        int good = 0, on = 0, marks = 0, bad = 0;
        for (auto& pd : members) {
          if (online(pd) || rebuilding(pd)) ++good;
          if (online(pd)) {
            ++on;
            continue;
          }
          if (!R && marked(pd)) {
            ++marks;
            if (I) {
              S = DGS_FAILED;
              goto walked;
            }
          }
          if (!(R && rebuilding(pd) && S != DGS_OFFLINE)) {
            ++bad;
            if (I) {
              S = DGS_OFFLINE;
              continue;
            }
          }
          if (marks == n) {
            S = DGS_FAILED;
            goto walked;
          }
          if (bad == n) {
            S = DGS_OFFLINE;
            goto walked;
          }
          S = (rebuilding(pd) || S == DGS_RECOVERY) ? DGS_RECOVERY : DGS_DEGRADED;
        }
        A = on >= 2;
        B = good >= 2;
        break;
      }

      case jvapi::DGM_RAID10:
        for (int i = 0; i < n / 2; ++i) {
          const auto& a = members[i];
          const auto& b = members[n - 1 - i];
          if (I) {
            if (marked(a) || marked(b)) {
              S = DGS_FAILED;
              goto walked;
            }
            if (S == DGS_OFFLINE || !online(a) || !online(b)) {
              S = DGS_OFFLINE;
              continue;
            }
          }
          if (online(a) && online(b)) {
            A = B = true;
          } else if (online(a) || online(b)) {
            const auto& other = online(a) ? b : a;
            if (rebuilding(other) || S == DGS_RECOVERY) {
              S = DGS_RECOVERY;
              B = true;
            } else {
              S = DGS_DEGRADED;
            }
          } else if (R && !rebuilding(a) && !rebuilding(b)) {
            S = DGS_OFFLINE;
          } else {
            S = (marked(a) && marked(b)) ? DGS_FAILED : DGS_OFFLINE;
            goto walked;
          }
        }
        break;

      case jvapi::DGM_RAID5:
      case jvapi::DGM_RAID6: {
        int not_online = 0, marks = 0, bad = 0;
        for (auto& pd : members) {
          if (online(pd)) continue;
          ++not_online;
          if (!R && marked(pd)) {
            ++marks;
            if (I || Y) {
              S = DGS_FAILED;
              goto walked;
            }
          }
          if (!(R && rebuilding(pd) && S != DGS_OFFLINE)) {
            ++bad;
            if (I || Y) {
              S = DGS_OFFLINE;
              continue;
            }
          }
          A = A && not_online < P;
          if (marks > P) {
            S = DGS_FAILED;
            goto walked;
          }
          if (bad > P) {
            S = DGS_OFFLINE;
            goto walked;
          }
          S = (rebuilding(pd) || S == DGS_RECOVERY) ? DGS_RECOVERY : DGS_DEGRADED;
        }
        break;
      }

      default:
        jolvo_log()->error("Unknown DG{} mode: {}", dg_id, static_cast<int>(mode));
        broken = true;
    }
    if (S == DGS_DEGRADED && A) S = jvapi::DGS_PARTIALLY_DEGRADED;
  walked:
    if (R) S = S == DGS_OFFLINE ? DGS_FAILED : jvapi::DGS_RESCUE;
    if (I && S == DGS_OPTIMAL) S = jvapi::DGS_INIT;
    if (Y && S != DGS_FAILED && S != DGS_OFFLINE && S != jvapi::DGS_RESCUE) {
      if (mode == jvapi::DGM_RAID5 || mode == jvapi::DGM_RAID6) {
        S = S == DGS_OPTIMAL ? jvapi::DGS_RESYNC : DGS_FAILED;
      } else if (B) {
        S = jvapi::DGS_RESYNC;
      } else if (S == DGS_DEGRADED) {
        flags &= ~DGF_RESYNC;
      } else {
        jolvo_log()->error("Unexpected DG{} state: {}", dg_id, S);
        broken = true;
      }
    }
    if (S == DGS_FAILED) {
      flags |= DGF_INCONSISTENT;
      flags &= ~(DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT);
    }
  }
  // A broken invariant leaves the state as it was.
  if (broken) return state;

  if (S != state) {
    if (auto db = JolvoEventDB::instance())
      db->add_event(static_cast<uint64_t>(dg_state_event(S)),
                    {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_to_string(state)}});
    state = static_cast<jvapi::DriveGroupState>(S);
  }
  return state;
}

void JolvoDriveGroup::sync_to_gpu() {
  jvapi::CCTask task;
  if (auto config = JolvoConfig::instance()) task = config->message().cc_conf().cur_task();

  uint8_t* d = ipc_page->dg_staged[dg_id];
  put16(d + 0, static_cast<uint16_t>(mode));
  put64(d + 16, block_num);

  const int S = evaluate_dg_state();
  if (!is_dg_state_active(S) || !members_fit("descriptor")) {
    d[4] = 0;
    return;
  }
  d[4] = static_cast<uint8_t>(members.size());
  put16(d + 2, static_cast<uint16_t>(S));
  put64(d + 24, sync_pos);
  d[6] &= 0xFE;
  d[7] = (flags & DGF_ZERO_INIT) ? 1 : 0;

  d[5] = 0;
  if (task.running() && task.cur_idx() >= 0 && task.cur_idx() < task.sub_tasks_size()) {
    const auto& sub = task.sub_tasks(task.cur_idx());
    if (static_cast<int>(sub.dg_id()) == dg_id && (S == DGS_OPTIMAL || S == jvapi::DGS_PARTIALLY_DEGRADED)) {
      d[5] = static_cast<uint8_t>(task.policy());
      put64(d + 24, sub.cur_pos());
    }
  }
  d[8] = (flags & DGF_ZERO_INIT) ? 16 : static_cast<uint8_t>(rebuild_speed);

  for (size_t i = 0; i < members.size(); ++i) {
    auto& pd = members[i];
    uint8_t* e = d + 32 + 8 * i;
    e[0] = static_cast<uint8_t>(pd->drive_number);
    e[1] = static_cast<uint8_t>(pd->state);
    uint8_t type = static_cast<uint8_t>(pd->pd_type);
    if (pd->get_blk_flag()) type |= 0x80;
    if (pd->dblfwd_forced) type |= 0x40;
    e[2] = type;
    e[3] = static_cast<uint8_t>((pd->qlen & 0x0F) | ((pd->lba_shift & 0x0F) << 4));
    put32(e + 4, static_cast<uint32_t>(pd->get_driver_id()));
    pd->mark_rebuild_if_inactive();
  }
}
