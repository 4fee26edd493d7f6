#include "jolvoserver/persistence/event_db.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/platform/os_files.h"
#include "port/os/file.h"
#include "port/sim/builder.h"

#ifndef JOLVO_EN_US_JSON
#error "the build passes the generated en-us.json"
#endif

namespace {
namespace fs = std::filesystem;

// Entries that are no regular file, as a hand or a fault can leave them at a file's path.
enum class Odd { fifo, socket, device, dangling_link, link_to_file, folder };

const char* odd_name(Odd kind) {
  switch (kind) {
    case Odd::fifo: return "FIFO";
    case Odd::socket: return "socket";
    case Odd::device: return "device";
    case Odd::dangling_link: return "dangling link";
    case Odd::link_to_file: return "link to a file";
    case Odd::folder: return "folder";
  }
  return "?";
}

// Makes one at `path` (nothing may be there); `target` is the file a link to a file leads to.
bool plant(Odd kind, const std::string& path, const std::string& target = "") {
  std::error_code ec;
  switch (kind) {
    case Odd::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Odd::socket: return ::mknod(path.c_str(), S_IFSOCK | 0600, 0) == 0;
    case Odd::device: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // as /dev/null
    case Odd::dangling_link: fs::create_symlink(path + ".nowhere", path, ec); return !ec;
    case Odd::link_to_file: fs::create_symlink(target, path, ec); return !ec;
    case Odd::folder: return fs::create_directory(path, ec);
  }
  return false;
}

bool is_odd(Odd kind, const std::string& path) {
  const fs::file_status st = fs::symlink_status(path);
  switch (kind) {
    case Odd::fifo: return fs::is_fifo(st);
    case Odd::socket: return fs::is_socket(st);
    case Odd::device: return fs::is_character_file(st);
    case Odd::dangling_link:
    case Odd::link_to_file: return fs::is_symlink(st);
    case Odd::folder: return fs::is_directory(st);
  }
  return false;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `step` on a thread of its own and fails the case unless it ends within 20 seconds. A step
// that waits on a FIFO at `fifo` is then let go by a writer, so that the case ends.
void within_bound(const std::function<void()>& step, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread t([&] {
    step();
    done.set_value();
  });
  if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the step waits on what is at " << fifo;
    while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  t.join();
}

class EventDbTest : public ::testing::Test {
 protected:
  sim::TestMachine machine{sim::MachineBuilder()};
  uint64_t now = 1000;
  std::string db_path = os::native_path(event_db_path());
  std::string l10n_path = os::native_path(std::string(kL10nFilePath));

  void SetUp() override { JolvoEventDB::set_clock([this] { return now; }); }
  void TearDown() override {
    JolvoEventDB::set_clock({});
    JolvoEventDB::set_write_fault({});
    JolvoEventDB::set_check_hook({});
    JolvoEventDB::set_swap_hook({});
  }
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The shared log once its check at open is through, so that each row answers its own write.
  std::shared_ptr<JolvoEventDB> open() {
    auto db = JolvoEventDB::open();
    EXPECT_TRUE(db);
    if (db) db->count_events();
    return db;
  }
  void add_at(JolvoEventDB& db, uint64_t epoch, EventCode type, std::map<std::string, std::string> keys = {}) {
    now = epoch;
    ASSERT_EQ(db.add_event(type, keys), 0);
  }
  static std::vector<EventRecord> rows(JolvoEventDB& db) {
    std::vector<EventRecord> out;
    EXPECT_EQ(db.list_events(0, ~uint64_t{0} >> 1, 0, out), 0);
    return out;
  }
  // The rows as "type:pd_id", in the listing's order.
  static std::vector<std::string> types_and_pds(JolvoEventDB& db) {
    std::vector<std::string> out;
    for (auto& r : rows(db)) out.push_back(std::to_string(r.event_type) + ":" + r.keys["pd_id"]);
    return out;
  }
};

// An event code is a name of event_codes.h: a bare number does not compile.
template <class Code>
concept AddEventTakes = requires(JolvoEventDB& db, Code code) { db.add_event(code, {}); };
static_assert(AddEventTakes<EventCode>);
static_assert(!AddEventTakes<int>);
static_assert(!AddEventTakes<uint64_t>);

TEST_F(EventDbTest, FirstStartCreatesTheTableAndTheCatalog) {
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(db_path));
  EXPECT_TRUE(log.has("debug", "No legacy table 'events' found"));
  EXPECT_TRUE(log.has("info", "No L10N file found, using built-in EN-US"));
  EXPECT_EQ(db->event_types().size(), 78u);
  EXPECT_EQ(db->event_json_map().size(), 78u);
  const EventType& failed = db->event_types().at(10001);
  EXPECT_EQ(failed.severity, 40);
  EXPECT_EQ(failed.message_template, "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.");
  EXPECT_EQ(db->event_json_map().at("kt.raid.pd.state_failed").code(), 10001u);
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, LegacyRowsAreMigratedOnce) {
  sql("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id INTEGER, detail TEXT);"
      "INSERT INTO events VALUES (10, 20, 'pd', 3, 'said \"hi\"');"
      "INSERT INTO events VALUES (11, 30, 'dg', 0, 'back\\slash');"
      "INSERT INTO events VALUES (12, 10, NULL, NULL, 'caf\xc3\xa9');");
  {
    LogCapture log;
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(log.has("info", "Migration completed"));
    std::vector<EventRecord> rows;
    ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].epoch, 10u);
    EXPECT_EQ(rows[0].severity, 20u);
    EXPECT_EQ(rows[0].event_type, 0);
    EXPECT_EQ(rows[0].message_version, 0u);
    EXPECT_EQ(rows[0].keys, (std::map<std::string, std::string>{
                                {"component_type", "pd"}, {"component_id", "3"}, {"detail", "said \"hi\""}}));
    EXPECT_EQ(rows[1].keys.at("detail"), "back\\slash");
    EXPECT_EQ(rows[2].keys.at("component_type"), "");
    EXPECT_EQ(rows[2].keys.at("detail"), "caf\xc3\xa9");
  }
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 3);  // not migrated again
  EXPECT_EQ(log.count("Migrating data"), 0);
  sql("SELECT count(*) FROM events;");  // the legacy table is still there
}

