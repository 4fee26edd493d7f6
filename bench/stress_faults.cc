// Driver failures inside the operations that change the driver's groups: each command the kernel
// driver is sent during a DG create, a VD create and a PD replace fails in turn, on a fresh
// machine each time. After every failure the configuration (in memory and on file), the driver
// and the GPU descriptors must agree, and a restart of the service must come up with the same.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/service_rig.h"
#include "bench/stress.h"
#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/virtual_drive.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"

namespace stress {

namespace {

constexpr int kDrives = 3;

struct Operation {
  const char* name;
  std::function<bool(bench::ServiceRig&)> arrange;
  std::function<grpc::Status(bench::ServiceRig&)> run;
};

grpc::Status create_mirror(bench::ServiceRig& rig) { return rig.create_dg(jvapi::DGM_RAID1, {0, 1}); }

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      {"DG create", [](bench::ServiceRig& r) { return r.create_pds({0, 1}).ok(); }, create_mirror},
      {"VD create", [](bench::ServiceRig& r) { return r.create_pds({0, 1}).ok() && create_mirror(r).ok(); },
       [](bench::ServiceRig& r) { return r.create_vd(0, 32ull << 20); }},
      {"PD replace",
       [](bench::ServiceRig& r) {
         if (!r.create_pds({0, 1}).ok() || !create_mirror(r).ok()) return false;
         // Only a member that is out of service is replaced.
         jvapi::PhysicalDriveEditRequest req;
         req.set_pd_id(1);
         req.set_attr("marker");
         req.set_val("offline");
         jvapi::PhysicalDriveEditReply reply;
         return r.service().PhysicalDriveEdit(nullptr, &req, &reply).ok();
       },
       [](bench::ServiceRig& r) {
         jvapi::PhysicalDriveReplaceRequest req;
         req.set_old_pd_id(1);
         req.set_new_dev(bench::ServiceRig::nqn(2));
         jvapi::PhysicalDriveReplaceReply reply;
         return r.service().PhysicalDriveReplace(nullptr, &req, &reply);
       }},
  };
  return table;
}

// Groups with their members, and VDs by driver key: one side's view.
struct Layout {
  std::map<int, std::vector<std::string>> dgs;
  std::set<uint32_t> vds;
  bool operator==(const Layout&) const = default;
};

