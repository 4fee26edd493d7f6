// Parts d and e: jolvo_server running a loop of DG create, VD create, a rebuild (a member marked
// offline, then online), VD delete and DG delete. Part d kills it with SIGKILL at random moments;
// part e makes the file system refuse the configuration file's writes (ERROR_DISK_FULL) for
// stretches of the loop, then allows them again and kills it. After each kill the files it left
// are checked, the server is started again over them, and its lists must agree with the
// configuration and keep every change it answered as done.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_rig.h"
#include "bench/stress.h"
#include "jolvoapi_private.pb.h"
#include "metadata/meta_header.h"

namespace stress {

namespace {

using Clock = std::chrono::steady_clock;

// PD0 and PD1 on the first two controllers: one RAID1 group; PD1 is the member rebuilt.
constexpr int kDrives = 2;
constexpr uint64_t kVdBytes = 32ull << 20;
constexpr uint32_t kDiskFull = 112;  // ERROR_DISK_FULL
// The answer of an operation whose configuration save failed (the change is kept in memory).
constexpr int kNotSaved = 13;
constexpr const char* kConfFile = "/drives/C/Program Files/Tessaradisk/conf/jolvo.conf";
// The metadata area's distance from the end of a drive.
constexpr int64_t kMetaReserve = 67108864;
// Fast enough that a rebuild of the group takes well under a second.
constexpr const char* kRebuildSpeed = "blocks_per_second=160000";

// What the loop has made: the group, its VD, PD1 marked offline.
struct Layout {
  bool dg = false;
  bool vd = false;
  bool pd1_offline = false;
  bool operator==(const Layout&) const = default;
};

std::string describe(const Layout& l) {
  std::string t = !l.dg ? "no DG" : l.vd ? "DG0 with VD0" : "DG0 without VD";
  return t + (l.pd1_offline ? ", PD1 offline" : "");
}

struct Answer {
  int code = 0;
  std::string message;
  bool lost = false;  // no answer came: the server went away during the call
};

std::unique_ptr<grpc::ClientContext> context() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return c;
}

// The call's status, else the first per-id failure of its reply.
Answer answer_of(const grpc::Status& s,
                 const google::protobuf::RepeatedPtrField<jvapi::FailedIDStatus>* failed = nullptr) {
  if (s.error_code() == grpc::StatusCode::UNAVAILABLE || s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
      s.error_code() == grpc::StatusCode::CANCELLED)
    return {static_cast<int>(s.error_code()), s.error_message(), true};
  if (!s.ok()) return {static_cast<int>(s.error_code()), s.error_message(), false};
  if (failed && !failed->empty()) return {static_cast<int>((*failed)[0].code()), (*failed)[0].error_message(), false};
  return {};
}

using Api = jvapi::JolvoAPIPublic::Stub;

Answer dg_create(Api& api) {
  jvapi::DriveGroupCreateRequest req;
  req.add_pd_ids(0);
  req.add_pd_ids(1);
  req.set_mode(jvapi::DGM_RAID1);
  req.set_init_type(jvapi::DGIT_FORCE_CLEAN);
  jvapi::DriveGroupCreateReply reply;
  return answer_of(api.DriveGroupCreate(context().get(), req, &reply));
}

Answer vd_create(Api& api) {
  jvapi::VirtualDriveCreateRequest req;
  req.set_dg_id(0);
  req.set_size(kVdBytes);
  jvapi::VirtualDriveCreateReply reply;
  return answer_of(api.VirtualDriveCreate(context().get(), req, &reply));
}

Answer pd1_marker(Api& api, const char* marker) {
  jvapi::PhysicalDriveEditRequest req;
  req.set_pd_id(1);
  req.set_attr("marker");
  req.set_val(marker);
  jvapi::PhysicalDriveEditReply reply;
  return answer_of(api.PhysicalDriveEdit(context().get(), req, &reply));
}

Answer vd_delete(Api& api) {
  jvapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(0);
  req.add_vd_ids(0);
  jvapi::VirtualDriveDeleteReply reply;
  grpc::Status s = api.VirtualDriveDelete(context().get(), req, &reply);
  return answer_of(s, &reply.failed_vds());
}

Answer dg_delete(Api& api) {
  jvapi::DriveGroupDeleteRequest req;
  req.add_dg_ids(0);
  jvapi::DriveGroupDeleteReply reply;
  grpc::Status s = api.DriveGroupDelete(context().get(), req, &reply);
  return answer_of(s, &reply.failed_dgs());
}

// What the server lists: its groups, VDs and PDs.
struct Lists {
  jvapi::DriveGroupListReply dgs;
  jvapi::VirtualDriveListReply vds;
  jvapi::PhysicalDriveListReply pds;
};

bool list_all(Api& api, Lists& out, std::string& why) {
  jvapi::DriveGroupListRequest dg_req;
  dg_req.set_all(true);
  jvapi::VirtualDriveListRequest vd_req;
  vd_req.set_all(true);
  jvapi::PhysicalDriveListRequest pd_req;
  pd_req.set_all(true);
  grpc::Status s = api.DriveGroupList(context().get(), dg_req, &out.dgs);
  if (s.ok()) s = api.VirtualDriveList(context().get(), vd_req, &out.vds);
  if (s.ok()) s = api.PhysicalDriveList(context().get(), pd_req, &out.pds);
  if (!s.ok()) why = "a list call failed: " + s.error_message();
  return s.ok();
}

// The rebuild the loop started has ended: the group is optimal with both members online.
bool rebuilt(const Lists& l) {
  if (l.dgs.drive_groups_size() != 1 || l.dgs.drive_groups(0).state() != jvapi::DGS_OPTIMAL) return false;
  for (auto& pd : l.pds.physical_drives())
    if (pd.state() != jvapi::PDS_ONLINE) return false;
  return true;
}

// One step of the loop; the layout after step i is kLayouts[i + 1], after the last kLayouts[0].
struct Step {
  const char* name;
  std::function<Answer(Api&)> run;
  bool after_rebuild = false;  // waits for the rebuild the step before started
};

const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"DG create", dg_create},
      {"VD create", vd_create},
      {"PD1 offline", [](Api& a) { return pd1_marker(a, "offline"); }},
      {"PD1 online", [](Api& a) { return pd1_marker(a, "online"); }},
      {"VD delete", vd_delete, true},
      {"DG delete", dg_delete},
  };
  return table;
}