TEST_F(EventDbTest, FailedMigrationFailsTheOpenOnceAndIsNotRetried) {
  // A legacy table of another shape: its rows cannot be read.
  sql("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT);"
      "INSERT INTO events VALUES (10, 20, 'pd');");
  {
    LogCapture log;
    EXPECT_FALSE(JolvoEventDB::open());
    EXPECT_TRUE(log.has("error", "Failed to migrate event: no such column: component_id"));
    EXPECT_TRUE(log.has("error", "Failed to migrate data: no such column: component_id"));
  }
  // The new table stays, empty, so the next start opens without migrating.
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 0);
  EXPECT_EQ(log.count("Migrating data"), 0);
  sql("INSERT INTO events VALUES (11, 30, 'dg');");  // the legacy table is left as it was
}

TEST_F(EventDbTest, OneConnectionServesManyThreads) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (db->add_event(kEventPdStateFailed, {{"pd_id", std::to_string(t * 1000 + i)}, {"st_old", "online"}}) != 0) failed = true;
        std::vector<EventRecord> rows;
        if (i % 8 == 0 && (db->count_events() < 1 || db->list_events(0, ~uint64_t{0}, 0, rows) != 0)) failed = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0}, 0, rows), 0);
  ASSERT_EQ(rows.size(), size_t{kThreads * kEach});
  std::set<std::string> drives;
  for (const auto& r : rows) drives.insert(r.keys.at("pd_id"));
  EXPECT_EQ(drives.size(), size_t{kThreads * kEach});  // every event once, none torn
}

// Events written together still answer one by one: while another program holds the file, each
// answers the refusal, none is stored, and the next one is.
TEST_F(EventDbTest, EventsThatCannotBeStoredAnswerTheirOwnError) {
  auto db = open();
  ASSERT_TRUE(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kThreads = 8;
  std::vector<int> results(kThreads, 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { results[t] = db->add_event(kEventPdStateFailed, {{"pd_id", std::to_string(t)}}); });
    for (auto& t : threads) t.join();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], -SQLITE_BUSY) << "event " << t;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(db->count_events(), 0);
  EXPECT_EQ(db->add_event(kEventPdStateFailed, {{"pd_id", "9"}}), 0);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0}, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keys.at("pd_id"), "9");
}

// The event log's folder on a small file system of its own that can be filled to the last byte.
class FullDiskTest : public EventDbTest {
 protected:
  fs::path folder = fs::path(db_path).parent_path();
  fs::path filler = "/tmp";  // set once mounted

  void SetUp() override {
    EventDbTest::SetUp();
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "a small tmpfs needs root: " << std::strerror(errno);
    mounted_ = true;
    filler = folder / "filler";
  }
  void TearDown() override {
    EventDbTest::TearDown();
    if (mounted_) ::umount2(folder.c_str(), MNT_DETACH);
  }
  // Takes every free block, then gives them back.
  void fill() {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void make_room() { fs::remove(filler); }

 private:
  bool mounted_ = false;
};

TEST_F(FullDiskTest, EventsRefusedByAFullDiskAreStoredInOrderOnceItHasRoom) {
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 100, kEventPdDeleted, {{"pd_id", "0"}});
  fill();
  for (int i = 1; i <= 5; ++i) {
    now = 100 + static_cast<uint64_t>(i);
    EXPECT_EQ(db->add_event(kEventPdDeleted, {{"pd_id", std::to_string(i)}}), -SQLITE_FULL) << i;
  }
  EXPECT_EQ(db->count_events(), 1);
  make_room();
  add_at(*db, 200, kEventPdDeleted, {{"pd_id", "6"}});
  auto listed = rows(*db);
  ASSERT_EQ(listed.size(), 7u);
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].keys.at("pd_id"), std::to_string(i));
    EXPECT_EQ(listed[i].epoch, i < 6 ? 100 + i : 200);
    EXPECT_EQ(listed[i].event_type, 10008);
  }
}

// Past the limit the oldest held rows go, and an event says how many once the disk has room.
TEST_F(FullDiskTest, HeldRowsAreBoundedOldestFirstWithACount) {
  auto db = open();
  ASSERT_TRUE(db);
  fill();
  constexpr int kRefused = 1003;
  for (int i = 0; i < kRefused; ++i) db->add_event(kEventPdDeleted, {{"pd_id", std::to_string(i)}});
  EXPECT_EQ(db->count_events(), 0);
  make_room();
  LogCapture log;
  ASSERT_EQ(db->add_event(kEventPdCreated, {{"pd_id", "new"}}), 0);
  auto listed = rows(*db);
  ASSERT_EQ(listed.size(), 1002u);
  EXPECT_EQ(listed.front().keys.at("pd_id"), "3");
  EXPECT_EQ(listed[999].keys.at("pd_id"), "1002");
  EXPECT_EQ(listed[1000].keys.at("pd_id"), "new");
  EXPECT_EQ(listed[1001].event_type, 40016);
  EXPECT_EQ(listed[1001].keys.at("count"), "3");
  EXPECT_TRUE(log.has("warning", "3 events could not be stored while the event log could not be written"));
}

