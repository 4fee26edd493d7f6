// The server's event log: one SQLite database shared by every thread, and the event catalog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jolvoserver/persistence/event_catalog.h"
#include "jolvoserver/persistence/event_codes.h"

struct sqlite3;
struct sqlite3_stmt;

inline constexpr const char* event_table_name = "events_v2";

struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;
  std::map<std::string, std::string> keys;
  // The stored keys could not be read; `keys` is empty.
  bool unreadable = false;
};

// Rows a full disk or a damaged file refused are kept in memory up to this many, oldest dropped.
inline constexpr uint64_t kEventHeldLimit = 1000;

// The held-row record beside the log ("event.db.held"): "held H dropped D after A", padded with
// spaces to one line of 64 bytes. H rows were held, D dropped past the limit, and A was the last
// row stored when it was written. A start counts nothing from a record the file beside it belies:
// A past the file's last row id, or more rows held than the file ever held.
struct HeldRecord {
  uint64_t held = 0, dropped = 0;
  uint64_t after = 0;
};
inline constexpr size_t kHeldRecordSize = 64;
std::string held_record_text(const HeldRecord& r);
// The record in `text` (all kHeldRecordSize bytes of it): false for any other text, including
// a number with a sign or past what the log can hold (more held rows than kEventHeldLimit, a
// count or row id past SQLite's largest row id).
bool parse_held_record(std::string_view text, HeldRecord* out);

// One stepped row, its keys as stored.
struct EventRowView {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;
  std::string_view keys;
};

// Thread safety: every method may be called from any thread. The connection is SQLite's
// serialised one; write_mutex_ orders the writes, the held rows and any change of the file.
class JolvoEventDB {
 public:
  // The event log at event_db_path(), or empty when it cannot be opened; one object for the
  // file at a time. A regular file there, or a link that leads to one, is the log. A file SQLite
  // finds damaged, or anything there that is neither (a folder, FIFO, socket, device, dangling
  // link), at the open or later by a write or a listing, is moved aside (to
  // "event.db.damaged-<seconds>" beside it), a new log begun and an error event naming the kept
  // file is its first row. A file moved or removed under the log (or the link it was opened
  // through removed or led elsewhere), or one that gives an I/O error, is opened anew at its
  // path, the rows held meanwhile. Before each read or write, what is at the journal's path and
  // is not a regular file is moved aside, with a line, so that SQLite never waits on it. The whole file's check runs on a thread
  // of its own: rows recorded meanwhile are held and written once it is through, and reads wait
  // for that.
  static std::shared_ptr<JolvoEventDB> open();
  // Tests: the clock of add_event in seconds since 1970 (empty: the system clock).
  static void set_clock(std::function<uint64_t()> now);
  // Tests: runs before each batch of rows is written; what it throws is that batch's failure.
  static void set_write_fault(std::function<void()> fault);
  // Tests: runs on the check's thread before the open's whole-file check.
  static void set_check_hook(std::function<void()> hook);
  // Tests: runs while a new connection takes the place of one given up, between the two steps.
  static void set_swap_hook(std::function<void()> hook);

  // 0, kErrNotFound for a type the catalog does not hold, or the negated SQLite result of the
  // insert. A row a full disk, a damaged file or a file opened anew refused is still kept, in
  // memory, and stored ahead of the next rows once the file takes them again (write_held tries
  // without a next row); past the newest 1000 such rows the oldest are dropped, and an event then
  // gives their number. How many are held is kept in "event.db.held" beside the log, so that a
  // start after a kill counts the rows the kill took in that event too. A row recorded while the
  // open's check runs answers 0 and is held until the check is through. Rows written together
  // share a failure: what the write throws reaches each of their callers.
  int add_event(EventCode event_type, const std::map<std::string, std::string>& keys);
  // Writes the rows held back, if any, now that the disk may have room (the worker's pass);
  // returns at once while another write or the open's check is under way.
  void write_held();
  // False while the open's check of the whole file still runs; reads wait for it, so a caller
  // that must not wait (one holding the service mutex on a routine pass) asks first.
  bool checked();
  // Returns once the open's check is through: a caller that holds the service mutex waits here
  // first, without it.
  void wait_checked();
  // A row whose keys cannot be read is listed as unreadable; 0, or the negated SQLite result
  // when the rows themselves cannot be read.
  int list_events(uint64_t from, uint64_t to, uint32_t min_severity, std::vector<EventRecord>& out);
  // list_events one row at a time, the keys left in their stored text, valid while `row` runs:
  // `row` reads them itself and answers false, with `error` set, for keys it cannot read, which
  // it has marked itself; the listing logs that and goes on.
  int each_event_row(uint64_t from, uint64_t to, uint32_t min_severity,
                     const std::function<bool(const EventRowView&, std::string* error)>& row);
  int count_events();
  // The newest stored row of one of `types`, its keys read; false when there is none or it
  // cannot be read. It does not wait for the open's check: the start asks before its own rows.
  bool last_stored_event(std::initializer_list<EventCode> types, EventRecord* out);
  int purge_events(int64_t epoch, int32_t entries);

