/*
 * Runs the event list, purge and catalog calls directly on a service object, against the event
 * database behind it. The fixture supplies the database's clock, so a test picks each event's
 * epoch, then reads the log back through the service. Failures are made by changing the database
 * file over a second SQLite connection. The later tests cover a service that has not started, and
 * a log whose opening check is still running while calls arrive.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/misc_ops.h"
#include "port/os/file.h"

namespace {

class OpsEventTest : public MiscOpsTest {
 protected:
  // The database's clock reads this through the fixture, so the value at the time of an add
  // becomes that event's epoch.
  uint64_t now = 0;

  void SetUp() override {
    MiscOpsTest::SetUp();
    JolvoEventDB::set_clock([this] { return now; });
  }
  void TearDown() override {
    // The clock captures the fixture, so it is taken out before the fixture goes away.
    JolvoEventDB::set_clock({});
    MiscOpsTest::TearDown();
  }
  void start() {
    MiscOpsTest::start();
    // Whatever the start recorded is dropped, so the exact epoch lists compared below hold only
    // what a test adds.
    ASSERT_EQ(access().event_db()->purge_events(0, 0), 0);
  }
  void add(uint64_t epoch, EventCode type, std::map<std::string, std::string> keys = {}) {
    // Set before the add, which takes its epoch from the clock.
    now = epoch;
    ASSERT_EQ(access().event_db()->add_event(type, keys), 0);
  }
  // Info at 100, warning at 200, critical at 300, fatal at 400.
  void add_four() {
    add(100, kEventPdStateOnline, {{"pd_id", "1"}});
    add(200, kEventPdStateUnconfiguredBad, {{"pd_id", "2"}});
    add(300, kEventPdStateFailed, {{"pd_id", "3"}, {"st_old", "online"}});
    add(400, kEventDgStateFailed, {{"dg_id", "0"}, {"st_old", "optimal"}});
  }
  // Lists through the service and keeps the epochs in reply order, so one comparison checks both
  // selection and order.
  std::vector<uint64_t> epochs(uint64_t from, uint64_t to, jvapi::EventSeverity severity,
                               std::vector<uint64_t> types = {}) {
    jvapi::EventListRequest request;
    request.set_starttime(from);
    request.set_endtime(to);
    request.set_severity(severity);
    for (auto t : types) request.add_eventtypes(t);
    jvapi::EventListReply reply;
    auto status = service->EventList(nullptr, &request, &reply);
    // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
    // returns one.
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<uint64_t> out;
    for (auto& e : reply.event_list()) out.push_back(e.epoch());
    return out;
  }
  grpc::Status purge(int64_t epoch, int32_t entries) {
    jvapi::EventDeleteRequest request;
    request.set_epoch(epoch);
    request.set_entries(entries);
    jvapi::Void reply;
    return service->EventDelete(nullptr, &request, &reply);
  }
  // Works on the database file past the service. sqlite3_exec runs several statements of one text
  // in order and stops at the first that fails.
  static void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(os::native_path(event_db_path()).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

using Epochs = std::vector<uint64_t>;

TEST_F(OpsEventTest, ListAnswersAnInclusiveWindowAtOrAboveTheSeverity) {
  start();
  add_four();
  // From 200 to 300 keeps both end points. Severity 30 drops the info and warning rows at 100 and
  // 200. A window that ends before it starts is no error and answers no events.
  struct Case {
    uint64_t from, to;
    jvapi::EventSeverity severity;
    std::vector<uint64_t> types;
    Epochs expected;
  } const cases[] = {
      {0, ~uint64_t{0}, jvapi::EventSeverity(0), {}, {100, 200, 300, 400}},
      {200, 300, jvapi::EventSeverity(0), {}, {200, 300}},
      {0, ~uint64_t{0}, jvapi::EventSeverity(30), {}, {300, 400}},
      {300, 200, jvapi::EventSeverity(0), {}, {}},
      // The requested types do not narrow the answer.
      {0, 1000, jvapi::EventSeverity(0), {10004}, {100, 200, 300, 400}},
  };
  for (auto& c : cases)
    EXPECT_EQ(epochs(c.from, c.to, c.severity, c.types), c.expected) << c.from << "-" << c.to << " " << c.severity;

  // Equal ends select the single event at 300, and the severity left unset is 0, which filters
  // nothing out.
  jvapi::EventListRequest request;
  request.set_starttime(300);
  request.set_endtime(300);
  jvapi::EventListReply reply;
  ASSERT_TRUE(service->EventList(nullptr, &request, &reply).ok());
  ASSERT_EQ(reply.event_list_size(), 1);
  const auto& e = reply.event_list(0);
  EXPECT_GT(e.id(), 0u);
  EXPECT_EQ(e.severity(), 40);
  EXPECT_EQ(e.event_type(), 10001u);
  using Keys = std::map<std::string, std::string>;
  // A protobuf map has no fixed order, so both sides are compared as sorted maps.
  EXPECT_EQ(Keys(e.event_keys().begin(), e.event_keys().end()), (Keys{{"pd_id", "3"}, {"st_old", "online"}}));
}

TEST_F(OpsEventTest, DeleteDropsOlderEventsThenKeepsTheNewest) {
  start();
  // The epoch acts first, then the count: 150 with 1 drops the event at 100, then keeps only the
  // newest of the other three, 400. Epoch 0 drops nothing by age, a count of -1 sets no limit, and
  // a count of 0 empties the log.
  struct Case {
    int64_t epoch;
    int32_t entries;
    Epochs left;
  } const cases[] = {
      {0, 0, {}},
      {250, -1, {300, 400}},
      {0, 3, {200, 300, 400}},
      {150, 1, {400}},
      {0, -1, {100, 200, 300, 400}},
  };
  for (auto& c : cases) {
    // Each case begins with the same four rows, whatever the one before it left.
    ASSERT_EQ(access().event_db()->purge_events(0, 0), 0);
    add_four();
    ASSERT_TRUE(purge(c.epoch, c.entries).ok());
    EXPECT_EQ(epochs(0, ~uint64_t{0}, jvapi::EventSeverity(0)), c.left) << c.epoch << " " << c.entries;
  }
}

TEST_F(OpsEventTest, DatabaseFailuresAnswerInternal) {
  LogCapture log;  // before the service threads, which log too
  start();
  add_four();
  // A row whose keys cannot be read is answered marked, with the others.
  sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "VALUES (500, 10, 0, 10004, 'not json');");
  jvapi::EventListRequest request;
  // The start stays 0 and the end is the largest value, so the row inserted at 500 is inside the
  // window.
  request.set_endtime(~uint64_t{0});
  jvapi::EventListReply marked;
  ASSERT_TRUE(service->EventList(nullptr, &request, &marked).ok());
  // The unreadable row does not fail the listing: it comes last, after the four good ones, as the
  // newest.
  ASSERT_EQ(marked.event_list_size(), 5);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(marked.event_list(i).unreadable()) << i;
  const auto& unreadable = marked.event_list(4);
  EXPECT_TRUE(unreadable.unreadable());
  EXPECT_EQ(unreadable.epoch(), 500u);
  EXPECT_EQ(unreadable.event_type(), 10004u);
  // EventList clears the map after a failed read, so no partly read keys reach the client.
  EXPECT_TRUE(unreadable.event_keys().empty());

  // A table that cannot be read fails the listing.
  sql("ALTER TABLE events_v2 RENAME TO elsewhere;");
  jvapi::EventListReply reply;
  auto listed = service->EventList(nullptr, &request, &reply);
  EXPECT_EQ(listed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(listed.error_message(), "Failed to retrieve events from Event DB");
  EXPECT_EQ(reply.event_list_size(), 0);
  EXPECT_TRUE(log.has("error Failed to retrieve events from Event DB"));
  // The purge below must fail because of the trigger, not for want of the table.
  sql("ALTER TABLE elsewhere RENAME TO events_v2;");

  // The unreadable row is deleted before the trigger exists, which would abort that delete too.
  sql("DELETE FROM events_v2 WHERE epoch = 500;"
      "CREATE TRIGGER keep_all BEFORE DELETE ON events_v2 BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto purged = purge(0, 0);
  EXPECT_EQ(purged.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(purged.error_message(), "Failed to purge events from Event DB");
  EXPECT_TRUE(log.has("error Failed to purge events from Event DB"));
  // The purge asked for an empty log, but the abort undoes the delete, so all four events are
  // still there.
  EXPECT_EQ(access().event_db()->count_events(), 4);
}

TEST_F(OpsEventTest, CatalogCopiesTheDatabaseCatalog) {
  start();
  jvapi::EventJsonRequest request;
  jvapi::EventJsonReply reply;
  ASSERT_TRUE(service->EventJson(nullptr, &request, &reply).ok());
  const auto& catalog = access().event_db()->event_json_map();
  // Equal sizes together with every catalog name found below mean that the reply has no extra
  // names either.
  ASSERT_EQ(reply.eventjson_map_size(), static_cast<int>(catalog.size()));
  for (auto& [name, entity] : catalog) {
    ASSERT_TRUE(reply.eventjson_map().contains(name)) << name;
    EXPECT_EQ(reply.eventjson_map().at(name).SerializeAsString(), entity.SerializeAsString()) << name;
  }
  EXPECT_EQ(reply.eventjson_map().at("kt.raid.pd.state_failed").code(), 10001u);
}

TEST_F(OpsEventTest, EveryEventCallIsRefusedWithoutAStartedService) {
  auto refused = [&](const char* when) {
    jvapi::EventListRequest list;
    jvapi::EventListReply listed;
    jvapi::EventJsonRequest json;
    jvapi::EventJsonReply catalog;
    // The list and the purge are stopped by the ready gate, the catalog by its own check for a
    // missing event database. All three must give the same answer.
    for (const auto& status : {service->EventList(nullptr, &list, &listed), purge(0, 0),
                               service->EventJson(nullptr, &json, &catalog)})
      expect_not_activated(status, when);
    EXPECT_EQ(catalog.eventjson_map_size(), 0) << when;
  };
  refused("before the start");

  failed_start();
  refused("after a failed start");
  // The rows stay as they were.
  auto db = event_log;
  ASSERT_TRUE(db);
  now = 50;
  ASSERT_EQ(db->add_event(kEventPdStateOnline, {{"pd_id", "9"}}), 0);
  refused("with rows stored");
  // The refused purge(0, 0) would have emptied the log, so the remaining row shows that it never
  // reached the database.
  EXPECT_EQ(db->count_events(), 1);
}

// A listing and a purge wait for the open's check of a large log without the service mutex:
// another caller's call that takes it answers meanwhile.
TEST_F(OpsEventTest, ListingsWaitForTheOpensCheckOutsideTheServiceMutex) {
  // The set-up's log must be past its own check first: held by the hook, its close below would
  // wait for ever.
  event_log->wait_checked();
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  // The hook keeps its own copy of the shared future but only a reference to the promise, which
  // must therefore outlive it.
  JolvoEventDB::set_check_hook([&entered, released] {
    entered.set_value();
    released.wait();
  });
  // Whatever the test's end, the check is let go before the log is closed.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // Setting a promise twice throws, and this runs both from the test body and from the
      // destructor.
      if (!done) p.set_value();
      done = true;
    }
    ~Release() {
      (*this)();
      JolvoEventDB::set_check_hook({});
    }
  } let_go{release};
  make_service();  // a new log, whose check is held
  // From here on the check is known to be inside the hook.
  entered.get_future().wait();
  // The base's start is called because the fixture's own would also purge the log.
  ServiceMachineTest::start();
  ASSERT_FALSE(event_log->checked());
  ASSERT_EQ(event_log->add_event(kEventPdCreated, {{"pd_id", "5"}}), 0);  // held for the check

  jvapi::EventListRequest list;
  list.set_endtime(~uint64_t{0} >> 1);
  jvapi::EventListReply listed;
  // From here to let_go() only EXPECT is used: an ASSERT that returned early would destroy these
  // futures first, and their destructors wait for calls that are still held by the check.
  auto listing = std::async(std::launch::async, [&] { return service->EventList(nullptr, &list, &listed); });
  jvapi::EventDeleteRequest purge;
  // With epoch 0 and count -1 the purge removes nothing, so the listing finds its event whichever
  // of the two runs first.
  purge.set_entries(-1);
  jvapi::Void none;
  auto purging = std::async(std::launch::async, [&] { return service->EventDelete(nullptr, &purge, &none); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both under way
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  jvapi::EventJsonRequest ask;
  jvapi::EventJsonReply catalog;
  // EventJson needs the service mutex but does not wait for the check, so it would hang here if
  // either held call had kept the mutex.
  auto other = std::async(std::launch::async, [&] { return service->EventJson(nullptr, &ask, &catalog); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited behind the listing";
  let_go();
  EXPECT_TRUE(other.get().ok());
  EXPECT_TRUE(listing.get().ok());
  EXPECT_TRUE(purging.get().ok());
  ASSERT_EQ(listed.event_list_size(), 1);
  EXPECT_EQ(listed.event_list(0).event_keys().at("pd_id"), "5");
}

}  // namespace