Layout layout_of(const jvapi::JolvoConfig& m) {
  Layout l;
  for (auto& [id, dg] : m.dg_map()) {
    // The map's own order is not the members' order.
    std::map<int, std::string> by_index(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
    auto& members = l.dgs[id];
    for (auto& [index, guid] : by_index) members.push_back(guid);
    for (auto& [vd, v] : dg.virtual_drives_map()) l.vds.insert(vd_key(id, vd));
  }
  return l;
}

std::string describe(const Layout& l) {
  std::string t;
  for (auto& [id, members] : l.dgs) {
    t += "DG" + std::to_string(id) + "(";
    for (auto& m : members) t += m.substr(m.size() > 6 ? m.size() - 6 : 0) + " ";
    t += ") ";
  }
  t += std::to_string(l.vds.size()) + " VDs";
  return t;
}

// Each drive of the service's map: its id and its drive numbers in the server and the driver.
std::string drives(bench::ServiceRig& rig) {
  std::string t;
  for (auto& [g, pd] : rig.service().physical_drives())
    t += " [" + g + " pd" + std::to_string(pd->pd_id) + " server " + std::to_string(pd->drive_number) + " driver " +
         std::to_string(rig.driver().drive_number_of(g).value_or(-1)) + "]";
  return t;
}

// Empty when entry `index` of DG `dg_id`'s GPU descriptor describes the configured drive `guid`
// as the server and the driver know it.
// A drive that failed a reset, disable or doorbell set-up is missing: it stays a member, out of
// service until it is plugged again. Its entry must say so, and carry the server's drive number
// for it: -1 (255) after a failed reset or disable, which forget the number, the old one after a
// failed mapping. The driver's number is not compared (the controller stays bound to it). Every
// other member runs under the number both sides gave it.
std::string member_disagreement(bench::ServiceRig& rig, int dg_id, size_t index, const std::string& guid) {
  const DgMemberEntry& entry = rig.service().ipc_page()->staged_dg(dg_id).members[index];
  auto pd = rig.service().physical_drives().find(guid);
  if (pd == rig.service().physical_drives().end()) return " is not in the service's drives";
  if (pd->second->state == jvapi::PDS_MISSING) {
    if (entry.state != jvapi::PDS_MISSING || entry.drive_number != static_cast<uint8_t>(pd->second->drive_number))
      return " is missing with the server's drive number " + std::to_string(pd->second->drive_number) +
             ", but its GPU descriptor entry is drive number " + std::to_string(entry.drive_number) + " in state " +
             std::to_string(entry.state);
    return {};
  }
  auto number = rig.driver().drive_number_of(guid);
  if (!number || entry.drive_number != *number || pd->second->drive_number != static_cast<int>(*number))
    return " of the GPU descriptor is drive number " + std::to_string(entry.drive_number) + ", the server's is " +
           std::to_string(pd->second->drive_number) + ", the driver's is " +
           (number ? std::to_string(*number) : std::string("none"));
  return {};
}

// Empty when the configuration in memory and on file, the driver and the GPU descriptors agree;
// else what differs.
// A VD the driver refused to start keeps its record by design (`unstarted_vds`); a start-up
// brings it up.
std::string disagreement(bench::ServiceRig& rig, bool unstarted_vds = false) {
  const jvapi::JolvoConfig& memory = rig.config().message();
  jvapi::JolvoConfig file;
  std::string bytes;
  if (read_file_content(config_file_path(), bytes, false) < 0 || !file.ParseFromString(bytes))
    return "the configuration file does not parse";
  Layout want = layout_of(memory);
  if (!(layout_of(file) == want))
    return "the file's groups or VDs differ from memory's: " + describe(layout_of(file)) + " on file, " +
           describe(want) + " in memory";
  // The device would fault on such a run; the simulated one refuses it.
  for (auto& e : sim::journal("gpu").entries())
    if (e.what.starts_with("queue set-up fault")) return "the GPU was given a run it refused: " + e.what;
  sim::KernelDriver& driver = rig.driver();
  sim::json status = driver.control("status", sim::json::object());
  const IPCPage* ipc = rig.service().ipc_page();
  for (int id = 0; id < kDgSlots; ++id) {
    auto it = want.dgs.find(id);
    bool configured = it != want.dgs.end();
    std::string dg = "DG" + std::to_string(id);
    if (configured != driver.dg_exists(id))
      return dg + (configured ? " is configured but not in the driver" : " is in the driver but not configured");
    uint8_t gpu_members = ipc ? ipc->staged_dg(id).member_count : 0;
    if (!configured) {
      if (gpu_members != 0) return dg + " has an active GPU descriptor but no configuration";
      continue;
    }
    size_t driver_members = status["dg_slots"][std::to_string(id)]["members"].get<size_t>();
    if (driver_members != it->second.size())
      return dg + ": the driver has " + std::to_string(driver_members) + " members, the configuration " +
             std::to_string(it->second.size());
    if (gpu_members != 0 && gpu_members != it->second.size()) return dg + ": the GPU descriptor's member count differs";
    for (size_t i = 0; gpu_members && i < it->second.size(); ++i) {
      if (std::string why = member_disagreement(rig, id, i, it->second[i]); !why.empty())
        return dg + ": member " + std::to_string(i) + why + drives(rig);
    }
  }
  size_t started = 0;
  for (uint32_t key : want.vds) {
    if (driver.vd_exists(key)) ++started;
    else if (!unstarted_vds) return "VD key " + std::to_string(key) + " is configured but not in the driver";
  }
  if (status["vds"].size() != started) return "the driver has VDs that are not configured";
  return {};
}

// One failed step: returns empty when everything agreed before and after the restart.
std::string one_step(const Operation& op, uint32_t nth, bool* fired) {
  sim::clear_journals();
  bench::ServiceRig rig(kDrives);
  if (!rig.start() || !op.arrange(rig)) return "the machine could not be set up";
  int rule = sim::faults().add({.fn = "KernelDriver", .nth = nth, .times = 1, .label = "stress"});
  grpc::Status s = op.run(rig);
  *fired = sim::faults().fired(rule) > 0;
  sim::faults().clear();
  // Failed or done: either way the sides must agree.
  if (std::string why = disagreement(rig, /*unstarted_vds=*/true); !why.empty())
    return "after the failure (the call answered " + std::to_string(s.error_code()) + " \"" + s.error_message() +
           "\"): " + why;
  Layout before = layout_of(rig.config().message());
  if (!rig.restart()) return "the restart did not come up";
  if (std::string why = disagreement(rig); !why.empty()) return "after the restart: " + why;
  if (!(layout_of(rig.config().message()) == before)) return "the restart changed the groups or VDs";
  return {};
}

// How many driver commands the operation sends.
uint32_t count_steps(const Operation& op) {
  sim::clear_journals();
  bench::ServiceRig rig(kDrives);
  if (!rig.start() || !op.arrange(rig)) {
    std::fprintf(stderr, "faults: %s: the machine could not be set up\n", op.name);
    return 0;
  }
  int rule = sim::faults().add({.fn = "KernelDriver", .nth = 1u << 30, .times = 1, .label = "count"});
  grpc::Status s = op.run(rig);
  if (!s.ok()) {
    std::fprintf(stderr, "faults: %s fails without a fault: %s\n", op.name, s.error_message().c_str());
    return 0;
  }
  if (std::string why = disagreement(rig); !why.empty()) {
    std::fprintf(stderr, "faults: %s without a fault: %s\n", op.name, why.c_str());
    return 0;
  }
  uint32_t seen = 0;
  for (auto& st : sim::faults().status())
    if (st.id == rule) seen = st.seen;
  sim::faults().clear();
  return seen;
}

}  // namespace