const Layout kLayouts[] = {{false, false, false}, {true, false, false}, {true, true, false},
                           {true, true, true},    {true, true, false},  {true, false, false}};
constexpr int kPositions = 6;

int next(int pos) { return (pos + 1) % kPositions; }

// --- the checks

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool read_at(const std::string& path, int64_t offset, void* buffer, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
  return static_cast<size_t>(in.gcount()) == length;
}

// The layout a configuration holds; empty `why` when nothing of it is half made.
Layout layout_of(const jvapi::JolvoConfig& m, std::string& why) {
  Layout l;
  auto pd = [&](int id) -> const jvapi::PhysicalDriveConfig* {
    auto it = m.pd_map_v3().find(id);
    return it == m.pd_map_v3().end() ? nullptr : &it->second;
  };
  if (m.pd_map_v3().size() != kDrives || !pd(0) || !pd(1)) {
    why = "the configuration holds " + std::to_string(m.pd_map_v3().size()) + " PD records, not PD0 and PD1";
    return l;
  }
  l.pd1_offline = pd(1)->flags() & jvapi::PDF_DISABLED;
  if (m.dg_map().size() > 1 || (m.dg_map().size() == 1 && !m.dg_map().contains(0))) {
    why = "the configuration holds a DG the loop never made";
    return l;
  }
  l.dg = m.dg_map().contains(0);
  int member_dg = l.dg ? 0 : -1;
  if (pd(0)->dg_id() != member_dg || pd(1)->dg_id() != member_dg) {
    why = "PD records name DG " + std::to_string(pd(0)->dg_id()) + " and " + std::to_string(pd(1)->dg_id()) +
          " beside " + describe(l);
    return l;
  }
  if (!l.dg) return l;
  const auto& dg = m.dg_map().at(0);
  if (dg.mode() != jvapi::DGM_RAID1 || dg.physical_drives_map().size() != 2 ||
      !dg.physical_drives_map().contains(0) || dg.physical_drives_map().at(0) != pd(0)->guid() ||
      !dg.physical_drives_map().contains(1) || dg.physical_drives_map().at(1) != pd(1)->guid()) {
    why = "DG0's record is not the RAID1 of PD0 and PD1";
    return l;
  }
  if (dg.virtual_drives_map().size() > 1 || (dg.virtual_drives_map().size() == 1 && !dg.virtual_drives_map().contains(0))) {
    why = "DG0 holds a VD the loop never made";
    return l;
  }
  l.vd = dg.virtual_drives_map().contains(0);
  if (l.vd && dg.virtual_drives_map().at(0).block_num() != kVdBytes / 4096) {
    why = "VD0's record has " + std::to_string(dg.virtual_drives_map().at(0).block_num()) + " blocks";
    return l;
  }
  return l;
}

