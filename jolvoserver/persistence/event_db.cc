#include "jolvoserver/persistence/event_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/persistence/event_keys.h"
#include "jolvoserver/platform/os_files.h"
#include "port/os/file.h"
#include "jolvoserver/platform/errors.h"


namespace {

std::mutex g_clock_mutex;
std::function<uint64_t()> g_clock;

const std::string kTable = event_table_name;
const std::string kCreate = "CREATE TABLE IF NOT EXISTS " + kTable +
                            " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT "
                            "NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT "
                            "NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";

// One prepared statement, finalised on every path.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int prepare_rc() const { return rc_; }
  sqlite3_stmt* get() { return stmt_; }
  bool bind(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }
  bool bind(int i, const std::string& v) {
    return sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// SQLite integers are signed: larger unsigned values stand for "as far as it goes".
int64_t clamp_signed(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(v);
}

// -1 on failure, else the number of tables of that name.
int table_count(sqlite3* db, const std::string& name) {
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1;");
  if (!s.ok() || !s.bind(1, name) || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(s.get(), 0);
}

std::string json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

std::function<void()> g_write_fault;
std::function<void()> g_check_hook;
std::function<void()> g_swap_hook;

void run_write_fault() {
  std::function<void()> fault;
  {
    std::lock_guard lock(g_clock_mutex);
    fault = g_write_fault;
  }
  if (fault) fault();
}

void run_swap_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_clock_mutex);
    hook = g_swap_hook;
  }
  if (hook) hook();
}

void run_check_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_clock_mutex);
    hook = g_check_hook;
  }
  if (hook) hook();
}

uint64_t now_seconds() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : static_cast<uint64_t>(std::time(nullptr));
}

}  // namespace

void JolvoEventDB::set_clock(std::function<uint64_t()> now) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(now);
}

void JolvoEventDB::set_write_fault(std::function<void()> fault) {
  std::lock_guard lock(g_clock_mutex);
  g_write_fault = std::move(fault);
}

void JolvoEventDB::set_check_hook(std::function<void()> hook) {
  std::lock_guard lock(g_clock_mutex);
  g_check_hook = std::move(hook);
}

void JolvoEventDB::set_swap_hook(std::function<void()> hook) {
  std::lock_guard lock(g_clock_mutex);
  g_swap_hook = std::move(hook);
}

JolvoEventDB::~JolvoEventDB() {
  if (checker_.joinable()) checker_.join();
  // A last try for rows a full disk held back.
  try {
    std::lock_guard lock(write_mutex_);
    write_held_locked();
  } catch (const std::exception& e) {
    jolvo_log()->error("Failed to insert event: {}", e.what());
  }
  sqlite3_close(db_.load());
  for (sqlite3* old : retired_) sqlite3_close(old);
}

namespace {

// A file SQLite cannot read as a database, or one whose pages do not hold together.
bool is_damage(int rc) { return (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT; }

namespace fs = std::filesystem;

// What is at the log's path as SQLite would meet it. SQLite opens the host file itself, so it is
// looked at on the host path.
enum class Entry { none, file, other };

// `opened` gets the host path to open, every link on it resolved, so that SQLite follows none
// itself: for a file (or a link that leads to one) the file's, else the path where one is made.
// A path that cannot be looked at is left to SQLite's own open.
Entry look(const std::string& host, std::string* opened) {
  std::error_code ec;
  *opened = host;
  const fs::file_status own = fs::symlink_status(host, ec);
  if (own.type() == fs::file_type::not_found) {
    const fs::path folder = fs::canonical(fs::path(host).parent_path(), ec);
    if (!ec) *opened = (folder / fs::path(host).filename()).string();
    return Entry::none;
  }
  if (ec) return Entry::none;
  // A link is the log only when it leads to a regular file; a dangling one is no log either.
  if (!fs::is_regular_file(fs::status(host, ec)) || ec) return Entry::other;
  const fs::path file = fs::canonical(host, ec);
  if (ec) return Entry::other;
  *opened = file.string();
  return Entry::file;
}

std::string event_host_path() { return os::native_path(event_db_path()); }

// The connection's file is no longer the one at its path: renamed, replaced or removed, or,
// opened through a link, the link removed or led elsewhere.
bool file_moved(sqlite3* db) {
  if (!db) return false;
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) return true;
  std::string now;
  const char* opened = sqlite3_db_filename(db, "main");
  return look(event_host_path(), &now) != Entry::file || !opened || now != opened;
}

// A file moved or removed under its connection, or one the system fails to read or write: what
// is at the path is opened anew.
bool is_lost(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || (primary == SQLITE_READONLY && file_moved(db));
}

constexpr const char* kMovedText = "the file was moved or removed";
constexpr const char* kNotAFileText = "not a regular file";

// Is there any entry at the host path `p`, even a dangling link?
bool taken(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// An unused name beside `path` for what is moved aside from it.
std::string aside_name(const std::string& path, const std::function<bool(const std::string&)>& taken) {
  std::string aside = path + ".damaged-" + std::to_string(now_seconds());
  for (int n = 1; taken(aside); ++n) aside = path + ".damaged-" + std::to_string(now_seconds()) + "-" + std::to_string(n);
  return aside;
}

// SQLite opens a journal it finds at `journal` to see whether it must be played back: a FIFO
// there would hold that open for ever, and a link would lead it elsewhere. Anything there that
// is not a regular file is moved aside first (or removed, when it cannot be moved).
void clear_journal(const std::string& journal) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(journal, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular) return;
  const std::string aside = aside_name(journal, taken);
  fs::rename(journal, aside, ec);
  if (ec == std::errc::no_such_file_or_directory) return;  // another thread's look moved it
  if (!ec) {
    jolvo_log()->error("Event database journal {} is {}; moved aside to {}", journal, kNotAFileText, aside);
    return;
  }
  const std::string moving = ec.message();
  if (st.type() != fs::file_type::directory && fs::remove(journal, ec)) {
    jolvo_log()->error("Event database journal {} is {} and cannot be moved aside ({}); removed", journal,
                       kNotAFileText, moving);
    return;
  }
  jolvo_log()->error("Event database journal {} is {} and cannot be moved aside: {}", journal, kNotAFileText, moving);
}

void clear_journal(sqlite3* db) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (file && *file) clear_journal(std::string(sqlite3_filename_journal(file)));
}

