// Figures of the running server and its client: `list pd` against the least a client can do,
// `list nd` over twice the drives, the "not running" answer against the help text, start-up
// with a full configuration against an empty one, the event list's cost per event against
// sqlite3's per row, and the restore scan against plain reads.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/figures.h"
#include "bench/save_rig.h"
#include "bench/server_rig.h"
#include "bench/service_rig.h"
#include "jolvoctl/internal/subcmd/restore/restore.h"
#include "jolvoctl/internal/subcmd/restore/windowslib.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/os_files.h"
#include "metadata/meta_header.h"
#include "port/os/file.h"
#include "port/sim/machine.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr int kDrives = 32;
constexpr int kGroups = 4;
constexpr int kVirtualDrives = 32;
constexpr const char* kEventDb = "/drives/C/Program Files/Tessaradisk/conf/event.db";

std::string bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// Adds `count` events of the last hour to the event database at `path` in one transaction, after
// deleting those it holds when `replace`.
bool add_events(const std::string& path, int count, bool replace = false) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 10000);
  const std::string insert = std::string("INSERT INTO ") + event_table_name +
                             " (epoch, severity, message_version, event_type, event_keys) VALUES (?1, 10, 1, 20009, "
                             "'{\"dg_id\":\"1\"}');";
  bool ok = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && replace)
    ok = sqlite3_exec(db, (std::string("DELETE FROM ") + event_table_name + ";").c_str(), nullptr, nullptr,
                      nullptr) == SQLITE_OK;
  sqlite3_stmt* s = nullptr;
  ok = ok && sqlite3_prepare_v2(db, insert.c_str(), -1, &s, nullptr) == SQLITE_OK;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int i = 0; ok && i < count; ++i) {
    sqlite3_bind_int64(s, 1, now - 3600 + i * 3600 / count);
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

int64_t count_events(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const std::string q = std::string("SELECT count(*) FROM ") + event_table_name + ";";
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// The query the event list runs, over the client's default window (the last year).
std::string event_query() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return std::string("SELECT id, epoch, severity, message_version, event_type, event_keys FROM ") +
         event_table_name + " WHERE severity >= 0 AND epoch BETWEEN " + std::to_string(now - 366 * 86400) + " AND " +
         std::to_string(now + 3600) + " ORDER BY id;";
}

// One server machine shared by the figures that need a populated server.
struct Populated {
  std::unique_ptr<ServerRig> full, empty;
  std::string error;

  bool ensure() {
    if (full) return error.empty();
    full = std::make_unique<ServerRig>(kDrives);
    empty = std::make_unique<ServerRig>(kDrives);
    if (!full->start() || !full->populate(kDrives, kGroups, kVirtualDrives)) {
      error = full->error();
      std::fprintf(stderr, "server figures: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  bool serving() {
    if (!ensure()) return false;
    return full->running() || full->start();
  }
  bool stopped() {
    if (!ensure()) return false;
    if (full->running() && full->stop() != 0) return false;
    return true;
  }
};

// A side whose program fails ends its figure, not the bench.
void must(int status, const std::string& what) {
  if (status != 0) throw RunFailed(what + " exited with " + std::to_string(status));
}

// Times `run` over exactly `count` events in the database at `path`. The server's worker trims
// the events to 1,000 now and then; a run that may have met a trim is made again.
double timed_with_events(const std::string& path, int count, const std::function<void()>& run) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (count_events(path) != count && !add_events(path, count, /*replace=*/true))
      throw RunFailed("cannot fill " + path);
    double us = time_us(run);
    if (count_events(path) >= count) return us;
  }
  throw RunFailed("the server trimmed the events during five runs in a row");
}

// The cost per event of a program run over `from` and then `to` events; the medians of the
// whole runs at each size are kept for the figure's detail line.
struct PerEvent {
  std::string db;
  int from = 0, to = 0;
  std::function<void()> run;
  std::vector<double> at_from, at_to;

  double sample() {
    double a = timed_with_events(db, from, run);
    double b = timed_with_events(db, to, run);
    at_from.push_back(a);
    at_to.push_back(b);
    return (b - a) / (to - from);
  }
  std::string detail() const {
    char line[160];
    std::snprintf(line, sizeof line, "%.1f ms at %d events, %.1f ms at %d", stats_of(at_from).median_us / 1000, from,
                  stats_of(at_to).median_us / 1000, to);
    return line;
  }
};

// The reads the restore scan makes of one drive: its header and its whole configuration copy.
struct CopyRead {
  std::string image;
  int64_t offset = 0;
  size_t length = 0;  // header and copy, in whole 4096-byte blocks
};

bool copy_reads(const std::string& folder, std::vector<CopyRead>& reads) {
  reads.clear();
  for (int i = 0; i < kDrives; ++i) {
    std::string image = folder + "/disks/nvme" + std::to_string(i) + ".img";
    std::ifstream in(image, std::ios::binary);
    in.seekg(0, std::ios::end);
    int64_t size = static_cast<int64_t>(in.tellg());
    int64_t offset = size / 4096 * 4096 - 67108864;
    MetaHeaderBytes header{};
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    JolvoMetaHeader h = decode_meta_header(header);
    if (!in || std::string(h.Magic, 15) != "Vellmarta Magic") {
      std::fprintf(stderr, "restore figure: no header on %s\n", image.c_str());
      return false;
    }
    reads.push_back({image, offset, kMetaHeaderSize + (h.JolvoConfSize + 4095) / 4096 * 4096});
  }
  return true;
}

// The restore's scan in this process, over the machine of the stopped populated server.
struct Scan {
  std::shared_ptr<Populated> p;
  std::vector<jolvoctl::restore::DevInfo> disks;
  std::vector<CopyRead> reads;
  std::vector<char> buffer;

  bool set_up() {
    if (!p->stopped() || !copy_reads(p->full->folder(), reads)) return false;
    sim::Machine::use(p->full->folder());
    // As the restore's pre-run: the drives leave the product's driver and show as disks.
    jolvoctl::restore::FindAndUnbindDriver("Jolvo NVMe Controller");
    std::vector<std::string> paths;
    if (jolvoctl::restore::EnumPhysicalDrives(&paths)) return false;
    disks.clear();
    jolvoctl::restore::ScannedCopies scanned;
    for (auto& path : paths) {
      // The system disk holds no copy: only the drives are timed.
      jolvoctl::restore::JolvoConfigInfo info;
      if (jolvoctl::restore::ReadConfigCopy({0, path}, &info, scanned)) disks.push_back({0, path});
    }
    if (disks.size() != kDrives) {
      std::fprintf(stderr, "restore figure: %zu of %d drives hold a copy\n", disks.size(), kDrives);
      return false;
    }
    return true;
  }
  // As the restore's run: one ScannedCopies for the scan, and every record kept until it ends.
  void scan() {
    jolvoctl::restore::ScannedCopies scanned;
    std::vector<jolvoctl::restore::JolvoConfigInfo> found;
    for (auto& d : disks) {
      jolvoctl::restore::JolvoConfigInfo info;
      if (!jolvoctl::restore::ReadConfigCopy(d, &info, scanned)) throw RunFailed("the scan lost " + d.name);
      found.push_back(std::move(info));
    }
  }
  void plain_reads() {
    for (auto& r : reads) {
      buffer.resize(r.length);
      int fd = ::open(r.image.c_str(), O_RDONLY | O_CLOEXEC);
      // The scan reads the header, then the copy: two reads here too.
      bool ok = fd >= 0 && ::pread(fd, buffer.data(), kMetaHeaderSize, r.offset) == kMetaHeaderSize &&
                ::pread(fd, buffer.data() + kMetaHeaderSize, r.length - kMetaHeaderSize, r.offset + kMetaHeaderSize) ==
                    static_cast<ssize_t>(r.length - kMetaHeaderSize);
      if (fd >= 0) ::close(fd);
      if (!ok) throw RunFailed("pread of " + r.image);
    }
  }
  void tear_down() {
    disks.clear();
    sim::Machine::release_if(p->full->folder());
    p->full.reset();
    p->empty.reset();
  }
};

// Two servers with free drives only, for `list nd` over twice as many.
struct FreeDrives {
  std::unique_ptr<ServerRig> many, half;
  bool set_up() {
    if (!many) {
      many = std::make_unique<ServerRig>(2 * kDrives);
      half = std::make_unique<ServerRig>(kDrives);
    }
    if (many->start() && half->start()) return true;
    std::fprintf(stderr, "list nd figure: %s%s\n", many->error().c_str(), half->error().c_str());
    return false;
  }
};

// A started service in this process over an event database of 100,000 events.
struct InProcess {
  std::unique_ptr<ServiceRig> rig;
  std::string db_path;

  bool set_up() {
    rig = std::make_unique<ServiceRig>(0);
    if (!rig->start()) {
      std::fprintf(stderr, "EventList figure: the service does not start\n");
      return false;
    }
    db_path = os::native_path(event_db_path());
    if (!refill()) {
      std::fprintf(stderr, "EventList figure: cannot fill %s\n", db_path.c_str());
      return false;
    }
    return true;
  }
  // The worker trims the database to 1,000 events now and then: top it up again.
  bool refill() {
    int64_t n = count_events(db_path);
    return n >= 100000 || add_events(db_path, static_cast<int>(100000 - std::max<int64_t>(n, 0)));
  }
  void list() {
    jvapi::EventListRequest req;
    req.set_starttime(0);
    req.set_endtime(static_cast<uint64_t>(std::time(nullptr)) + 3600);
    jvapi::EventListReply reply;
    grpc::Status s = rig->service().EventList(nullptr, &req, &reply);
    if (!s.ok() || reply.event_list_size() < 100000)
      throw RunFailed("EventList answered " + std::to_string(reply.event_list_size()) +
                      " events: " + s.error_message());
  }
};

}  // namespace

