// Figures of the running server and its client: `list pd` against the least a client can do,
// start-up with a full configuration against an empty one, the event list against sqlite3, and
// the restore scan against dd.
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
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/os_files.h"
#include "metadata/meta_header.h"
#include "port/os/file.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr int kDrives = 32;
constexpr int kGroups = 4;
constexpr int kVirtualDrives = 32;
constexpr const char* kEventDb = "/drives/C/Program Files/Tessaradisk/conf/event.db";

std::string bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// Adds `count` events of the last hour to the event database at `path` in one transaction.
bool add_events(const std::string& path, int count) {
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
  std::string input_file;  // the answers of an interactive restore: the first copy, then no
  std::string dd_script;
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
    input_file = full->folder() + "/restore-answers";
    std::ofstream(input_file) << "0\nn\n";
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

std::shared_ptr<Populated> shared_server() {
  static auto p = std::make_shared<Populated>();
  return p;
}

// A side that fails ends the bench; its servers are stopped first, not left running.
void must(int status, const char* what) {
  if (status == 0) return;
  std::fprintf(stderr, "bench: %s exited with %d\n", what, status);
  shared_server()->full.reset();
  shared_server()->empty.reset();
  std::abort();
}

// dd of every drive's header and configuration copy, as the restore scan reads them.
bool make_dd_script(Populated& p) {
  std::string script;
  for (int i = 0; i < kDrives; ++i) {
    std::string image = p.full->folder() + "/disks/nvme" + std::to_string(i) + ".img";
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
    int64_t blocks = 1 + (h.JolvoConfSize + 4095) / 4096;
    script += "dd if='" + image + "' of=/dev/null bs=4096 skip=" + std::to_string(offset / 4096) +
              " count=" + std::to_string(blocks) + " status=none\n";
  }
  p.dd_script = script;
  return true;
}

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
    if (!s.ok() || reply.event_list_size() < 100000) {
      std::fprintf(stderr, "bench: EventList answered %d events: %s\n", reply.event_list_size(),
                   s.error_message().c_str());
      std::abort();
    }
  }
};

}  // namespace

std::vector<Figure> server_figures() {
  auto p = shared_server();
  const std::string ctl = ServerRig::client_bin();
  const std::string call = bin_dir() + "/jolvo_bench_call";

  Figure list_pd{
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
      .tear_down = {}};

  Figure list_event{
      .name = "list event, 1,000 events",
      .target = 0,
      .set_up =
          [p] {
            if (!p->serving()) return false;
            return add_events(p->full->folder() + kEventDb, 1000);
          },
      .subject = {"jolvoctl list event",
                  [p, ctl] {
                    must(run_quiet(ctl, {"list", "event", "--daemon-port", p->full->port_arg()}, p->full->folder()),
                         "jolvoctl list event");
                  }},
      .baseline = {"sqlite3 with the same query on the same file",
                   [p] { must(run_quiet("sqlite3", {p->full->folder() + kEventDb, event_query()}), "sqlite3"); }},
      .tear_down = {}};

  Figure start_up{
      .name = "start-up, 32 PDs 4 DGs 32 VDs / none",
      .target = 0,
      .set_up = [p] { return p->stopped(); },
      .subject = {"jolvo_server to listening, 32 PDs, 4 DGs, 32 VDs",
                  [p] { must(p->full->start() ? 0 : 1, "jolvo_server"); },
                  [p] { p->full->stop(); }},
      .baseline = {"jolvo_server to listening, no configuration",
                   [p] { must(p->empty->start() ? 0 : 1, "jolvo_server"); },
                   [p] { p->empty->stop(); }},
      .tear_down = {}};

  Figure restore{
      .name = "restore config scan, 32 drives / dd",
      .target = 0,
      .set_up = [p] { return p->stopped() && make_dd_script(*p); },
      .subject = {"jolvoctl restore config (select, then decline)",
                  [p, ctl] {
                    // Exits 1 for the declined restore: the scan is what is timed.
                    run_quiet(ctl, {"restore", "config", "--daemon-port", p->full->port_arg()}, p->full->folder(),
                              p->input_file);
                  }},
      .baseline = {"dd of the same 32 headers and copies",
                   [p] { must(run_quiet("sh", {"-c", p->dd_script}), "dd"); }},
      .tear_down =
          [p] {
            p->full.reset();
            p->empty.reset();
          }};

  auto in = std::make_shared<InProcess>();
  Figure handler{
      .name = "EventList in process, 100,000 events / sqlite3",
      .target = 0,
      .set_up = [in] { return in->set_up(); },
      .subject = {"JolvoService::EventList", [in] { in->list(); }, [in] { in->refill(); }},
      .baseline = {"sqlite3 with the same query on the same file",
                   [in] { must(run_quiet("sqlite3", {in->db_path, event_query()}), "sqlite3"); },
                   [in] { in->refill(); }},
      .tear_down = [in] { in->rig.reset(); }};

  return {list_pd, list_event, start_up, restore, handler};
}

}  // namespace bench