// Opens the database and makes sure of its table: 0, or the SQLite result (logged) with the
// connection closed. `error` gets SQLite's text. What is there and is not a regular file (nor
// a link to one) is not opened: it answers as a file that is no database does.
int open_events(const std::string& path, sqlite3** out, std::string* error) {
  std::string opened;
  if (look(path, &opened) == Entry::other) {
    jolvo_log()->error("Event database {} is {}", path, kNotAFileText);
    *error = kNotAFileText;
    return SQLITE_NOTADB;
  }
  clear_journal(opened + "-journal");
  sqlite3* db = nullptr;
  // Serialised mode: one connection used by every thread of the server.
  int rc = sqlite3_open_v2(opened.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    jolvo_log()->error("Failed to open event database: {}", rc);
    *error = sqlite3_errstr(rc);
    sqlite3_close(db);
    return rc;
  }
  // Another process reading the file (an administrator's SQLite client) holds its lock for a
  // moment: a write waits for it rather than losing its row.
  sqlite3_busy_timeout(db, 2000);
  auto fail = [&](int code) {
    *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return code;
  };
  int tables = table_count(db, kTable);
  if (tables < 0) {
    jolvo_log()->error("Table check failed: {}", sqlite3_errmsg(db));
    return fail(sqlite3_extended_errcode(db));
  }
  if (tables == 0 && JolvoEventDB::create_table(db) == -1) {
    const int code = sqlite3_extended_errcode(db);
    return fail(code == SQLITE_OK ? SQLITE_ERROR : code);
  }
  *out = db;
  return SQLITE_OK;
}

// Reads every page of the file at `path` on a connection of its own, as the table check does
// not: damage there would fail later listings. True (with SQLite's verdict in `error`) when the
// file is damaged; a check that cannot run for another reason (a lock held) finds nothing.
bool damaged_pages(const std::string& path, std::string* error) {
  // What is no file by now is found by the next write or listing.
  std::string opened;
  if (look(path, &opened) != Entry::file) return false;
  clear_journal(opened + "-journal");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(opened.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    Statement check(db, "PRAGMA quick_check(1);");
    rc = check.ok() ? sqlite3_step(check.get()) : check.prepare_rc();
    if (rc == SQLITE_ROW) verdict = column_text(check.get(), 0);
    else verdict = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (rc == SQLITE_ROW && verdict == "ok") return false;
  jolvo_log()->error("Event database check failed: {}", verdict);
  if (rc != SQLITE_ROW && !is_damage(rc)) return false;
  *error = verdict;
  return true;
}

// Moves the damaged database to an unused name beside it, with a journal SQLite left there, so
// that no new file plays it back. That name, or empty when it cannot be moved.
std::string move_aside(const std::string& path) {
  const std::string aside = aside_name(path, [](const std::string& p) { return taken(os::native_path(p)); });
  if (!os::MoveFileExA(path, aside, 0)) return {};
  const std::string journal = path + "-journal";
  if (os::GetFileAttributesA(journal) != os::INVALID_FILE_ATTRIBUTES) os::MoveFileExA(journal, aside + "-journal", 0);
  return aside;
}

// The rows a write stored last: a later start tells from it whether held rows got there.
uint64_t last_sequence(sqlite3* db, uint64_t otherwise) {
  clear_journal(db);
  Statement s(db, "SELECT seq FROM sqlite_sequence WHERE name = ?1;");
  if (!s.ok() || !s.bind(1, kTable)) return otherwise;
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return 0;
  return rc == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)) : otherwise;
}