std::string describe(const std::vector<int>& positions) {
  std::string t;
  for (int p : positions) t += (t.empty() ? "" : " or ") + describe(kLayouts[p]);
  return t;
}

// The position of `l` among `allowed`, or -1.
int position_of(const Layout& l, const std::vector<int>& allowed) {
  for (int p : allowed)
    if (kLayouts[p] == l) return p;
  return -1;
}

// The configuration file and the drive copies a killed server left. Empty when the file decodes,
// holds one of the `allowed` positions whole, and every copy is the file's, refused by its
// checksum, or older as a cut save (or the offline member's missed saves) leaves it.
std::string check_left(const std::string& folder, const std::vector<int>& allowed, jvapi::JolvoConfig& file,
                       int& refused) {
  const std::string bytes = read_all(folder + kConfFile);
  if (bytes.empty() || !file.ParseFromString(bytes)) return "the configuration file does not decode";
  std::string why;
  Layout l = layout_of(file, why);
  if (!why.empty()) return "the configuration file: " + why;
  if (position_of(l, allowed) < 0)
    return "the configuration file holds " + describe(l) + " after answers that made " + describe(allowed);
  for (int i = 0; i < kDrives; ++i) {
    const std::string image = folder + "/disks/nvme" + std::to_string(i) + ".img";
    std::ifstream in(image, std::ios::binary | std::ios::ate);
    int64_t offset = static_cast<int64_t>(in.tellg()) / 4096 * 4096 - kMetaReserve;
    MetaHeaderBytes header{};
    if (!read_at(image, offset, header.data(), header.size())) return "PD" + std::to_string(i) + ": no header";
    MetaHeaderCheck check = check_meta_header(header, file.uuid_low(), file.uuid_high());
    if (check.verdict == MetaHeaderVerdict::bad_header_crc) {
      ++refused;
      continue;
    }
    if (check.verdict != MetaHeaderVerdict::valid)
      return "PD" + std::to_string(i) + ": a header neither valid nor refused by its checksum";
    std::string copy(check.header.JolvoConfSize, '\0');
    if (copy.empty() || copy.size() > kMetaConfigMaxSize ||
        !read_at(image, offset + kMetaHeaderSize, copy.data(), copy.size()))
      return "PD" + std::to_string(i) + ": a valid header with a copy of " + std::to_string(copy.size()) + " bytes";
    if (!check_meta_config(check.header, std::span(reinterpret_cast<const uint8_t*>(copy.data()), copy.size()))) {
      ++refused;
      continue;
    }
    jvapi::JolvoConfig m;
    if (!m.ParseFromString(copy)) return "PD" + std::to_string(i) + ": a copy that passes its checksum does not decode";
    uint64_t e = m.config_epoch(), fe = file.config_epoch();
    bool current = e == fe && copy == bytes;
    // A save cut between the file and the copies; PD1 also misses the saves made while it is offline.
    bool older = e + 1 == fe || (i == 1 && e < fe);
    if (!current && !older)
      return "PD" + std::to_string(i) + ": a whole copy of epoch " + std::to_string(e) + " beside the file's " +
             std::to_string(fe);
  }
  return {};
}

