// The event log as the client lists and trims it, against the server's own database file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class EventsTest : public E2eTest {
 protected:
  // Rows of the server's event table, read from its file as any SQLite client would.
  int stored_events() {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(event_db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events_v2", -1, &q, nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW)
        count = sqlite3_column_int(q, 0);
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return count;
  }
  // UTC "yyyy-MM-dd hh:mm:ss" (or another format) `days` away from now.
  static std::string utc(int days, const char* format = "%Y-%m-%d %H:%M:%S") {
    std::time_t t = std::time(nullptr) + days * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
  }
};

TEST_F(EventsTest, ListFilterWriteToAFileAndDeleteByDateAndCount) {
  expect_error_line("state has transitioned from unconfigured good to missing.");
  start_server();
  create_pds(3);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  // A warning: a drive that is no member goes away.
  sim({"live", "storage", "pull", "id=nvme2"});
  ASSERT_TRUE(eventually([&] { return pd_state(2) == "MISSING"; }));

  json all;
  ASSERT_TRUE(eventually([&] {
    all = ctl_json({"list", "event"});
    return all.is_array() && static_cast<int>(all.size()) == stored_events();
  })) << all.dump(2) << stored_events();
  ASSERT_GE(all.size(), 8u);
  // Oldest first, each with its text from the event table.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].at("Epoch"), all[i].at("Epoch"));
  Ctl lines = ctl_expect({"list", "event"});
  EXPECT_TRUE(holds(lines.out, "[INFO] Physical Drive 0 has been successfully created.")) << lines.out;
  EXPECT_TRUE(holds(lines.out, "[INFO] Drive Group 0 has been successfully created."));
  EXPECT_TRUE(holds(lines.out, "[WARNING] Physical Drive 2 has been hot-removed.")) << lines.out;
  EXPECT_TRUE(holds(lines.err, "List event successfully."));

  // Severity: warnings and worse only.
  json warnings = ctl_json({"list", "event", "-s", "warn"});
  ASSERT_FALSE(warnings.empty());
  for (auto& e : warnings) EXPECT_NE(e.at("Severity"), "INFO") << e.dump();
  EXPECT_LT(warnings.size(), all.size());
  Ctl bad = ctl_expect({"list", "event", "-s", "loud"}, 3);
  EXPECT_TRUE(holds(bad.err, "Unknown severity: loud")) << bad.err;

  // Time windows in UTC: a window in the past and one in the future hold nothing.
  Ctl past = ctl_expect({"list", "event", "--start-time", utc(-400), "--end-time", utc(-399)});
  EXPECT_TRUE(holds(past.err, "No events can be listed")) << past.err;
  EXPECT_EQ(ctl_json({"list", "event", "--start-time", utc(1), "--end-time", utc(2)}), json::array());
  EXPECT_EQ(ctl_json({"list", "event", "--start-time", utc(-1), "--end-time", utc(1)}).size(), all.size());
  ctl_expect({"list", "event", "--start-time", "yesterday"}, 3);

  // -o: the lines go to the file (owner-only), the result line stays on standard error.
  std::string file = root_ + "/events.txt";
  Ctl to_file = ctl_expect({"list", "event", "-o", file});
  EXPECT_EQ(to_file.out, "");
  EXPECT_TRUE(holds(to_file.err, "List event successfully."));
  EXPECT_EQ(read_text(file), lines.out);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ctl_expect({"list", "event", "-o", file, "--format", "json"});
  EXPECT_EQ(first_json(read_text(file)).at("Result").size(), all.size());

  // Trimming: keep the newest three, then everything before tomorrow goes.
  ctl_expect({"delete", "event", "-e", "3"});
  json kept = ctl_json({"list", "event"});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].at("Id"), all.back().at("Id"));
  EXPECT_EQ(stored_events(), 3);
  ctl_expect({"delete", "event", "-d", utc(-1, "%Y/%m/%d")});
  EXPECT_EQ(stored_events(), 3);
  ctl_expect({"delete", "event", "-d", utc(1, "%Y/%m/%d")});
  EXPECT_EQ(stored_events(), 0);
  Ctl none = ctl_expect({"list", "event"});
  EXPECT_TRUE(holds(none.err, "No events can be listed")) << none.err;

  // New events after a restart land in the same, trimmed, database.
  stop_server();
  start_server();
  // (A pull lasts as long as the server: the drive is back.)
  sim({"live", "storage", "pull", "id=nvme2"});
  ASSERT_TRUE(eventually([&] { return stored_events() > 0; }));
  json fresh = ctl_json({"list", "event"});
  EXPECT_GT(fresh.at(0).at("Id").get<int>(), all.back().at("Id").get<int>());
}

}  // namespace
}  // namespace e2e