// Rows held when the server stops get a last try.
TEST_F(FullDiskTest, HeldRowsAreTriedOnceMoreAtTheEnd) {
  auto db = open();
  ASSERT_TRUE(db);
  fill();
  EXPECT_EQ(db->add_event(kEventPdDeleted, {{"pd_id", "1"}}), -SQLITE_FULL);
  make_room();
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  auto listed = rows(*db);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].keys.at("pd_id"), "1");
}

// A write that throws reaches every caller whose row it held, and leaves the writer free: none
// of the callers waiting behind it waits for ever.
TEST_F(EventDbTest, AFailingWriteReachesEveryCallerAndFreesTheWriter) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kWaiting = 7;
  std::atomic<int> calls{0}, started{0};
  std::atomic<bool> failing{true};
  JolvoEventDB::set_write_fault([&] {
    if (calls++ == 0) {
      // The first writer stays until the others queue behind it.
      while (started < kWaiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (failing) throw std::runtime_error("write refused");
  });
  auto call = [&](int pd) {
    return std::async(std::launch::async, [&db, &started, pd] {
      ++started;
      try {
        db->add_event(kEventPdDeleted, {{"pd_id", std::to_string(pd)}});
        return std::string("returned");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  };
  std::vector<std::future<std::string>> callers;
  callers.push_back(call(0));
  while (calls == 0) std::this_thread::yield();
  --started;  // the first is no waiter
  for (int i = 1; i <= kWaiting; ++i) callers.push_back(call(i));
  for (size_t i = 0; i < callers.size(); ++i) {
    if (callers[i].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "caller " << i << " still waits for the failed writer";
      std::fflush(stdout);
      std::_Exit(1);  // its thread cannot be joined
    }
    EXPECT_EQ(callers[i].get(), "write refused") << "caller " << i;
  }
  EXPECT_GE(calls, 2);  // the waiting ones were written as a batch of their own
  failing = false;
  EXPECT_EQ(db->add_event(kEventPdDeleted, {{"pd_id", "9"}}), 0);
  JolvoEventDB::set_write_fault({});
  EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDbTest, AddEventLogsAtItsSeverityAndRefusesUnknownCodes) {
  auto db = open();
  ASSERT_TRUE(db);
  LogCapture log;
  EXPECT_EQ(db->add_event(EventCode{99999}, {}), -2);
  EXPECT_TRUE(log.has("error", "Event type 99999 not found. Event will NOT be logged."));
  EXPECT_EQ(db->add_event(kEventPdDeleted, {{"pd_id", "3"}}), 0);
  EXPECT_TRUE(log.has("info", "Physical Drive 3 has been deleted."));
  EXPECT_EQ(db->add_event(kEventPdHotRemoved, {{"pd_id", "4"}}), 0);
  EXPECT_TRUE(log.has("warning", "Physical Drive 4 has been hot-removed."));
  EXPECT_EQ(db->add_event(kEventDgStateFailed, {{"dg_id", "1"}, {"st_old", "optimal"}}), 0);
  EXPECT_TRUE(log.has("error", "Drive Group 1 state has transitioned from optimal to failed."));
  EXPECT_EQ(db->count_events(), 3);
}

TEST_F(EventDbTest, ValuesComeBackExactlyAsStored) {
  auto db = open();
  ASSERT_TRUE(db);
  const std::map<std::string, std::string> keys = {
      {"pd_id", "3"},        {"quote", "a\"b"},          {"single", "it's"},
      {"slash", "c:\\d\\"},  {"utf8", "\xc3\xa9\xe2\x82\xac"}, {"ctrl", "line\nnext\t"},
      {"json", "{\"x\":1}"}, {"empty", ""}};
  ASSERT_EQ(db->add_event(kEventPdCreated, keys), 0);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, 5000, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keys, keys);
  EXPECT_EQ(rows[0].event_type, 10007);

  // Stored as compact JSON, names sorted, non-ASCII as UTF-8.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT event_keys FROM events_v2;", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::string text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_LT(text.find("\"ctrl\""), text.find("\"empty\""));
  EXPECT_NE(text.find("\xc3\xa9"), std::string::npos);

  // Numbers and other non-strings (written by older servers) come back as their JSON text.
  sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "VALUES (10, 10, 0, 7, '{\"n\":3,\"b\":true,\"o\":{\"k\":\"v\"}}');");
  ASSERT_EQ(db->list_events(10, 10, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keys, (std::map<std::string, std::string>{{"b", "true"}, {"n", "3"}, {"o", "{\"k\":\"v\"}"}}));

}

// A row whose keys cannot be read is listed with its id, time and type, marked, between the
// rows around it.
TEST_F(EventDbTest, UnreadableRowsAreMarkedAndTheListingGoesOn) {
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 10, kEventPdDeleted, {{"pd_id", "1"}});
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& keys : {std::string("not json"), deep, std::string("[1]"), std::string("{\"a\":\"\xff\"}")})
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (11, 40, 0, 10001, '" +
        keys + "');");
  add_at(*db, 12, kEventPdDeleted, {{"pd_id", "2"}});
  LogCapture log;
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, 5000, 0, rows), 0);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_FALSE(rows.front().unreadable);
  EXPECT_EQ(rows.front().keys.at("pd_id"), "1");
  EXPECT_FALSE(rows.back().unreadable);
  EXPECT_EQ(rows.back().keys.at("pd_id"), "2");
  for (size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(rows[i].unreadable);
    EXPECT_TRUE(rows[i].keys.empty());
    EXPECT_EQ(rows[i].id, rows[0].id + i);
    EXPECT_EQ(rows[i].epoch, 11u);
    EXPECT_EQ(rows[i].event_type, 10001);
    EXPECT_EQ(rows[i].severity, 40u);
  }
  EXPECT_EQ(log.count("Parse event keys failed"), 4);
  EXPECT_TRUE(log.has("error", "nest deeper than 16 levels (event " + std::to_string(rows[2].id) + ")"));
  EXPECT_EQ(log.count("Failed to list events"), 0);
}