// The largest row id SQLite gives, and so the most rows a log can count.
constexpr uint64_t kMaxRows = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

// One line of fixed length, so that rewriting it takes no new space.
std::string held_record_text(const HeldRecord& r) {
  std::string text = "held " + std::to_string(r.held) + " dropped " + std::to_string(r.dropped) + " after " +
                     std::to_string(r.after);
  text.resize(kHeldRecordSize - 1, ' ');
  return text + "\n";
}

bool parse_held_record(std::string_view text, HeldRecord* out) {
  if (text.size() != kHeldRecordSize || text.back() != '\n') return false;
  text.remove_suffix(1);
  // "<word> <digits>": digits alone, no sign or space before them, at most `limit`.
  auto field = [&text](std::string_view word, uint64_t limit, uint64_t* value) {
    if (!text.starts_with(word) || text.size() == word.size() || text[word.size()] != ' ') return false;
    text.remove_prefix(word.size() + 1);
    size_t n = 0;
    uint64_t v = 0;
    for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
      const uint64_t digit = static_cast<uint64_t>(text[n] - '0');
      if (v > (limit - digit) / 10) return false;
      v = v * 10 + digit;
    }
    if (n == 0) return false;
    text.remove_prefix(n);
    *value = v;
    return true;
  };
  HeldRecord r;
  auto gap = [&text] {
    if (text.empty() || text.front() != ' ') return false;
    text.remove_prefix(1);
    return true;
  };
  if (!field("held", kEventHeldLimit, &r.held) || !gap() || !field("dropped", kMaxRows, &r.dropped) || !gap() ||
      !field("after", kMaxRows, &r.after))
    return false;
  // The rest of the line is its padding.
  if (text.find_first_not_of(' ') != std::string_view::npos) return false;
  *out = r;
  return true;
}

std::shared_ptr<JolvoEventDB> JolvoEventDB::open() {
  sqlite3* db = nullptr;
  const std::string path = event_host_path();
  std::string error;
  // What is not a file there is kept aside as a damaged file is: the storage does not wait for
  // the log.
  const int rc = open_events(path, &db, &error);
  if (rc != SQLITE_OK && !is_damage(rc)) return nullptr;

  std::string catalog = builtin_event_catalog_json();
  std::string localised;
  if (read_file_content(std::string(kL10nFilePath), localised, false) == 0) catalog = std::move(localised);
  else jolvo_log()->info("No L10N file found, using built-in EN-US");
  auto object = std::make_shared<JolvoEventDB>(db);  // owns the connection from here on
  std::string catalog_error;
  if (!build_event_catalog(catalog, &object->event_types_, &object->event_json_map_, &catalog_error)) {
    jolvo_log()->error("Parsing L10N json file failed: {}", catalog_error);
    return nullptr;
  }
  {
    std::lock_guard write(object->write_mutex_);
    // A damaged history must not keep the storage down: it is kept aside, and a new one begun.
    if (rc != SQLITE_OK && !object->replace_damaged(nullptr, error)) return nullptr;
    object->open_held_record();
    // The rest of the file is checked off the start's path; rows wait for it in memory.
    object->checked_ = false;
    try {
      object->checker_ = std::thread([raw = object.get()] { raw->check_file(); });
    } catch (const std::system_error& e) {
      jolvo_log()->warn("Event database check runs before the start goes on: {}", e.what());
    }
  }
  if (!object->checker_.joinable()) object->check_file();
  return object;
}

void JolvoEventDB::check_file() {
  std::unique_lock lock(write_mutex_, std::defer_lock);
  try {
    run_check_hook();
    std::string error;
    const bool damaged = damaged_pages(event_host_path(), &error);
    lock.lock();
    if (damaged) replace_damaged(db_.load(), error);
    // Listings wait for the check: the rows held meanwhile are stored before they are let in.
    if (!held_.empty() || dropped_ != 0) store_or_replace({});
  } catch (const std::exception& e) {
    // A check that cannot run neither ends the process nor keeps a listing waiting; the rows
    // still held are written with the next ones.
    jolvo_log()->error("Event database check failed: {}", e.what());
  }
  {
    std::lock_guard check(check_mutex_);
    checked_ = true;
  }
  check_done_.notify_all();
}

