// An event log damaged on disk, before the start or under a running server: rows that cannot be
// read and a file that is no database any more leave the listing and the storage working.
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class EventLogDamageTest : public E2eTest {
 protected:
  void insert_row(const std::string& keys) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(event_db().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                                 "VALUES (strftime('%s','now'), 40, 0, 10001, ?1)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, keys.data(), static_cast<int>(keys.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // Noise over the whole file, in place, as a stray write would leave it. The bytes written.
  std::string overwrite_event_db() {
    const auto size = fs::file_size(event_db());
    std::string noise(size, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i + 7) * 2654435761u >> 13);
    std::fstream(event_db(), std::ios::binary | std::ios::in | std::ios::out).write(noise.data(),
                                                                                    static_cast<std::streamsize>(size));
    return noise;
  }
  // The log begun after the damage: its first row names where the damaged file went, and that
  // file holds what the damage left.
  void expect_log_replaced(const json& events, const std::string& damaged) {
    ASSERT_FALSE(events.empty());
    const json first = stored_first(events);
    EXPECT_EQ(first.at("Id"), 1);
    EXPECT_EQ(first.at("EventType"), 40015);
    EXPECT_EQ(first.at("Severity"), "ERROR");
    const std::string message = first.at("Message");
    const std::string marker = "moved aside to ";
    const size_t at = message.find(marker);
    ASSERT_NE(at, std::string::npos) << message;
    const size_t end = message.find(" and a new one started.", at);
    ASSERT_NE(end, std::string::npos) << message;
    const std::string aside = message.substr(at + marker.size(), end - at - marker.size());
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged) << aside;
    EXPECT_TRUE(holds(server_log(), "moved aside to " + aside));
  }
};