// A history that cannot be read is kept aside under its own name, a new one begins with an error
// event naming it, and the log still takes events.
TEST_F(EventDbTest, DamagedDatabaseIsMovedAsideAndANewOneStarted) {
  // A real database of a few pages to damage.
  std::string good;
  {
    auto db = open();
    ASSERT_TRUE(db);
    sql("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 1999) "
        "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "SELECT x, 10, 0, 10004, '{\"pd_id\":\"' || x || '\"}' FROM c;");
    db.reset();
    std::ifstream in(db_path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(good.size(), 40000u);
  std::string noise(good.size(), '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
  std::string page_damaged = good;
  std::fill_n(page_damaged.begin() + 4096 * 5, 4096, '\xa5');  // a leaf the table check never reads
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    const char* found_by;
  } cases[] = {
      {"random bytes", noise, "file is not a database", "Table check failed"},
      {"cut in half", good.substr(0, good.size() / 2), "database disk image is malformed", "Table check failed"},
      {"a damaged page", page_damaged, "", "Event database check failed"},
      {"the same second again", noise, "file is not a database", "Table check failed"},
  };
  std::set<std::string> asides;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path);
    std::ofstream(db_path, std::ios::binary | std::ios::trunc) << c.bytes;
    LogCapture log;
    // A row recorded while the file is checked goes into the new file, after the event that
    // says so: none reaches the damaged one.
    auto db = JolvoEventDB::open();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->add_event(kEventPdCreated, {{"pd_id", "0"}}), 0);
    std::vector<EventRecord> rows;
    ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, rows), 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].event_type, 10007);
    EXPECT_EQ(rows[0].event_type, 40015);
    EXPECT_EQ(rows[0].severity, 30u);
    const std::string aside = rows[0].keys["file"];
    EXPECT_NE(rows[0].keys["error"].find(c.error), std::string::npos) << rows[0].keys["error"];
    EXPECT_TRUE(asides.insert(aside).second) << aside;
    EXPECT_EQ(fs::path(aside).parent_path(), fs::path(db_path).parent_path());
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    EXPECT_TRUE(log.has("error", c.found_by));
    EXPECT_TRUE(log.has("error", "moved aside to " + aside));
    EXPECT_TRUE(log.has("error", "The event log could not be read"));
    EXPECT_EQ(db->add_event(kEventPdDeleted, {{"pd_id", "1"}}), 0);
    EXPECT_EQ(db->count_events(), 3);
  }
}

// The file replaced by a copy, removed, or a folder put in its place under the open log: the
// rows go to what is at the path now, the folder kept aside as a damaged file is.
TEST_F(EventDbTest, AFileReplacedRemovedOrMadeAFolderIsOpenedAnew) {
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 10, kEventPdCreated, {{"pd_id", "0"}});
  LogCapture log;
  fs::copy_file(db_path, db_path + ".copy");
  fs::rename(db_path + ".copy", db_path);
  add_at(*db, 11, kEventPdDeleted, {{"pd_id", "0"}});
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"10007:0", "10008:0"}));

  fs::remove(db_path);
  add_at(*db, 12, kEventPdCreated, {{"pd_id", "1"}});
  EXPECT_TRUE(fs::is_regular_file(db_path));
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"10007:1"}));
  // A listing that meets the removed file lists what is there now; the next row goes there too.
  fs::remove(db_path);
  EXPECT_TRUE(types_and_pds(*db).empty());
  EXPECT_EQ(db->count_events(), 0);
  add_at(*db, 13, kEventPdCreated, {{"pd_id", "2"}});
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"10007:2"}));
  EXPECT_EQ(log.count("Failed to insert event"), 0);

  fs::remove(db_path);
  fs::create_directory(db_path);
  add_at(*db, 14, kEventPdCreated, {{"pd_id", "3"}});
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"40015:", "10007:3"}));
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, rows), 0);
  EXPECT_EQ(rows[0].keys["error"], "not a regular file");
  EXPECT_TRUE(fs::is_directory(rows[0].keys["file"])) << rows[0].keys["file"];
  EXPECT_TRUE(fs::is_regular_file(db_path));
}

// What is at the journal's path and is no regular file is moved aside with a line before SQLite
// looks there: a FIFO would hold the open of a journal SQLite finds for ever, a link lead it
// elsewhere. A write, a listing and the open each go on within a bound.
TEST_F(EventDbTest, WhatIsNoFileAtTheJournalsPathIsMovedAsideBeforeSQLiteOpensIt) {
  const std::string journal = db_path + "-journal";
  const std::string target = db_path + ".elsewhere";
  std::ofstream(target) << "not a journal";
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 10, kEventPdCreated, {{"pd_id", "0"}});
  Odd kinds[] = {Odd::fifo, Odd::socket, Odd::device, Odd::dangling_link, Odd::link_to_file, Odd::folder};
  int pd = 1;
  for (Odd kind : kinds) {
    SCOPED_TRACE(odd_name(kind));
    for (const char* by : {"a write", "a listing", "the open"}) {
      SCOPED_TRACE(by);
      if (!plant(kind, journal, target)) GTEST_SKIP() << "cannot make a " << odd_name(kind);
      LogCapture log;
      const std::string by_text = by;
      within_bound(
          [&] {
            if (by_text == "a write") {
              now = 100 + pd;
              EXPECT_EQ(db->add_event(kEventPdCreated, {{"pd_id", std::to_string(pd)}}), 0);
            } else if (by_text == "a listing") {
              EXPECT_EQ(types_and_pds(*db).size(), static_cast<size_t>(pd));
            } else {
              db.reset();
              db = open();
            }
          },
          journal);
      ASSERT_TRUE(db);
      EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
      EXPECT_TRUE(log.has("error", "Event database journal " + journal + " is not a regular file; moved aside to"));
      if (by_text == "a write") ++pd;
    }
  }
  add_at(*db, 200, kEventPdCreated, {{"pd_id", "last"}});
  const auto listed = types_and_pds(*db);
  ASSERT_EQ(listed.size(), static_cast<size_t>(pd) + 1);
  EXPECT_EQ(listed.front(), "10007:0");
  EXPECT_EQ(listed.back(), "10007:last");
  // What a link led to is left as it was.
  EXPECT_EQ(read_all(target), "not a journal");
}