// After a restart: the configuration file still holds `before`, whole, and the lists agree
// with it.
std::string check_restarted(bench::ServerRig& rig, const Layout& before) {
  jvapi::JolvoConfig file;
  if (!file.ParseFromString(read_all(rig.folder() + kConfFile)))
    return "after the restart the configuration file does not decode";
  std::string why;
  Layout l = layout_of(file, why);
  if (!why.empty()) return "after the restart, the configuration file: " + why;
  if (!(l == before)) return "the restart turned " + describe(before) + " into " + describe(l);
  Lists lists;
  if (!list_all(*rig.stub(true), lists, why)) return why;
  std::set<int> pd_ids;
  for (auto& pd : lists.pds.physical_drives()) {
    pd_ids.insert(pd.pd_id());
    if (pd.pd_id() == 1 && (pd.state() == jvapi::PDS_OFFLINE) != l.pd1_offline)
      return "PD1 is listed in state " + std::to_string(pd.state()) + " beside a configuration of " + describe(l);
  }
  if (pd_ids != std::set<int>{0, 1}) return "the PD list is not PD0 and PD1";
  if (lists.dgs.drive_groups_size() != (l.dg ? 1 : 0)) return "the DG list disagrees with " + describe(l);
  if (l.dg) {
    const auto& dg = lists.dgs.drive_groups(0);
    if (dg.dg_id() != 0 || dg.mode() != jvapi::DGM_RAID1 || dg.pd_ids_size() != 2 || dg.pd_ids(0) != 0 ||
        dg.pd_ids(1) != 1 || dg.vd_num() != (l.vd ? 1 : 0))
      return "DG0 is listed other than its record: " + dg.ShortDebugString();
  }
  if (lists.vds.virtual_drives_size() != (l.vd ? 1 : 0)) return "the VD list disagrees with " + describe(l);
  if (l.vd) {
    const auto& vd = lists.vds.virtual_drives(0);
    if (vd.dg_id() != 0 || vd.vd_id() != 0 || vd.block_num() != kVdBytes / 4096)
      return "VD0 is listed other than its record: " + vd.ShortDebugString();
  }
  return {};
}

// Starts the server with the simulated rebuild speed set; on a fresh machine, also its PDs.
std::string bring_up(bench::ServerRig& rig, bool first) {
  if (!rig.start()) return "the server does not come up: " + rig.error();
  if (auto o = rig.sim({"gpu", "speed", kRebuildSpeed}); o.status != 0) return "jolvo-sim gpu speed: " + o.output;
  if (!first) return {};
  jvapi::PhysicalDriveCreateRequest req;
  for (int i = 0; i < kDrives; ++i) req.add_nvme_devs(rig.nqn(i));
  jvapi::PhysicalDriveCreateReply reply;
  grpc::Status s = rig.stub(true)->PhysicalDriveCreate(context().get(), req, &reply);
  if (!s.ok()) return "PD create: " + s.error_message();
  for (auto& r : reply.pds())
    if (r.code() != 0) return "PD create of " + r.reqname() + ": " + r.error_message();
  return {};
}

// Waits for the rebuild a step started; false when `stop` ends the wait, a list call fails or it
// takes a minute.
bool wait_rebuilt(Api& api, const std::atomic<bool>& stop, std::string& why) {
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!stop && Clock::now() < end) {
    Lists l;
    if (!list_all(api, l, why)) return false;
    if (rebuilt(l)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!stop) why = "the rebuild did not end within a minute";
  return false;
}

// The loop of part d on a thread of its own until the server goes away or `stop`.
struct Loop {
  std::unique_ptr<Api> api;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  int pos = 0;             // the position the answered steps made
  bool in_flight = false;  // a call went out and got no answer
  bool rebuilding = false;  // waiting for the rebuild to end
  int steps_done = 0;
  int limit = 0;  // steps to make; 0: until stopped
  std::string fault;