bool JolvoEventDB::checked() {
  std::lock_guard lock(check_mutex_);
  return checked_;
}

void JolvoEventDB::wait_checked() {
  std::unique_lock lock(check_mutex_);
  check_done_.wait(lock, [this] { return checked_; });
}

bool JolvoEventDB::replace_damaged(sqlite3* failed, const std::string& error) {
  if (db_.load() != failed) return true;
  const std::string path = event_db_path();
  const std::string shown = os::native_path(path);
  if (failed && !sqlite3_get_autocommit(failed)) sqlite3_exec(failed, "ROLLBACK;", nullptr, nullptr, nullptr);
  // A file moved aside by an earlier try whose new log could not be begun is named by that try.
  std::string opened;
  if (pending_aside_.empty() || look(shown, &opened) != Entry::none) {
    const std::string aside = move_aside(path);
    if (aside.empty()) {
      jolvo_log()->error("Event database {} cannot be read ({}) and cannot be moved aside", shown, error);
      return false;
    }
    pending_aside_ = os::native_path(aside);
    pending_error_ = error;
    jolvo_log()->error("Event database {} cannot be read ({}); moved aside to {}, a new one is started", shown, error,
                       pending_aside_);
  }
  sqlite3* fresh = nullptr;
  std::string open_error;
  if (open_events(shown, &fresh, &open_error) != SQLITE_OK) {
    jolvo_log()->error("Event database {} cannot be started again: {}", shown, open_error);
    return false;
  }
  swap(failed, fresh);
  // The new log opens with the event that says so, ahead of the rows held for it.
  PendingEvent notice;
  if (make_row(kEventLogReplaced, {{"error", pending_error_}, {"file", pending_aside_}}, notice)) {
    notice.held = true;
    held_.push_front(std::move(notice));
  }
  pending_aside_.clear();
  pending_error_.clear();
  return true;
}

void JolvoEventDB::swap(sqlite3* failed, sqlite3* fresh) {
  // Stored first: a listing that starts from here on reads the new connection, never one that
  // retire has closed.
  db_.store(fresh);
  run_swap_hook();
  retire(failed);
}

void JolvoEventDB::retire(sqlite3* failed) {
  if (failed) retired_.push_back(failed);
  std::unique_lock idle(readers_, std::try_to_lock);
  if (!idle.owns_lock()) return;
  for (sqlite3* old : retired_) sqlite3_close_v2(old);
  retired_.clear();
}