// Each file given up leaves its connection behind only while a listing may still read it: a log
// removed again and again does not take a descriptor each time.
TEST_F(EventDbTest, FilesGivenUpAgainAndAgainHoldNoDescriptorEach) {
  auto db = open();
  ASSERT_TRUE(db);
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  add_at(*db, 10, kEventPdCreated, {{"pd_id", "0"}});
  const auto before = descriptors();
  for (int i = 1; i <= 40; ++i) {
    fs::remove(db_path);
    add_at(*db, 10 + i, kEventPdCreated, {{"pd_id", std::to_string(i)}});
  }
  EXPECT_LT(descriptors() - before, 5);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keys["pd_id"], "40");
}

// A listing that starts while a new connection takes the place of the one given up reads a
// connection in use, never one already closed: the window between the two steps is widened by
// a listing run inside it.
TEST_F(EventDbTest, AListingBetweenTheSwapOfConnectionsReadsOneInUse) {
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 10, kEventPdCreated, {{"pd_id", "0"}});
  std::vector<std::vector<std::string>> seen;
  JolvoEventDB::set_swap_hook([&] {
    std::promise<std::vector<std::string>> listed;
    std::future<std::vector<std::string>> got = listed.get_future();
    std::thread([&, l = std::move(listed)]() mutable { l.set_value(types_and_pds(*db)); }).detach();
    // The listing must not wait for the swap that runs it.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    seen.push_back(got.get());
  });
  fs::remove(db_path);
  add_at(*db, 11, kEventPdCreated, {{"pd_id", "1"}});
  fs::remove(db_path);
  std::ofstream(db_path) << "not a database";
  add_at(*db, 12, kEventPdCreated, {{"pd_id", "2"}});
  JolvoEventDB::set_swap_hook({});
  // Each listing read the new file: empty after the removal and after the damage.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{}, {}}));
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"40015:", "10007:2"}));
}

// A folder where the log belongs at the open is kept aside, and a new log begun.
TEST_F(EventDbTest, AFolderInPlaceOfTheFileAtTheOpenIsMovedAside) {
  fs::create_directories(db_path);
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.has("error", "is not a regular file"));
  ASSERT_EQ(db->add_event(kEventPdCreated, {{"pd_id", "0"}}), 0);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_type, 40015);
  EXPECT_TRUE(fs::is_directory(rows[0].keys["file"]));
  EXPECT_EQ(rows[1].event_type, 10007);
}

// A FIFO, a socket, a device or a dangling link where the log belongs, at the open and while
// serving: kept aside as a damaged file is, a new log begun with the event that names it, and
// every row recorded stored. Opening none of them makes any call wait.
TEST_F(EventDbTest, WhatIsNoFileAtTheLogsPathIsMovedAsideAtTheOpenAndWhileServing) {
  Odd kinds[] = {Odd::fifo, Odd::socket, Odd::device, Odd::dangling_link};
  for (Odd kind : kinds) {
    SCOPED_TRACE(odd_name(kind));
    fs::remove_all(db_path);
    if (!plant(kind, db_path)) GTEST_SKIP() << "cannot make a " << odd_name(kind);
    LogCapture log;
    std::shared_ptr<JolvoEventDB> db;
    within_bound([&] { db = open(); }, db_path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(log.has("error", "is not a regular file"));
    EXPECT_FALSE(log.has("Failed to open event database"));
    add_at(*db, 10, kEventPdCreated, {{"pd_id", "0"}});
    auto listed = rows(*db);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].event_type, 40015);
    EXPECT_EQ(listed[0].keys["error"], "not a regular file");
    EXPECT_TRUE(is_odd(kind, listed[0].keys["file"])) << listed[0].keys["file"];
    EXPECT_EQ(listed[1].event_type, 10007);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db_path)));

    // While serving, found by the next write and by the next listing.
    for (const char* by : {"a write", "a listing"}) {
      SCOPED_TRACE(by);
      fs::remove(db_path);
      ASSERT_TRUE(plant(kind, db_path));
      const bool write = std::string(by) == "a write";
      within_bound(
          [&] {
            if (write) add_at(*db, 11, kEventPdDeleted, {{"pd_id", "0"}});
            else EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"40015:"}));
          },
          db_path);
      listed = rows(*db);
      ASSERT_EQ(listed.size(), write ? 2u : 1u);
      EXPECT_EQ(listed[0].event_type, 40015);
      EXPECT_TRUE(is_odd(kind, listed[0].keys["file"])) << listed[0].keys["file"];
      if (write) {
        EXPECT_EQ(listed[1].event_type, 10008);
      }
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db_path)));
    }
  }
}