  void run() {
    while (!stop && (limit == 0 || steps_done < limit)) {
      const Step& step = steps()[pos];
      std::string why;
      rebuilding = step.after_rebuild;
      if (step.after_rebuild && !wait_rebuilt(*api, stop, why)) {
        // A wait cut by the kill is no finding; a list call the kill broke neither.
        if (!stop && why.find("list call") == std::string::npos) fault = why;
        return;
      }
      {
        std::lock_guard lock(mutex);
        rebuilding = false;
        in_flight = true;
      }
      Answer a = step.run(*api);
      std::lock_guard lock(mutex);
      if (a.lost) return;  // in_flight stays: the step may or may not have been made
      in_flight = false;
      if (a.code != 0) {
        fault = std::string(step.name) + " answered " + std::to_string(a.code) + " \"" + a.message + "\"";
        return;
      }
      pos = next(pos);
      ++steps_done;
    }
  }
};

void report_fault(Tally& t, const char* part, int n, const std::string& why) {
  ++t.failed;
  std::fprintf(stderr, "%s: round %d: %s\n", part, n, why.c_str());
}

// After a kill: the files it left, then a restart and its lists. Empty when all agree; `pos`
// becomes the position found.
std::string after_kill(bench::ServerRig& rig, const std::vector<int>& allowed, int& pos, int& refused) {
  jvapi::JolvoConfig file;
  if (std::string why = check_left(rig.folder(), allowed, file, refused); !why.empty()) return why;
  std::string why;
  Layout l = layout_of(file, why);
  pos = position_of(l, allowed);
  if (why = bring_up(rig, false); !why.empty()) return why;
  return check_restarted(rig, l);
}

// The server up on its fresh machine with its PDs; else the fault is counted.
bool first_start(bench::ServerRig& rig, Tally& t, const char* part) {
  std::string why = bring_up(rig, true);
  if (!why.empty()) report_fault(t, part, 0, why);
  return why.empty();
}

}  // namespace

Tally server_kills(const Options& o) {
  Tally t;
  auto start = Clock::now();
  bench::ServerRig rig(kDrives);
  if (!first_start(rig, t, "server kills")) return t;
  // One whole cycle unkilled gives the span the kills are spread over.
  Loop first;
  first.api = rig.stub(true);
  first.limit = kPositions;
  auto cycle_start = Clock::now();
  first.run();
  if (!first.fault.empty() || first.pos != 0) {
    report_fault(t, "server kills", 0, "the loop without a kill: " + first.fault);
    return t;
  }
  auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cycle_start);
  std::mt19937 rng(o.seed);
  std::uniform_int_distribution<int64_t> delay(0, cycle.count());
  int pos = 0, refused = 0, answered = kPositions, in_flight = 0, in_rebuild = 0;
  for (int k = 1; k <= o.server_kills; ++k) {
    // A rebuild a restart resumed is let end first, but for every fourth kill: else the loop
    // would seldom get past it.
    if (k % 4 != 0 && steps()[pos].after_rebuild) {
      std::string why;
      std::atomic<bool> never{false};
      if (!wait_rebuilt(*rig.stub(true), never, why)) {
        report_fault(t, "server kills", k, "after the restart: " + why);
        break;
      }
    }
    Loop loop;
    loop.api = rig.stub(true);
    loop.pos = pos;
    std::thread runner([&] { loop.run(); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    loop.stop = true;
    rig.kill();
    runner.join();
    answered += loop.steps_done;
    in_rebuild += loop.rebuilding;
    if (!loop.fault.empty()) {
      report_fault(t, "server kills", k, "before the kill: " + loop.fault);
      break;
    }
    std::vector<int> allowed = {loop.pos};
    if (loop.in_flight) {
      allowed.push_back(next(loop.pos));
      ++in_flight;
    }
    if (std::string why = after_kill(rig, allowed, pos, refused); !why.empty()) {
      report_fault(t, "server kills", k,
                   "killed during " + std::string(steps()[loop.pos].name) + ": " + why + " (machine kept in " +
                       rig.folder() + ")");
      rig.keep_folder();
      break;
    }
    ++t.passed;
  }
  rig.stop();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "server kills: %d kills over a cycle of %.0f ms (%d during a call, %d during a rebuild), %d steps answered, %d "
      "drive copies refused by their checksum; %d agreed, %d did not, %.1f s\n",
      t.passed + t.failed, cycle.count() / 1000.0, in_flight, in_rebuild, answered, refused, t.passed, t.failed,
      seconds);
  return t;
}