bool JolvoEventDB::reopen(sqlite3* failed, const std::string& error) {
  if (db_.load() != failed) return true;
  const std::string shown = event_host_path();
  if (failed && !sqlite3_get_autocommit(failed)) sqlite3_exec(failed, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3* fresh = nullptr;
  std::string open_error;
  const int rc = open_events(shown, &fresh, &open_error);
  if (is_damage(rc)) return replace_damaged(failed, open_error);
  if (rc != SQLITE_OK) {
    jolvo_log()->error("Event database {} cannot be opened again ({}): {}", shown, error, open_error);
    return false;
  }
  jolvo_log()->warn("Event database {} opened again: {}", shown, error);
  swap(failed, fresh);
  return true;
}

bool JolvoEventDB::reopen_if_moved() {
  sqlite3* db = db_.load();
  return file_moved(db) && reopen(db, kMovedText);
}

bool JolvoEventDB::renew(sqlite3* failed, int rc, const std::string& error) {
  return is_damage(rc) ? replace_damaged(failed, error) : reopen(failed, error);
}

bool JolvoEventDB::recover(sqlite3* db, int rc) {
  if (!is_damage(rc) && !is_lost(db, rc)) return false;
  const std::string error = sqlite3_errmsg(db);
  std::lock_guard lock(write_mutex_);
  if (!renew(db, rc, error)) return false;
  store_or_replace({});
  return true;
}

sqlite3* JolvoEventDB::reading() {
  sqlite3* db = db_.load();
  clear_journal(db);
  if (!file_moved(db)) return db;
  std::lock_guard lock(write_mutex_);
  // The rows held for the file that went are stored in the one now there, ahead of the listing.
  if (reopen(db, kMovedText)) store_or_replace({});
  return db_.load();
}

void JolvoEventDB::open_held_record() {
  const std::string path = event_db_path() + ".held";
  os::Handle h = os::CreateFileA(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ, os::OPEN_ALWAYS,
                                 os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) {
    jolvo_log()->warn("Held events cannot be counted in {}: error {}", os::native_path(path), os::GetLastError());
    return;
  }
  std::string text(kHeldRecordSize, '\0');
  uint32_t got = 0;
  HeldRecord last;
  const bool read_all = os::ReadFile(h, text.data(), kHeldRecordSize, &got);
  bool read = read_all && got == kHeldRecordSize && parse_held_record(text, &last);
  os::CloseHandle(h);
  held_record_ = path;
  // The last row id the file gave, and so the rows it ever held. A record written beside this
  // file names no later row, and holds no more rows back than that.
  const uint64_t now = read ? last_sequence(db_.load(), last.after) : 0;
  if (read && (last.after > now || last.held > now)) read = false;
  if (!read) {
    // A record that says what it cannot mean counts nothing.
    if (!read_all || got != 0)
      jolvo_log()->error("Held events record {} is damaged; it counts no lost rows", os::native_path(path));
    // New, cut short or unreadable: written now, while there is room.
    recorded_held_ = ~uint64_t{0};
  } else {
    recorded_held_ = last.held;
    recorded_dropped_ = last.dropped;
    recorded_after_ = last.after;
    // Rows are stored oldest first, the held ones ahead of any later: those the file gained
    // since the count were held ones. The rest went with the process that held them.
    const uint64_t stored = now > last.after ? now - last.after : 0;
    dropped_ = std::min(kMaxRows, dropped_ + last.dropped + (last.held > stored ? last.held - stored : 0));
  }
  record_held();
}

void JolvoEventDB::record_held() {
  const uint64_t held = held_.size();
  if (held_record_.empty() || (held == recorded_held_ && dropped_ == recorded_dropped_)) return;
  HeldRecord r{.held = held, .dropped = std::min(dropped_, kMaxRows)};
  if (held + dropped_ != 0) r.after = last_sequence(db_.load(), recorded_after_);
  const std::string text = held_record_text(r);
  // In place: the disk may be full. A kill keeps what the system has taken; no sync.
  os::Handle h = os::CreateFileA(held_record_, os::GENERIC_WRITE, os::FILE_SHARE_READ, os::OPEN_EXISTING,
                                 os::FILE_ATTRIBUTE_NORMAL);
  uint32_t wrote = 0;
  const bool written = h != os::INVALID_HANDLE_VALUE &&
                       os::WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &wrote) && wrote == text.size();
  const uint32_t error = os::GetLastError();
  if (h != os::INVALID_HANDLE_VALUE) os::CloseHandle(h);
  if (!written) {
    jolvo_log()->warn("Held events cannot be counted in {}: error {}", os::native_path(held_record_), error);
    return;
  }
  recorded_held_ = held;
  recorded_dropped_ = dropped_;
  recorded_after_ = r.after;
}

int JolvoEventDB::create_table(sqlite3* db) {
  jolvo_log()->info("Creating new {} table ...", kTable);
  char* message = nullptr;
  if (sqlite3_exec(db, kCreate.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", message ? message : sqlite3_errmsg(db));
    std::fflush(stdout);
    sqlite3_free(message);
    return -1;
  }
  jolvo_log()->info("Created new {} table", kTable);

  int legacy = table_count(db, "events");
  if (legacy < 0) {
    jolvo_log()->error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return -1;
  }
  if (legacy == 0) {
    jolvo_log()->debug("No legacy table 'events' found");
    return 0;
  }
  jolvo_log()->info("Migrating data from table events ...");
  // One transaction: a failed migration leaves events_v2 empty rather than half filled.
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  auto fail = [&](const char* what) {
    std::string text = sqlite3_errmsg(db);
    jolvo_log()->error("Failed to migrate event: {}", text);
    jolvo_log()->error("Failed to migrate data: {}", what ? what : text.c_str());
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  };
  // Each statement is checked as soon as it is prepared: the next one would replace the error text.
  Statement read(db, "SELECT epoch, severity, component_type, component_id, detail FROM events;");
  if (!read.ok()) return fail(nullptr);
  Statement insert(db, "INSERT INTO " + kTable +
                           " (epoch, severity, message_version, event_type, event_keys) VALUES (?1, ?2, 0, 0, ?3);");
  if (!insert.ok()) return fail(nullptr);
  int step;
  while ((step = sqlite3_step(read.get())) == SQLITE_ROW) {
    // NULL columns carry over as empty texts.
    std::string keys = "{\"component_type\": " + json_text(column_text(read.get(), 2)) +
                       ", \"component_id\": " + json_text(column_text(read.get(), 3)) +
                       ", \"detail\": " + json_text(column_text(read.get(), 4)) + "}";
    sqlite3_reset(insert.get());
    if (!insert.bind(1, sqlite3_column_int64(read.get(), 0)) || !insert.bind(2, sqlite3_column_int64(read.get(), 1)) ||
        !insert.bind(3, keys) || sqlite3_step(insert.get()) != SQLITE_DONE)
      return fail(nullptr);
  }
  if (step != SQLITE_DONE) return fail(nullptr);
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(nullptr);
  jolvo_log()->info("Migration completed");
  return 0;
}

bool JolvoEventDB::make_row(EventCode code, const std::map<std::string, std::string>& keys, PendingEvent& row) {
  const uint64_t event_type = event_number(code);
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [k, v] : keys) object[k] = v;  // members come out in name order
  auto it = event_types_.find(event_type);
  if (it == event_types_.end()) {
    jolvo_log()->error("Event type {} not found. Event will NOT be logged.", event_type);
    return false;
  }
  const EventType& type = it->second;
  const std::string message = render_event_message(type.message_template, keys);
  switch (type.severity) {
    case 10: jolvo_log()->info("{}", message); break;
    case 20: jolvo_log()->warn("{}", message); break;
    case 30:
    case 40:
    case 50: jolvo_log()->error("{}", message); break;
    default: jolvo_log()->debug("{}", message); break;
  }
  row = PendingEvent{.epoch = clamp_signed(now_seconds()),
                     .severity = type.severity,
                     .message_version = clamp_signed(type.message_version),
                     .event_type = clamp_signed(event_type),
                     .keys = json_text(object)};
  return true;
}