// A link that leads to a regular file is the log, and is watched as the file is: the link
// removed or led elsewhere is a file moved, and the rows go to what is at the path now.
TEST_F(EventDbTest, ALinkToAFileIsTheLogAndIsWatchedAsTheFile) {
  const fs::path kept = fs::path(db_path).parent_path() / "kept";
  fs::create_directories(kept);
  const std::string first = (kept / "first.db").string(), second = (kept / "second.db").string();
  std::ofstream(first).flush();
  std::ofstream(second).flush();
  auto rows_of = [](const std::string& file) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT event_keys FROM events_v2 ORDER BY id;", -1, &s, nullptr) == SQLITE_OK)
      while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back(nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)))["pd_id"]);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  };
  fs::create_symlink(first, db_path);
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 10, kEventPdCreated, {{"pd_id", "0"}});
  EXPECT_TRUE(fs::is_symlink(db_path));
  EXPECT_EQ(rows_of(first), (std::vector<std::string>{"0"}));
  EXPECT_FALSE(log.has("not a regular file"));

  // Led to another file.
  fs::remove(db_path);
  fs::create_symlink(second, db_path);
  add_at(*db, 11, kEventPdCreated, {{"pd_id", "1"}});
  EXPECT_EQ(rows_of(second), (std::vector<std::string>{"1"}));
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"10007:1"}));
  // Led back, found by a listing.
  fs::remove(db_path);
  fs::create_symlink(first, db_path);
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"10007:0"}));
  // Removed: a new file at the path takes the rows; the file it led to keeps its own.
  fs::remove(db_path);
  add_at(*db, 12, kEventPdCreated, {{"pd_id", "2"}});
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db_path)));
  EXPECT_EQ(types_and_pds(*db), (std::vector<std::string>{"10007:2"}));
  EXPECT_EQ(rows_of(first), (std::vector<std::string>{"0"}));
  EXPECT_EQ(rows_of(second), (std::vector<std::string>{"1"}));
  EXPECT_EQ(log.count("Failed to insert event"), 0);
}

TEST(HeldRecord, OnlyUnsignedDigitsWithinWhatTheLogHolds) {
  auto padded = [](std::string text) {
    text.resize(kHeldRecordSize - 1, ' ');
    return text + "\n";
  };
  struct Case {
    std::string text;
    bool taken;
    HeldRecord want;
  } cases[] = {
      {padded("held 3 dropped 5 after 7"), true, {3, 5, 7}},
      {padded("held 1000 dropped 9223372036854775807 after 9223372036854775807"), true,
       {1000, 9223372036854775807u, 9223372036854775807u}},
      {held_record_text({12, 0, 40}), true, {12, 0, 40}},
      {padded("held -1 dropped 0 after 0"), false, {}},
      {padded("held +1 dropped 0 after 0"), false, {}},
      {padded("held  1 dropped 0 after 0"), false, {}},
      {padded("held 1001 dropped 0 after 0"), false, {}},
      {padded("held 0 dropped 9223372036854775808 after 0"), false, {}},
      {padded("held 0 dropped 18446744073709551616 after 0"), false, {}},
      {padded("held 0 dropped 0 after 99999999999999999999999"), false, {}},
      {padded("held 0 dropped 0 after 1x"), false, {}},
      {padded("held 0 dropped 0 after"), false, {}},
      {padded("held 0 dropped 0"), false, {}},
      {padded("held 0 dropped 0 after 0").substr(0, kHeldRecordSize - 1) + " ", false, {}},
      {"held 0 dropped 0 after 0\n", false, {}},
      {std::string(kHeldRecordSize, '\0'), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HeldRecord got{.held = 77, .dropped = 77, .after = 77};
    EXPECT_EQ(parse_held_record(c.text, &got), c.taken);
    const HeldRecord want = c.taken ? c.want : HeldRecord{77, 77, 77};
    EXPECT_EQ(got.held, want.held);
    EXPECT_EQ(got.dropped, want.dropped);
    EXPECT_EQ(got.after, want.after);
  }
}

// A record the last run left that says what it cannot mean is named damaged and counts
// nothing: numbers out of bounds, a row past the file's last one, more rows held back than the
// file ever held. One within bounds is counted, its sum bounded too.
TEST_F(EventDbTest, AHeldRecordOutsideItsBoundsCountsNothing) {
  const std::string record = db_path + ".held";
  auto padded = [](std::string text) {
    text.resize(kHeldRecordSize - 1, ' ');
    return text + "\n";
  };
  struct Case {
    std::string text;
    int rows;           // the file held, ids 1 to rows
    bool damaged;
    const char* count;  // of the 40016 row, or none
  } cases[] = {
      {padded("held -1 dropped 0 after 0"), 0, true, nullptr},
      {padded("held 5 dropped -3 after 0"), 0, true, nullptr},
      {padded("held 1000 dropped 0 after 0"), 8, true, nullptr},
      {padded("held 9 dropped 0 after 8"), 8, true, nullptr},
      {padded("held 2 dropped 0 after 9"), 8, true, nullptr},
      {padded("held 0 dropped 4 after 9"), 8, true, nullptr},
      {padded("held 2 dropped 3 after 8"), 8, false, "5"},
      {padded("held 8 dropped 0 after 0"), 8, false, nullptr},  // every held row got there
      {padded("held 3 dropped 1 after 6"), 8, false, "2"},       // rows 7 and 8 were held ones
      {padded("held 1000 dropped 9223372036854775807 after 1000"), 1000, false, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(db_path);
    fs::remove(record);
    if (c.rows > 0) {
      open().reset();
      sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(c.rows) +
          ") INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
          "SELECT x, 10, 0, 10007, '{}' FROM n;");
    }
    std::ofstream(record, std::ios::binary | std::ios::trunc) << c.text;
    LogCapture log;
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(log.has("error", "is damaged; it counts no lost rows"), c.damaged);
    std::vector<std::string> counts;
    for (auto& r : rows(*db))
      if (r.event_type == 40016) counts.push_back(r.keys["count"]);
    EXPECT_EQ(counts, c.count ? std::vector<std::string>{c.count} : std::vector<std::string>{});
    db.reset();
    std::ifstream in(record, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held_record_text({}));
  }
}

// What the check at open throws (a platform error on its thread) is a line: the process goes on,
// and so do the listings that wait for the check, with the rows recorded meanwhile.
TEST_F(EventDbTest, ACheckThatThrowsEndsNeitherTheProcessNorTheListings) {
  JolvoEventDB::set_check_hook([] { throw std::runtime_error("the machine's lock is held"); });
  LogCapture log;
  auto db = JolvoEventDB::open();
  ASSERT_TRUE(db);
  db->wait_checked();
  JolvoEventDB::set_check_hook({});
  EXPECT_TRUE(log.has("error", "Event database check failed: the machine's lock is held"));
  ASSERT_EQ(db->add_event(kEventPdCreated, {{"pd_id", "5"}}), 0);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, ~uint64_t{0} >> 1, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keys["pd_id"], "5");
}