Tally disk_full(const Options& o) {
  Tally t;
  auto start = Clock::now();
  bench::ServerRig rig(kDrives);
  if (!first_start(rig, t, "disk full")) return t;
  std::mt19937 rng(o.seed ^ 0x5eed);
  std::bernoulli_distribution toggle(0.5);
  int pos = 0, refused = 0, done = 0, not_saved = 0, retried = 0;
  const std::vector<std::string> refuse = {"live", "faults", "add", "fn=WriteFile", "path=jolvo.conf",
                                           "error=" + std::to_string(kDiskFull)};
  const std::vector<std::string> allow = {"live", "faults", "clear"};
  for (int round = 1; round <= o.full_rounds; ++round) {
    std::string fault;
    // The positions the file may hold after the kill: from the last one answered done.
    std::vector<int> allowed = {pos};
    bool full = false;
    auto api = rig.stub(true);
    for (int i = 0; i < kPositions && fault.empty(); ++i) {
      if (toggle(rng)) {
        full = !full;
        auto r = rig.sim(full ? refuse : allow);
        if (r.status != 0) fault = "jolvo-sim live faults: " + r.output;
      }
      const Step& step = steps()[pos];
      std::atomic<bool> never{false};
      if (step.after_rebuild && !wait_rebuilt(*api, never, fault)) break;
      Answer a = step.run(*api);
      if (full && a.code == 0) {
        fault = std::string(step.name) + " answered 0 while the configuration file refused every write";
      } else if (full && (a.code != kNotSaved || a.message.find("could not be saved") == std::string::npos)) {
        fault = std::string(step.name) + " answered " + std::to_string(a.code) + " \"" + a.message +
                "\" for a save the file system refused";
      } else if (!full && a.code != 0) {
        fault = std::string(step.name) + " answered " + std::to_string(a.code) + " \"" + a.message + "\"";
      }
      if (!fault.empty()) break;
      pos = next(pos);
      // A change answered done must be on file; one answered not saved may be, once retried.
      if (a.code == 0) {
        allowed = {pos};
        ++done;
      } else {
        allowed.push_back(pos);
        ++not_saved;
      }
    }
    if (fault.empty() && full && rig.sim(allow).status != 0) fault = "jolvo-sim live faults clear";
    // The worker saves what it could not: give it a few passes to.
    if (fault.empty()) {
      auto end = Clock::now() + std::chrono::seconds(5);
      jvapi::JolvoConfig file;
      while (Clock::now() < end) {
        std::string why;
        if (file.ParseFromString(read_all(rig.folder() + kConfFile)) && layout_of(file, why) == kLayouts[pos] &&
            why.empty()) {
          ++retried;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    rig.kill();
    if (fault.empty()) {
      if (std::string why = after_kill(rig, allowed, pos, refused); !why.empty()) fault = why;
    } else if (std::string why = bring_up(rig, false); !why.empty()) {
      fault += "; then " + why;
    } else {
      // Go on from whatever the server came up with.
      jvapi::JolvoConfig file;
      std::string ignored;
      file.ParseFromString(read_all(rig.folder() + kConfFile));
      std::vector<int> any = {0, 1, 2, 3, 4, 5};
      pos = std::max(0, position_of(layout_of(file, ignored), any));
    }
    if (fault.empty()) {
      ++t.passed;
    } else {
      report_fault(t, "disk full", round, fault);
      if (!rig.running()) break;
    }
  }
  rig.stop();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "disk full: %d rounds, %d steps answered done, %d answered not saved, the retry saved the last state in %d "
      "rounds, %d drive copies refused by their checksum; %d agreed, %d did not, %.1f s\n",
      t.passed + t.failed, done, not_saved, retried, refused, t.passed, t.failed, seconds);
  return t;
}

}  // namespace stress