TEST_F(EventLogDamageTest, UnreadableRowsAreListedMarkedAmongTheOthers) {
  expect_error_line("Parse event keys failed");
  start_server();
  create_pds(1);
  insert_row("{\"pd_id\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  insert_row("not json");
  ctl_expect({"delete", "pd", "0"});

  Ctl lines = ctl_expect({"list", "event"});
  EXPECT_TRUE(holds(lines.out, "[INFO] Physical Drive 0 has been successfully created.")) << lines.out;
  EXPECT_TRUE(holds(lines.out, "[INFO] Physical Drive 0 has been deleted.")) << lines.out;
  json all = ctl_json({"list", "event"});
  std::vector<json> marked;
  for (const auto& e : all)
    if (holds(e.at("Message").get<std::string>(), "(unreadable event ")) marked.push_back(e);
  ASSERT_EQ(marked.size(), 2u) << all.dump(2);
  for (const auto& e : marked) {
    EXPECT_EQ(e.at("EventType"), 10001);
    EXPECT_EQ(e.at("Severity"), "CRITICAL");
    const std::string id = std::to_string(e.at("Id").get<uint64_t>());
    EXPECT_TRUE(holds(e.at("Message").get<std::string>(), "[CRITICAL] (unreadable event " + id + " of type 10001)"))
        << e.dump();
    EXPECT_TRUE(holds(lines.out, "(unreadable event " + id + " of type 10001)\n")) << lines.out;
  }
  EXPECT_TRUE(server_running());
  stop_server();
}

TEST_F(EventLogDamageTest, DamagedDatabaseIsSetAsideAndTheStorageComesUp) {
  start_server();
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  stop_server();
  std::string whole;
  {
    std::ifstream in(event_db(), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 8192u);
  const std::string half = whole.substr(0, whole.size() / 2);
  std::ofstream(event_db(), std::ios::binary | std::ios::trunc) << half;

  expect_error_line("Table check failed");
  expect_error_line("cannot be read");
  expect_error_line("The event log could not be read");
  start_server();
  EXPECT_EQ(describe_dg(0).at("State"), "OPTIMAL");
  // The new log opens with the event that says so, before the start's own.
  json events = ctl_json({"list", "event"});
  expect_log_replaced(events, half);
  // The new log takes the next events.
  ctl_expect({"delete", "dg", "0"});
  EXPECT_TRUE(eventually([&] { return ctl_json({"list", "event"}).size() > events.size(); }));
  stop_server();
}

// The file overwritten under a running server: whichever comes first, a listing or a change's
// event, finds the damage, sets the file aside and begins a new log that takes the change.
TEST_F(EventLogDamageTest, DatabaseDamagedWhileServingIsSetAsideAndANewOneBegun) {
  expect_error_line("cannot be read");
  expect_error_line("The event log could not be read");
  expect_error_line("Failed to list events");
  expect_error_line("Failed to insert event");
  expect_error_line("Failed to purge events");  // the worker's count may find the damage first
  start_server();
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  {
    SCOPED_TRACE("a listing first");
    const std::string damaged = overwrite_event_db();
    expect_log_replaced(ctl_json({"list", "event"}), damaged);
    ctl_expect({"create", "vd", "0", "1G"});
    json events = ctl_json({"list", "event"});
    expect_log_replaced(events, damaged);
    EXPECT_TRUE(holds(events.dump(), "Virtual Drive 0 for Drive Group 0 has been created successfully."))
        << events.dump(2);
  }
  {
    SCOPED_TRACE("a change first");
    const std::string damaged = overwrite_event_db();
    ctl_expect({"delete", "vd", "0", "0"});
    json events = ctl_json({"list", "event"});
    expect_log_replaced(events, damaged);
    EXPECT_TRUE(holds(events.dump(), "Virtual Drive 0 for Drive Group 0 has been deleted.")) << events.dump(2);
  }
  stop_server();
}

// The file put back from a copy, removed, or made a folder under a running server: the log goes
// on at its path, each change's row is listed afterwards, and a folder there at the next start
// keeps neither the storage nor the log down.
TEST_F(EventLogDamageTest, DatabaseReplacedRemovedOrMadeAFolderWhileServingKeepsEveryChange) {
  expect_error_line("cannot be read");
  expect_error_line("The event log could not be read");
  expect_error_line("is not a regular file");
  start_server();
  create_pds(2);
  auto listed = [&](const std::string& text) { return holds(ctl_json({"list", "event"}).dump(), text); };
  {
    SCOPED_TRACE("put back from a copy");
    const fs::path copy = event_db().string() + ".copy";
    fs::copy_file(event_db(), copy);
    fs::rename(copy, event_db());
    ctl_expect({"create", "dg", "RAID1", "0", "1"});
    EXPECT_TRUE(listed("Drive Group 0 has been successfully created."));
    EXPECT_TRUE(listed("Physical Drive 1 has been successfully created."));  // the copy's rows
  }
  {
    SCOPED_TRACE("removed");
    fs::remove(event_db());
    ctl_expect({"create", "vd", "0", "1G"});
    EXPECT_TRUE(fs::is_regular_file(event_db()));
    EXPECT_TRUE(listed("Virtual Drive 0 for Drive Group 0 has been created successfully."));
  }
  {
    SCOPED_TRACE("a folder in its place");
    fs::remove(event_db());
    fs::create_directory(event_db());
    ctl_expect({"delete", "vd", "0", "0"});
    json events = ctl_json({"list", "event"});
    ASSERT_FALSE(events.empty());
    const json first = stored_first(events);
    EXPECT_EQ(first.at("EventType"), 40015);
    EXPECT_TRUE(holds(first.at("Message").get<std::string>(), "not a regular file")) << first.dump();
    EXPECT_TRUE(holds(events.dump(), "Virtual Drive 0 for Drive Group 0 has been deleted.")) << events.dump(2);
    EXPECT_TRUE(fs::is_regular_file(event_db()));
  }
  stop_server();
  {
    SCOPED_TRACE("a folder at the start");
    fs::remove(event_db());
    fs::create_directory(event_db());
    start_server();
    EXPECT_EQ(describe_dg(0).at("State"), "OPTIMAL");
    json events = ctl_json({"list", "event"});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(stored_first(events).at("EventType"), 40015);
    ctl_expect({"delete", "dg", "0"});
    EXPECT_TRUE(listed("Drive Group 0 has been deleted."));
    stop_server();
  }
}

}  // namespace
}  // namespace e2e