TEST_F(EventDbTest, ListingBoundsAndSeverity) {
  auto db = open();
  ASSERT_TRUE(db);
  add_at(*db, 100, kEventPdStateOnline);  // info
  add_at(*db, 200, kEventPdStateOffline);  // warning
  add_at(*db, 300, kEventPdStateFailed);  // critical
  add_at(*db, 400, kEventDgStateFailed);  // fatal
  add_at(*db, 250, kEventPdCreated);  // info, later id, earlier time
  std::vector<EventRecord> rows;
  auto epochs = [&] {
    std::vector<uint64_t> e;
    for (auto& r : rows) e.push_back(r.epoch);
    return e;
  };
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, rows), 0);
  EXPECT_EQ(epochs(), (std::vector<uint64_t>{100, 200, 300, 400, 250}));  // id order
  ASSERT_EQ(db->list_events(200, 300, 0, rows), 0);
  EXPECT_EQ(epochs(), (std::vector<uint64_t>{200, 300, 250}));  // both bounds included
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 30, rows), 0);
  EXPECT_EQ(epochs(), (std::vector<uint64_t>{300, 400}));
  ASSERT_EQ(db->list_events(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), 0, rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.size(), 0u);
}

TEST_F(EventDbTest, PurgeTable) {
  auto db = open();
  ASSERT_TRUE(db);
  auto fill = [&](int n, uint64_t first_epoch) {
    sql("DELETE FROM events_v2;");
    sql("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n - 1) +
        ") INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "SELECT " + std::to_string(first_epoch) + " + x, 10, 0, 10004, '{}' FROM c;");
  };
  std::vector<EventRecord> rows;
  fill(10, 1);
  ASSERT_EQ(db->purge_events(0, 0), 0);
  EXPECT_EQ(db->count_events(), 0);

  fill(1500, 1);
  ASSERT_EQ(db->purge_events(0, -1), 0);
  EXPECT_EQ(db->count_events(), 1000);
  ASSERT_EQ(db->list_events(0, 100000, 0, rows), 0);
  EXPECT_EQ(rows.front().epoch, 501u);  // the newest ones stay

  fill(20, 1);
  ASSERT_EQ(db->purge_events(12, 5), 0);  // older than 12 go, then at most 5 stay
  ASSERT_EQ(db->list_events(0, 100000, 0, rows), 0);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().epoch, 16u);
  fill(20, 1);
  ASSERT_EQ(db->purge_events(12, 50), 0);
  EXPECT_EQ(db->count_events(), 9);

  // Equal times: the higher id is the newer.
  sql("DELETE FROM events_v2;");
  add_at(*db, 7, kEventPdStateOnline, {{"n", "first"}});
  add_at(*db, 7, kEventPdStateOnline, {{"n", "second"}});
  add_at(*db, 7, kEventPdStateOnline, {{"n", "third"}});
  ASSERT_EQ(db->purge_events(0, 2), 0);
  ASSERT_EQ(db->list_events(0, 100, 0, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].keys.at("n"), "second");
  EXPECT_EQ(rows[1].keys.at("n"), "third");
}

TEST_F(EventDbTest, LocalisationFileReplacesTheCatalog) {
  std::ofstream(l10n_path) << R"({"kt.raid.pd.deleted": {"code": 10008, "severity": "warning",
      "messages": {"0": "old text ${pd_id}", "2": "PD ${pd_id} is gone."}}})";
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->event_types().size(), 1u);
  EXPECT_EQ(db->event_types().at(10008).message_version, 2u);
  EXPECT_EQ(db->event_json_map().at("kt.raid.pd.deleted").messages().size(), 2u);
  LogCapture log;
  EXPECT_EQ(db->add_event(kEventPdCreated, {{"pd_id", "1"}}), -2);
  ASSERT_EQ(db->add_event(kEventPdDeleted, {{"pd_id", "1"}}), 0);
  EXPECT_TRUE(log.has("warning", "PD 1 is gone."));
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, 5000, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_version, 2u);
  EXPECT_EQ(rows[0].severity, 20u);
}

