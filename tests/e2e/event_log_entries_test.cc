// What is at the event log's path, or at its journal's, and is no regular file: a FIFO, a socket
// or a dangling link there, at the start or under a running server, is moved aside, and every
// change is answered and listed; a link that leads to a file is the log until it is removed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class EventLogEntriesTest : public E2eTest {
 protected:
  fs::path journal() const { return event_db().string() + "-journal"; }
  static bool plant(const std::string& kind, const fs::path& path) {
    if (kind == "FIFO") return ::mkfifo(path.c_str(), 0600) == 0;
    if (kind == "socket") return ::mknod(path.c_str(), S_IFSOCK | 0600, 0) == 0;
    std::error_code ec;
    fs::create_symlink(path.string() + ".nowhere", path, ec);
    return !ec;
  }
  // The entry the log's first row names as moved aside.
  static fs::path aside_of(const json& replaced) {
    const std::string message = replaced.at("Message");
    const std::string marker = "moved aside to ";
    const size_t at = message.find(marker);
    const size_t end = message.find(" and a new one started.");
    if (at == std::string::npos || end == std::string::npos) return {};
    return message.substr(at + marker.size(), end - at - marker.size());
  }
};

// A FIFO at the journal's path under a running server: SQLite would wait for a writer to open
// it. The next change is answered at once, and the stop takes its usual time.
TEST_F(EventLogEntriesTest, AFifoAtTheJournalsPathHoldsNoCallNorTheStop) {
  expect_error_line("Event database journal");
  start_server();
  create_pds(2);
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  auto began = Clock::now();
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(fs::symlink_status(journal())));
  EXPECT_TRUE(holds(server_log(), "is not a regular file; moved aside to"));
  const json events = ctl_json({"list", "event"});
  EXPECT_TRUE(holds(events.dump(), "Drive Group 0 has been successfully created")) << events.dump(2);
  // Again, found by a listing this time.
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  began = Clock::now();
  EXPECT_EQ(ctl_json({"list", "event"}).size(), events.size());
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  began = Clock::now();
  stop_server();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
}

// A FIFO, a socket or a dangling link at event.db: at the start the storage comes up and the new
// log names the entry kept aside; under a running server the next change is answered and listed
// after the event that says so.
TEST_F(EventLogEntriesTest, WhatIsNoFileAtTheLogsPathIsMovedAsideAtTheStartAndWhileServing) {
  expect_error_line("is not a regular file");
  expect_error_line("cannot be read");
  expect_error_line("The event log could not be read");
  start_server();
  create_pds(2);
  stop_server();
  for (const std::string kind : {"FIFO", "socket", "dangling link"}) {
    SCOPED_TRACE(kind);
    fs::remove(event_db());
    ASSERT_TRUE(plant(kind, event_db()));
    start_server();
    ctl_expect({"create", "dg", "RAID1", "0", "1"});
    json events = ctl_json({"list", "event"});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(stored_first(events).at("EventType"), 40015) << events.dump(2);
    const fs::path aside = aside_of(stored_first(events));
    EXPECT_TRUE(kind == "FIFO"     ? fs::is_fifo(fs::symlink_status(aside))
                : kind == "socket" ? fs::is_socket(fs::symlink_status(aside))
                                   : fs::is_symlink(aside))
        << aside;
    EXPECT_TRUE(holds(events.dump(), "Drive Group 0 has been successfully created")) << events.dump(2);

    // Under the running server, found by the change's own event.
    fs::remove(event_db());
    ASSERT_TRUE(plant(kind, event_db()));
    ctl_expect({"delete", "dg", "0"});
    events = ctl_json({"list", "event"});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(stored_first(events).at("EventType"), 40015) << events.dump(2);
    EXPECT_NE(aside_of(stored_first(events)), aside);
    EXPECT_TRUE(holds(events.dump(), "Drive Group 0 has been deleted")) << events.dump(2);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(event_db())));
    stop_server();
  }
}

// A link at event.db that leads to a file elsewhere is the log; removed under the running server,
// the next change goes to a new file at the path and the old file keeps what it held.
TEST_F(EventLogEntriesTest, ALinkToAFileIsTheLogUntilItIsRemoved) {
  const fs::path kept = fs::path(root_) / "kept-events.db";
  {
    start_server();
    stop_server();
  }
  fs::rename(event_db(), kept);
  fs::create_symlink(kept, event_db());
  start_server();
  create_pds(2);
  const size_t through_link = ctl_json({"list", "event"}).size();
  ASSERT_GT(through_link, 0u);
  EXPECT_TRUE(fs::is_symlink(event_db()));
  fs::remove(event_db());
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(event_db())));
  const json events = ctl_json({"list", "event"});
  EXPECT_TRUE(holds(events.dump(), "Drive Group 0 has been successfully created")) << events.dump(2);
  EXPECT_FALSE(holds(events.dump(), "Physical Drive 0 has been successfully created")) << events.dump(2);
  stop_server();
  // The file the link led to holds the rows written through it, and none after.
  fs::rename(event_db(), event_db().string() + ".new");
  fs::copy_file(kept, event_db());
  start_server();
  const json before = ctl_json({"list", "event"});
  EXPECT_TRUE(holds(before.dump(), "Physical Drive 0 has been successfully created")) << before.dump(2);
  EXPECT_FALSE(holds(before.dump(), "Drive Group 0 has been successfully created")) << before.dump(2);
  stop_server();
}

}  // namespace
}  // namespace e2e