Tally driver_faults(const Options& o) {
  Tally t;
  auto start = std::chrono::steady_clock::now();
  // Every failure is logged as an error by design; the stress prints only its own findings.
  auto level = jolvo_log()->level();
  jolvo_log()->set_level(spdlog::level::off);
  std::string report;
  for (const Operation& op : operations()) {
    uint32_t steps = count_steps(op);
    if (steps == 0) {
      std::fprintf(stderr, "faults: %s: the operation sends no driver command, or its machine does not start\n",
                   op.name);
      ++t.failed;
      continue;
    }
    // A short run spreads its steps over the whole operation.
    uint32_t runs = o.fault_steps > 0 ? std::min<uint32_t>(steps, static_cast<uint32_t>(o.fault_steps)) : steps;
    int fired = 0;
    for (uint32_t i = 0; i < runs; ++i) {
      uint32_t nth = runs == steps ? i + 1 : 1 + i * steps / runs;
      bool hit = false;
      std::string why = one_step(op, nth, &hit);
      fired += hit;
      if (why.empty()) {
        ++t.passed;
      } else {
        ++t.failed;
        std::fprintf(stderr, "faults: %s, driver command %u failed: %s\n", op.name, nth, why.c_str());
      }
    }
    report += std::string(report.empty() ? "" : ", ") + op.name + " " + std::to_string(runs) + " of " +
              std::to_string(steps) + " steps (" + std::to_string(fired) + " failures met)";
  }
  jolvo_log()->set_level(level);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("driver faults: %s; %d agreed, %d did not, %.1f s\n", report.c_str(), t.passed, t.failed, seconds);
  return t;
}

}  // namespace stress