std::vector<Figure> server_figures() {
  auto p = std::make_shared<Populated>();
  const std::string ctl = ServerRig::client_bin();
  const std::string call = bin_dir() + "/jolvo_bench_call";
  std::vector<Figure> table;

  table.push_back(Figure{
      .name = "list pd --format json, 32 PDs",
      .target = 1.1,
      .set_up = [p] { return p->serving(); },
      .subject = {"jolvoctl list pd --format json",
                  [p, ctl] {
                    must(run_quiet(ctl, {"list", "pd", "--format", "json", "--daemon-port", p->full->port_arg()},
                                   p->full->folder()),
                         "jolvoctl list pd");
                  }},
      .baseline = {"one PhysicalDriveList call of a minimal process",
                   [p, call] { must(run_quiet(call, {p->full->port_arg()}), "jolvo_bench_call"); }},
      .tear_down = {}});

  auto free_drives = std::make_shared<FreeDrives>();
  auto list_nd = [ctl](const std::unique_ptr<ServerRig>& rig) {
    must(run_quiet(ctl, {"list", "nd", "--daemon-port", rig->port_arg()}, rig->folder()), "jolvoctl list nd");
  };
  table.push_back(Figure{
      .name = "list nd, 64 free drives / 32",
      .target = 1.4,
      .set_up = [free_drives] { return free_drives->set_up(); },
      .subject = {"jolvoctl list nd, 64 NVMe drives", [free_drives, list_nd] { list_nd(free_drives->many); }},
      .baseline = {"jolvoctl list nd, 32 NVMe drives", [free_drives, list_nd] { list_nd(free_drives->half); }},
      .tear_down =
          [free_drives] {
            free_drives->many.reset();
            free_drives->half.reset();
          }});

  // A port nothing listens on: the connection is refused at once.
  auto refused = std::make_shared<std::string>();
  table.push_back(Figure{
      .name = "not running (refused port) / --help",
      .target = 1.2,
      .set_up =
          [p, refused, ctl] {
            *refused = std::to_string(ServerRig::free_port());
            // The answer must be the stopped server's, not a success.
            return p->ensure() && run_quiet(ctl, {"list", "pd", "--daemon-port", *refused}, p->full->folder()) != 0;
          },
      .subject = {"jolvoctl list pd against a refused port",
                  [p, refused, ctl] {
                    if (run_quiet(ctl, {"list", "pd", "--daemon-port", *refused}, p->full->folder()) == 0)
                      throw RunFailed("jolvoctl list pd answered 0 with no server");
                  }},
      .baseline = {"jolvoctl --help",
                   [p, ctl] { must(run_quiet(ctl, {"--help"}, p->full->folder()), "jolvoctl --help"); }},
      .tear_down = {}});

  // The event list as whole processes: the difference of two sizes over their difference.
  for (auto [from, to] : {std::pair{1000, 10000}, std::pair{10000, 100000}}) {
    auto list = std::make_shared<PerEvent>();
    auto rows = std::make_shared<PerEvent>();
    list->from = rows->from = from;
    list->to = rows->to = to;
    list->run = [p, ctl] {
      must(run_quiet(ctl, {"list", "event", "--daemon-port", p->full->port_arg()}, p->full->folder()),
           "jolvoctl list event");
    };
    rows->run = [list] { must(run_quiet("sqlite3", {list->db, event_query()}), "sqlite3"); };
    table.push_back(Figure{
        .name = "list event per event, " + std::to_string(from / 1000) + "k to " + std::to_string(to / 1000) +
                "k / sqlite3",
        .target = 2.0,
        .set_up =
            [p, list, rows] {
              if (!p->serving()) return false;
              list->db = rows->db = p->full->folder() + kEventDb;
              return true;
            },
        .subject = {"jolvoctl list event", {}, {}, [list] { return list->sample(); }},
        .baseline = {"sqlite3 with the same query on the same file", {}, {}, [rows] { return rows->sample(); }},
        .tear_down = {},
        .detail = [list, rows] { return "jolvoctl " + list->detail() + "; sqlite3 " + rows->detail(); }});
  }

  table.push_back(Figure{
      .name = "start-up, 32 PDs 4 DGs 32 VDs / none",
      .target = 2.0,
      .set_up = [p] { return p->stopped(); },
      .subject = {"jolvo_server to listening, 32 PDs, 4 DGs, 32 VDs",
                  [p] { must(p->full->start() ? 0 : 1, "jolvo_server"); },
                  [p] { p->full->stop(); }},
      .baseline = {"jolvo_server to listening, no configuration",
                   [p] { must(p->empty->start() ? 0 : 1, "jolvo_server"); },
                   [p] { p->empty->stop(); }},
      .tear_down = {}});

  auto scan = std::make_shared<Scan>();
  scan->p = p;
  table.push_back(Figure{.name = "restore scan in process, 32 drives / pread",
                         .target = 1.5,
                         .set_up = [scan] { return scan->set_up(); },
                         .subject = {"ReadConfigCopy of each drive", [scan] { scan->scan(); }},
                         .baseline = {"open, two preads and close of each image", [scan] { scan->plain_reads(); }},
                         .tear_down = [scan] { scan->tear_down(); }});

  auto in = std::make_shared<InProcess>();
  table.push_back(Figure{.name = "EventList in process, 100,000 events / sqlite3",
                         .target = 2.0,
                         .set_up = [in] { return in->set_up(); },
                         .subject = {"JolvoService::EventList", [in] { in->list(); }, [in] { in->refill(); }},
                         .baseline = {"sqlite3 with the same query on the same file",
                                      [in] { must(run_quiet("sqlite3", {in->db_path, event_query()}), "sqlite3"); },
                                      [in] { in->refill(); }},
                         .tear_down = [in] { in->rig.reset(); }});
  return table;
}

}  // namespace bench