int JolvoEventDB::add_event(EventCode event_type, const std::map<std::string, std::string>& keys) {
  PendingEvent event;
  if (!make_row(event_type, keys, event)) return kErrNotFound;
  return write(event);
}

// Drives starting side by side record their events at once: whoever finds no write under way
// writes every event waiting, in one transaction, so they share its syncs. Each caller still
// returns only once its own row is stored, with that row's result.
int JolvoEventDB::write(PendingEvent& event) {
  std::unique_lock lock(queue_mutex_);
  queue_.push_back(&event);
  while (!event.done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<PendingEvent*> batch;
    batch.swap(queue_);
    lock.unlock();
    // A writer that fails must not leave the others waiting for it: each row of the batch
    // answers the failure, and the next caller may write.
    std::exception_ptr failure;
    std::string failure_text;
    try {
      run_write_fault();
      write_batch(batch);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      failure_text = e.what();
    } catch (...) {
      failure = std::current_exception();
      failure_text = "unknown failure";
    }
    lock.lock();
    for (auto* e : batch) {
      e->done = true;
      // One exception object is never handled on two threads at once: the others get their own.
      if (failure) e->failure = e == &event ? failure : std::make_exception_ptr(std::runtime_error(failure_text));
    }
    writing_ = false;
    written_.notify_all();
  }
  if (event.failure) std::rethrow_exception(event.failure);
  return event.result;
}

namespace {
const std::string kInsert =
    "INSERT INTO " + kTable + " (epoch, severity, message_version, event_type, event_keys) VALUES (?1, ?2, ?3, ?4, ?5);";

int insert_row(sqlite3_stmt* s, const JolvoEventDB::PendingEvent& e) {
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, e.epoch);
  sqlite3_bind_int64(s, 2, e.severity);
  sqlite3_bind_int64(s, 3, e.message_version);
  sqlite3_bind_int64(s, 4, e.event_type);
  sqlite3_bind_text(s, 5, e.keys.data(), static_cast<int>(e.keys.size()), SQLITE_STATIC);
  return sqlite3_step(s);
}
}  // namespace

void JolvoEventDB::write_batch(const std::vector<PendingEvent*>& batch) {
  std::lock_guard lock(write_mutex_);
  if (!checked()) {
    // Nothing goes into a file before its check is through: the checker writes these.
    for (auto* e : batch) {
      e->held = true;
      held_.push_back(*e);
    }
    for (; held_.size() > kEventHeldLimit; ++dropped_) held_.pop_front();
    record_held();
    return;
  }
  // The rows this write held for a damaged file went into the new one.
  if (store_or_replace(batch) && held_.empty())
    for (auto* e : batch)
      if (e->held) e->result = 0;
}

bool JolvoEventDB::store_or_replace(const std::vector<PendingEvent*>& batch) {
  // A file moved or removed under the log takes no rows: they go to what is at its path now.
  bool replaced = reopen_if_moved();
  sqlite3* db = db_.load();
  clear_journal(db);
  std::string error;
  const int rc = store(db, batch, &error);
  if (rc != SQLITE_OK && renew(db, rc, error)) {
    replaced = true;
    store(db_.load(), {}, &error);
  }
  record_held();
  return replaced;
}

void JolvoEventDB::write_held() {
  // A write under way stores them itself, ahead of its own rows: the worker does not wait for it.
  std::unique_lock lock(write_mutex_, std::try_to_lock);
  if (lock.owns_lock()) write_held_locked();
}