  const EventTypeMap& event_types() const { return event_types_; }
  const EventJsonMap& event_json_map() const { return event_json_map_; }

  explicit JolvoEventDB(sqlite3* db) : db_(db) {}
  ~JolvoEventDB();
  JolvoEventDB(const JolvoEventDB&) = delete;
  JolvoEventDB& operator=(const JolvoEventDB&) = delete;

  // Creates events_v2 and carries over the rows of the legacy table once. 0 or -1.
  static int create_table(sqlite3* db);

  // One row waiting to be written, and its result once written.
  struct PendingEvent {
    int64_t epoch = 0;
    int64_t severity = 0;
    int64_t message_version = 0;
    int64_t event_type = 0;
    std::string keys;
    int result = 0;
    bool done = false;
    // Kept among the held rows by the write that answered `result`.
    bool held = false;
    // What the write threw, rethrown to this row's caller.
    std::exception_ptr failure;
  };

 private:
  // The row of an event, its message logged; false (logged) for a type not in the catalog.
  bool make_row(EventCode event_type, const std::map<std::string, std::string>& keys, PendingEvent& row);
  int write(PendingEvent& event);
  void write_batch(const std::vector<PendingEvent*>& batch);
  void write_held_locked();  // (write_mutex_)
  // The held rows and then `batch` into `db`, each row's result set; 0, or the SQLite result of
  // a damaged file (`error` its text), whose rows are held. (write_mutex_)
  int store(sqlite3* db, const std::vector<PendingEvent*>& batch, std::string* error);
  // store into the file in use, and again into a new one when it was found damaged (true then);
  // the held-row record follows. (write_mutex_)
  bool store_or_replace(const std::vector<PendingEvent*>& batch);
  // Moves the damaged file of `failed` aside and begins a new one, its first row held; true once
  // a new file is in use (also when another caller already replaced `failed`). (write_mutex_)
  bool replace_damaged(sqlite3* failed, const std::string& error);
  // Opens the path of `failed` anew after it was moved, removed or gave an I/O error: a
  // database there is taken as it is; what is not a regular file, or damaged, is moved aside
  // first. True once a connection to the path is in use. (write_mutex_)
  bool reopen(sqlite3* failed, const std::string& error);
  // Opens the path anew when the file of the connection in use was moved or removed; true when
  // it was, and the path's is now in use. (write_mutex_)
  bool reopen_if_moved();
  // replace_damaged or reopen, as the failure `rc` of `failed` calls for. (write_mutex_)
  bool renew(sqlite3* failed, int rc, const std::string& error);
  // A read of `db` that failed with `rc`: true when the file was damaged, moved or removed and
  // another is now in use.
  bool recover(sqlite3* db, int rc);
  // The connection for a read, opened anew first when its file was moved or removed.
  sqlite3* reading();
  // The open's check of the whole file, then the rows held meanwhile written.
  void check_file();
  // Stores the count of dropped rows as an event, once nothing is held back any more.
  void note_dropped(sqlite3_stmt* insert);
  // The held-row record beside the log: opened at the start, its count of the last run's lost
  // rows added to dropped_; rewritten in place whenever the count changes. (write_mutex_)
  void open_held_record();
  void record_held();

  std::atomic<sqlite3*> db_;
  // Connections given up for a file damaged, moved or failing (write_mutex_): closed as soon as
  // no listing or count reads (readers_, shared by each of them), else with the next one given
  // up or with the object, so that a file failing again and again does not hold a descriptor a try.
  std::vector<sqlite3*> retired_;
  std::shared_mutex readers_;
  void retire(sqlite3* failed);
  // Puts `fresh` in use, then retires `failed`. (write_mutex_)
  void swap(sqlite3* failed, sqlite3* fresh);
  // A damaged file moved aside whose new log could not be begun yet (write_mutex_).
  std::string pending_aside_, pending_error_;
  // The rows waiting for the write under way (queue_mutex_); write_mutex_ keeps a purge out of
  // a transaction of events.
  std::mutex queue_mutex_;
  std::condition_variable written_;
  std::vector<PendingEvent*> queue_;
  bool writing_ = false;
  std::mutex write_mutex_;
  // Rows a full disk refused, oldest first, and the number dropped past kEventHeldLimit
  // (write_mutex_).
  std::deque<PendingEvent> held_;
  uint64_t dropped_ = 0;
  // The held-row record (empty when it could not be made) and what it says now.
  std::string held_record_;
  uint64_t recorded_held_ = 0, recorded_dropped_ = 0, recorded_after_ = 0;
  // The check at open (check_mutex_, set while write_mutex_ is held), and its thread.
  std::mutex check_mutex_;
  std::condition_variable check_done_;
  bool checked_ = true;
  std::thread checker_;
  EventTypeMap event_types_;
  EventJsonMap event_json_map_;
};