TEST_F(EventDbTest, MalformedLocalisationFileKeepsTheDatabaseShut) {
  const char* bad[] = {
      "{not json",
      "[]",
      R"({"e": 5})",
      R"({"e": {"severity": "info", "messages": {}}})",
      R"({"e": {"code": "1", "severity": "info", "messages": {}}})",
      R"({"e": {"code": 1, "messages": {}}})",
      R"({"e": {"code": 1, "severity": "info", "messages": []}})",
      R"({"e": {"code": 1, "severity": "info", "messages": {"v1": "x"}}})",
      R"({"e": {"code": 1, "severity": "info", "messages": {"0": 5}}})",
  };
  for (const char* text : bad) {
    std::ofstream(l10n_path, std::ios::trunc) << text;
    LogCapture log;
    EXPECT_FALSE(JolvoEventDB::open()) << text;
    EXPECT_TRUE(log.has("error", "Parsing L10N json file failed")) << text;
  }
}

TEST_F(EventDbTest, ShippedTextTableEqualsTheBuiltInCatalog) {
  std::ifstream in(JOLVO_EN_US_JSON);
  ASSERT_TRUE(in) << JOLVO_EN_US_JSON;
  nlohmann::json shipped = nlohmann::json::parse(in);
  // Entry by entry against the built-in table, not against the text the file is made from.
  size_t n = 0;
  const BuiltinEvent* events = builtin_events(&n);
  ASSERT_EQ(shipped.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(events[i].name);
    ASSERT_TRUE(shipped.contains(events[i].name));
    const nlohmann::json& entry = shipped[events[i].name];
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry.value("code", uint64_t{0} - 1), events[i].code);
    EXPECT_EQ(entry.value("severity", ""), events[i].severity);
    EXPECT_EQ(entry["messages"], (nlohmann::json{{"0", events[i].message}}));
  }
  EXPECT_EQ(shipped.size(), 78u);
  EXPECT_EQ(shipped["kt.raid.pd.state_unconfigured_bad"]["messages"]["0"],
            "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad.");
  EXPECT_EQ(shipped["kt.raid.legacy"]["code"], 0);
  // The database reads it as it reads its own catalog.
  fs::copy_file(JOLVO_EN_US_JSON, l10n_path);
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->event_types().size(), 78u);
}

TEST(EventCatalogTest, CodesSeveritiesAndRendering) {
  size_t n = 0;
  const BuiltinEvent* events = builtin_events(&n);
  ASSERT_EQ(n, 78u);
  std::map<uint64_t, int> per_family;
  for (size_t i = 0; i < n; ++i) per_family[events[i].code / 10000]++;
  EXPECT_EQ(per_family, (std::map<uint64_t, int>{{0, 1}, {1, 20}, {2, 31}, {3, 8}, {4, 18}}));

  struct Sev {
    const char* word;
    int value;
  } words[] = {{"info", 10}, {"warning", 20}, {"error", 30}, {"critical", 40},
               {"fatal", 50}, {"Warning", 10}, {"", 10},     {"fatal ", 10}};
  for (auto& w : words) EXPECT_EQ(event_severity_from_string(w.word), w.value) << w.word;

  const std::string deleted = "Physical Drive ${pd_id} has been deleted.";
  struct Render {
    std::string tmpl;
    std::map<std::string, std::string> keys;
    std::string want;
  } cases[] = {
      {deleted, {{"pd_id", "3"}}, "Physical Drive 3 has been deleted."},
      {deleted, {}, "Physical Drive ??? has been deleted."},
      {deleted, {{"pd_id", "${pd_id}"}}, "Physical Drive ${pd_id} has been deleted."},  // never expanded again
      {"cost $5 and ${} and ${open", {{"open", "x"}}, "cost $5 and ${} and ${open"},
      {"${a}${b}", {{"a", "1"}, {"b", "2"}}, "12"},
      {"${a${b}", {{"a${b", "odd"}}, "odd"},
      {"$${a}}", {{"a", "v"}}, "$v}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_event_message(c.tmpl, c.keys), c.want) << c.tmpl;
}

// Texts that read like slips are the system's own and stay as they are; so do the ones whose
// wording breaks from their neighbours'.
TEST(EventCatalogTest, OddLookingTextsStayAsWritten) {
  size_t n = 0;
  const BuiltinEvent* events = builtin_events(&n);
  std::map<uint64_t, const BuiltinEvent*> by_code;
  for (size_t i = 0; i < n; ++i) by_code[events[i].code] = &events[i];
  ASSERT_EQ(by_code.size(), n);  // no code twice
  const BuiltinEvent want[] = {
      {0, "kt.raid.legacy", "info", ""},
      {10000, "kt.raid.pd.state_unconfigured_bad", "warning",
       "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
      {20000, "kt.raid.dg.state_failed", "fatal",
       "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
      {20013, "kt.raid.dg.cc_aborted_cx_migration", "info",
       "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller "
       "${cx_old} to ${cx_new}."},
      {20016, "kt.raid.dg.cc_completed_scheduled", "info",
       "Scheduled Consistency Check for Drive Group ${dg_id} has completed."},
      {20024, "kt.raid.dg.jr_done", "info",
       "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."},
      {20025, "kt.raid.dg.jr_waited", "critical",
       "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."},
      {20028, "kt.raid.dg.1_2_x_inconsist_fixed", "info", "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
      {20029, "kt.raid.dg.1_2_x_inconsist_found", "critical",
       "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
      {30007, "kt.raid.vd.1_2_x_inconsist_found", "critical",
       "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {40010, "kt.raid.ctlr.throttle_sw_power_brake_slowdown", "warning",
       "Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds below the "
       "requested levels. Throttle error code: ${error_code}."},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(by_code.contains(w.code)) << w.code;
    const BuiltinEvent& e = *by_code.at(w.code);
    EXPECT_STREQ(e.name, w.name) << w.code;
    EXPECT_STREQ(e.severity, w.severity) << w.code;
    EXPECT_STREQ(e.message, w.message) << w.code;
  }
}

}  // namespace