void JolvoEventDB::write_held_locked() {
  if (checked() && (!held_.empty() || dropped_ != 0)) store_or_replace({});
}

int JolvoEventDB::store(sqlite3* db, const std::vector<PendingEvent*>& batch, std::string* error) {
  // In the order they are to be stored: the rows held back first.
  std::vector<PendingEvent*> rows;
  rows.reserve(held_.size() + batch.size());
  for (auto& h : held_) rows.push_back(&h);
  rows.insert(rows.end(), batch.begin(), batch.end());
  const size_t was_held = held_.size();
  Statement s(db, kInsert);
  if (rows.size() > 1 && s.ok() && sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK) {
    bool stored = true;
    for (auto* e : rows) {
      if (insert_row(s.get(), *e) != SQLITE_DONE) {
        stored = false;
        break;
      }
    }
    sqlite3_reset(s.get());
    if (stored && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
      held_.clear();
      note_dropped(s.get());
      return SQLITE_OK;
    }
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  // Alone, or when they cannot be stored together: each row on its own, with its own result.
  // A row the full disk or a damaged file refused is held back, and every row after it with
  // it, so that they are stored in their order once the file takes them.
  size_t stored_held = 0;
  int holding = SQLITE_OK;  // the failure that holds the rest back
  std::vector<PendingEvent*> hold;
  for (size_t i = 0; i < rows.size(); ++i) {
    PendingEvent* e = rows[i];
    int rc = holding;
    if (holding == SQLITE_OK) {
      rc = s.ok() ? insert_row(s.get(), *e) : s.prepare_rc();
      if (s.ok()) sqlite3_reset(s.get());
      if (rc == SQLITE_DONE) {
        if (i < was_held) ++stored_held;
        continue;
      }
      *error = sqlite3_errmsg(db);
      jolvo_log()->error("Failed to insert event: {}", *error);
      if (i < was_held || (rc & 0xff) == SQLITE_FULL || is_damage(rc) || is_lost(db, rc)) holding = rc;
    }
    if (i >= was_held) {
      e->result = -rc;
      e->held = holding != SQLITE_OK;
      if (e->held) hold.push_back(e);
    }
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(stored_held));
  for (auto* e : hold) held_.push_back(*e);
  for (; held_.size() > kEventHeldLimit; ++dropped_) held_.pop_front();
  if (held_.empty()) note_dropped(s.ok() ? s.get() : nullptr);
  return is_damage(holding) || is_lost(db, holding) ? holding : SQLITE_OK;
}

void JolvoEventDB::note_dropped(sqlite3_stmt* insert) {
  if (dropped_ == 0 || !insert) return;
  PendingEvent notice;
  if (!make_row(kEventsDropped, {{"count", std::to_string(dropped_)}}, notice)) return;
  if (insert_row(insert, notice) == SQLITE_DONE) dropped_ = 0;
  else jolvo_log()->error("Failed to insert event: {}", sqlite3_errmsg(sqlite3_db_handle(insert)));
  sqlite3_reset(insert);
}

int JolvoEventDB::list_events(uint64_t from, uint64_t to, uint32_t min_severity, std::vector<EventRecord>& out) {
  out.clear();
  return each_event_row(from, to, min_severity, [&out](const EventRowView& v, std::string* error) {
    EventRecord r{.id = v.id,
                  .epoch = v.epoch,
                  .severity = v.severity,
                  .message_version = v.message_version,
                  .event_type = v.event_type};
    const bool read = read_event_keys(v.keys, r.keys, error);
    if (!read) r.keys.clear();
    r.unreadable = !read;
    out.push_back(std::move(r));
    return read;
  });
}

int JolvoEventDB::each_event_row(uint64_t from, uint64_t to, uint32_t min_severity,
                                 const std::function<bool(const EventRowView&, std::string* error)>& row) {
  wait_checked();
  std::shared_lock reading_lock(readers_);
  bool delivered = false;
  auto list = [&](sqlite3* db) {
    Statement s(db, "SELECT id, epoch, severity, message_version, event_type, event_keys FROM " + kTable +
                        " WHERE severity >= ?1 AND epoch BETWEEN ?2 AND ?3 ORDER BY id;");
    int rc = s.prepare_rc();
    if (rc == SQLITE_OK) {
      s.bind(1, static_cast<int64_t>(min_severity));
      s.bind(2, clamp_signed(from));
      s.bind(3, clamp_signed(to));
      sqlite3_stmt* st = s.get();
      EventRowView r;
      std::string error;
      // The connection's own (recursive) mutex, taken once for the whole listing rather than by
      // every step and column read; other threads wait for the listing as they would for a step.
      struct Hold {
        sqlite3_mutex* m;
        explicit Hold(sqlite3_mutex* mutex) : m(mutex) { sqlite3_mutex_enter(m); }
        ~Hold() { sqlite3_mutex_leave(m); }
      } hold(sqlite3_db_mutex(db));
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        delivered = true;
        r.id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        r.epoch = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
        r.severity = static_cast<uint32_t>(sqlite3_column_int64(st, 2));
        r.message_version = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
        r.event_type = static_cast<int32_t>(sqlite3_column_int64(st, 4));
        // Read in place: the text stays valid until the next step.
        const unsigned char* keys = sqlite3_column_text(st, 5);
        r.keys = keys ? std::string_view(reinterpret_cast<const char*>(keys),
                                         static_cast<size_t>(sqlite3_column_bytes(st, 5)))
                      : std::string_view();
        // One damaged row must not hide the others: the caller has marked it, the listing goes on.
        if (!row(r, &error)) jolvo_log()->error("Parse event keys failed: {} (event {})", error, r.id);
      }
      if (rc == SQLITE_DONE) return 0;
    }
    jolvo_log()->error("Failed to list events: {}", sqlite3_errmsg(db));
    return -rc;
  };
  sqlite3* db = reading();
  const int rc = list(db);
  // A file found damaged is replaced; the new one is listed unless rows of the old one went out.
  if (rc != 0 && recover(db, -rc) && !delivered) return list(db_.load());
  return rc;
}

int JolvoEventDB::count_events() {
  wait_checked();
  std::shared_lock reading_lock(readers_);
  auto count = [](sqlite3* db) {
    Statement s(db, "SELECT count(*) FROM " + kTable + ";");
    int rc = s.prepare_rc();
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s.get());
      if (rc == SQLITE_ROW) return static_cast<int>(sqlite3_column_int64(s.get(), 0));
    }
    jolvo_log()->error("Failed to purge events: {}", sqlite3_errmsg(db));
    return -rc;
  };
  sqlite3* db = reading();
  const int n = count(db);
  if (n < 0 && recover(db, -n)) return count(db_.load());
  return n;
}

bool JolvoEventDB::last_stored_event(std::initializer_list<EventCode> types, EventRecord* out) {
  std::shared_lock reading_lock(readers_);
  sqlite3* db = db_.load();
  clear_journal(db);
  std::string in;
  for (size_t i = 1; i <= types.size(); ++i) in += (i > 1 ? ", ?" : "?") + std::to_string(i);
  Statement s(db, "SELECT id, epoch, severity, message_version, event_type, event_keys FROM " + kTable +
                      " WHERE event_type IN (" + in + ") ORDER BY id DESC LIMIT 1;");
  int i = 0;
  for (EventCode type : types)
    if (!s.ok() || !s.bind(++i, clamp_signed(event_number(type)))) return false;
  if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
  sqlite3_stmt* st = s.get();
  *out = EventRecord{.id = static_cast<uint64_t>(sqlite3_column_int64(st, 0)),
                     .epoch = static_cast<uint64_t>(sqlite3_column_int64(st, 1)),
                     .severity = static_cast<uint32_t>(sqlite3_column_int64(st, 2)),
                     .message_version = static_cast<uint32_t>(sqlite3_column_int64(st, 3)),
                     .event_type = static_cast<int32_t>(sqlite3_column_int64(st, 4))};
  std::string error;
  out->unreadable = !read_event_keys(column_text(st, 5), out->keys, &error);
  if (out->unreadable) out->keys.clear();
  return true;
}

int JolvoEventDB::purge_events(int64_t epoch, int32_t entries) {
  wait_checked();
  // Not inside another thread's transaction of events, which a failure would roll back.
  std::lock_guard lock(write_mutex_);
  reopen_if_moved();
  sqlite3* db = db_.load();
  clear_journal(db);
  auto run = [&](const std::string& sql, std::optional<int64_t> value) {
    Statement s(db, sql);
    int rc = s.prepare_rc();
    if (rc == SQLITE_OK) {
      if (value) s.bind(1, *value);
      rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) return 0;
    }
    jolvo_log()->error("Failed to purge events: {}", sqlite3_errmsg(db));
    return -rc;
  };
  if (epoch > 0)
    if (int rc = run("DELETE FROM " + kTable + " WHERE epoch < ?1;", epoch); rc < 0) return rc;
  if (entries == 0) return run("DELETE FROM " + kTable + ";", std::nullopt);
  // The latest arrivals stay, whatever their times say: a clock put back must not make every
  // new row the oldest.
  const int64_t keep = entries < 0 ? 1000 : entries;
  return run("DELETE FROM " + kTable + " WHERE id NOT IN (SELECT id FROM " + kTable +
                 " ORDER BY id DESC LIMIT ?1);",
             keep);
}
