// `list event`: the server's event log as rendered lines, optionally into a file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include <google/protobuf/arena.h>

#include "jolvoctl/internal/jvutils/events.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/list/list.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::list {

// Fetches the server's events for a time span and severity and shows them oldest first, as JSON
// records or text lines. The pre-run step checks the flags, fills options it shares with the run
// step and lastly points standard output at a file if one is named, so it has to come first. The
// run step loads the message templates, calls the server, works out a display order and hands two
// renderers to the output helper. Both renderers share one line builder that remembers its
// template lookups, so a JSON message carries the same bracketed prefix as a printed line.
struct EventInfo {
  uint64_t Id = 0;
  uint64_t Epoch = 0;
  std::string Severity;
  uint64_t MessageVersion = 0;
  uint64_t EventType = 0;
  std::string Message;
};
JOLVO_JSON_RECORD(EventInfo, Id, Epoch, Severity, MessageVersion, EventType, Message)

// The word of each severity, made once.
static const std::string& SeverityText(int severity) {
  // The order here is tied to the indexes in the switch below. A code outside the five cases, such
  // as 0 or 25, gives UNKNOWN. Being static, the words can be handed out by reference without a
  // new string per event.
  static const std::string kWords[] = {"INFO", "WARNING", "ERROR", "CRITICAL", "FATAL", "UNKNOWN"};
  switch (severity) {
    case 10: return kWords[0];
    case 20: return kWords[1];
    case 30: return kWords[2];
    case 40: return kWords[3];
    case 50: return kWords[4];
    default: return kWords[5];
  }
}

// Returns a copy, for a record that keeps the word as its own string; the text renderer uses the
// reference from SeverityText instead.
std::string SeverityWord(int severity) { return SeverityText(severity); }

// Renders event lines; the template of each event type and version is looked up once.
class EventLines {
 public:
  // Keeps a reference to the map and later pointers into it, so the map must outlive this object
  // and must not be changed while it is in use.
  explicit EventLines(const jvutils::JolvoEventMap& texts) : texts_(texts) {}

  // "[local time][severity] text" appended to `line`.
  // A listed event whose stored keys the server could not read: its text cannot be made, the
  // line says so in place of it.
  void ProcessUnreadable(std::string& line, const std::string& severity, uint64_t id, uint64_t epoch,
                         uint64_t event_type) {
    // Type 0 with an empty key map makes ProcessMessage write only the time and severity prefix:
    // no template is looked up and no detail is found.
    ProcessMessage(line, severity, epoch, 0, kNoKeys, 0);
    line += "(unreadable event ";
    line += std::to_string(id);
    line += " of type ";
    line += std::to_string(event_type);
    line += ')';
  }

  // Keys is a template parameter so that both the event's own key map and the empty std::map
  // serve; it needs find, end and string values. Type 0 has no template, and its "detail" value is
  // appended as it stands. For another type the template is filled from the keys; if there is no
  // template, the line ends after the prefix.
  template <class Keys>
  void ProcessMessage(std::string& line, const std::string& severity, uint64_t epoch, uint64_t event_type,
                      const Keys& keys, uint64_t message_version) {
    line += '[';
    times_.Append(line, static_cast<int64_t>(epoch));
    line += "][";
    line += severity;
    line += "] ";
    if (event_type != 0) {
      if (const std::string* text = Template(event_type, message_version)) jvutils::AppendReplaced(line, *text, keys);
    } else if (auto d = keys.find(kDetail); d != keys.end()) {
      line += d->second;
    }
  }

 private:
  inline static const std::string kDetail = "detail";
  inline static const std::map<std::string, std::string> kNoKeys;
  const std::string* Template(uint64_t event_type, uint64_t message_version) {
    // The entry goes in as nullptr before the search, so a missing type or version is remembered
    // too and later events of that pair skip both string conversions and both lookups.
    auto [at, fresh] = templates_.try_emplace({event_type, message_version}, nullptr);
    if (fresh) {
      auto entry = texts_.find(std::to_string(event_type));
      if (entry != texts_.end()) {
        auto text = entry->second.Messages.find(std::to_string(message_version));
        if (text != entry->second.Messages.end()) at->second = &text->second;
      }
    }
    // Points into texts_ and is nullptr when the type or version has no text, so the caller has to
    // test it.
    return at->second;
  }
  const jvutils::JolvoEventMap& texts_;
  std::map<std::pair<uint64_t, uint64_t>, const std::string*> templates_;  // nullptr: no text
  jvutils::LocalTimeTexts times_;
};

// "yyyy-MM-dd h[h]:mm:ss" in UTC.
bool ParseUTC(const std::string& text, uint64_t* epoch) {
  int y, mo, d, h, mi, s;
  char tail;
  // The two accepted shapes are 18 characters with a one-digit hour and 19 with two digits.
  if (text.size() < 18 || text.size() > 19) return false;
  // The trailing %c catches leftover text: a full match with nothing after it converts six values,
  // and one extra character makes it seven, which is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return false;
  // Fixed widths: four-digit year, two-digit fields but the hour.
  std::string shape;
  // sscanf also takes signs and leading blanks inside a field, so "+1" would pass as a month.
  // Turning each digit into 9 and comparing the whole shape rules that out: "2023-11-01 7:05:00"
  // becomes "9999-99-99 9:99:99" and passes.
  for (char c : text) shape += std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  if (shape != "9999-99-99 99:99:99" && shape != "9999-99-99 9:99:99") return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes the table, so the order of these tests matters. February
  // gains a day in leap years: 2024-02-29 passes, 2023-02-29 does not. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 || s > 59) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever the local time zone is; mktime would shift the result
  // by the zone's offset.
  time_t t = timegm(&tm);
  // Times before 1970 are refused because the result is unsigned. On each failure *epoch is left
  // untouched.
  if (t < 0) return false;
  *epoch = static_cast<uint64_t>(t);
  return true;
}

namespace {

// Filled by the pre-run step and read by the run step. Times are seconds since 1970; severity 0
// means that no severity was named.
struct EventOptions {
  uint64_t StartTime = 0, EndTime = 0;
  int Severity = 0;
};

// The reply's arena blocks: mapped with their pages already present, which costs far less than
// a fault on every page as the parse first touches it.
void* ReplyBlock(size_t size) {
  // Anonymous mappings are page aligned and zero filled. Failure is reported as MAP_FAILED rather
  // than null, and is turned into the exception that a failed operator new would throw.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
// The arena passes back the size it asked for, which munmap needs to release the whole block.
void FreeReplyBlock(void* p, size_t size) { ::munmap(p, size); }

}  // namespace

// Both steps capture the options by shared pointer, so these stay alive after this function
// returns and for as long as either lambda does.
std::unique_ptr<Command> NewListEventCmd() {
  auto ev = subcmd::MakeCommand("event", {"ev"}, "List events", "List events");
  ev->example =
      "  # List all events on jolvo\n    jolvoctl list event\n\n"
      "  # List events with UTC datetime\n"
      "    jolvoctl list event --start-time=\"2023-11-01 00:00:00\" --end-time=\"2023-11-30 00:00:00\"\n\n"
      "  # List events of severity equal or greater than WARN\n    jolvoctl list event -s WARN";
  ev->add_flag(StringFlag("severity", "s", "", "Filter events by severity, severity levels: Fatal, Critical, Warning, Info"))
      .choices = {"Fatal", "Critical", "Warning", "Info"};
  ev->add_flag(StringFlag("start-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\""));
  ev->add_flag(StringFlag("end-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\""));
  ev->add_flag(StringFlag("output", "o", "", "Output to a file")).path = true;
  auto opts = std::make_shared<EventOptions>();
  ev->max_args = 0;
  ev->pre_run = [opts](Command& cmd, const Args&) -> Error {
    *opts = {};
    std::string sev = cmd.GetString("severity");
    // Lower-casing makes the match independent of case, so WARN, Warn and warning all give 20. The
    // numbers are the codes that SeverityText turns back into words.
    std::string lower;
    for (char c : sev) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty()) opts->Severity = 0;
    else if (lower == "info") opts->Severity = 10;
    else if (lower == "warn" || lower == "warning") opts->Severity = 20;
    else if (lower == "critical") opts->Severity = 40;
    else if (lower == "fatal") opts->Severity = 50;
    else return subcmd::Fail(cmd, jvoutput::SyntaxError("Unknown severity: %s", sev.c_str()));
    // A failed parse returns the error from Fail, and the callers below pass it on at once, before
    // the output file is touched.
    auto read_time = [&](const char* flag, uint64_t* out) -> Error {
      std::string text = cmd.GetString(flag);
      if (!ParseUTC(text, out))
        return subcmd::Fail(cmd, jvoutput::SyntaxError("Parsing datetime \"%s\" as \"yyyy-MM-dd hh:mm:ss\" failed\n",
                                                       text.c_str()));
      return {};
    };
    time_t now = std::time(nullptr);
    // Changed tells a given flag from an absent one, so an explicitly empty start time is parsed
    // and refused instead of falling back to the default.
    if (cmd.Changed("start-time")) {
      if (Error e = read_time("start-time", &opts->StartTime)) return e;
    } else {
      // The default start is the same local date and clock time one year back. mktime normalises a
      // date that does not exist, so 2024-02-29 leads to 2023-03-01.
      struct tm tm {};
      localtime_r(&now, &tm);
      tm.tm_year -= 1;
      // -1 lets mktime decide whether daylight saving applied on the earlier date, rather than
      // carrying over today's setting.
      tm.tm_isdst = -1;
      opts->StartTime = static_cast<uint64_t>(std::mktime(&tm));
    }
    if (cmd.Changed("end-time")) {
      if (Error e = read_time("end-time", &opts->EndTime)) return e;
    } else {
      opts->EndTime = static_cast<uint64_t>(now);
    }
    // Opened last: a refused argument leaves the file as it was.
    std::string output = cmd.GetString("output");
    if (!output.empty()) {
      // An existing file is emptied here. A newly created one is readable and writable by its
      // owner alone.
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return subcmd::Fail(cmd, Error::Plain("open " + output + ": " + std::strerror(errno)));
      // Text still buffered belongs to the old standard output; unless it is flushed before the
      // descriptor is replaced, it would end up in the file.
      Out().flush();
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
    return {};
  };
  ev->run = [opts](Command& cmd, const Args&) -> Error {
    // Loaded before the server is called, so missing templates end the command without a request.
    // It also has to stay in scope until rendering is over, because the line builder points into
    // it.
    jvutils::EventMapResult texts = jvutils::GetEventL10nMap();
    if (texts.error) {
      Err() << "Get Event List failed: " << texts.error.message() << "\n";
      Err().flush();
      return subcmd::Fail(cmd, texts.error);
    }
    ::jvapi::EventListRequest req;
    req.set_starttime(opts->StartTime);
    req.set_endtime(opts->EndTime);
    req.set_severity(static_cast<::jvapi::EventSeverity>(opts->Severity));
    // The reply may hold a hundred thousand events: their messages and maps go into one arena.
    google::protobuf::ArenaOptions arena_options;
    // Blocks start at 256 KiB and may grow to 8 MiB, so a small reply maps little memory and a
    // large one needs few mappings.
    arena_options.start_block_size = size_t{256} << 10;
    arena_options.max_block_size = size_t{8} << 20;
    arena_options.block_alloc = ReplyBlock;
    arena_options.block_dealloc = FreeReplyBlock;
    google::protobuf::Arena arena(arena_options);
    // The arena owns the reply: it must not be deleted, and references into it are valid only
    // while the arena lives.
    auto& reply = *google::protobuf::Arena::CreateMessage<::jvapi::EventListReply>(&arena);
    if (Error s = subcmd::Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Public().EventList(ctx, req, &reply);
        }))
      return s;
    const auto& list = reply.event_list();
    // By time, then by ID; the server answers in ID order, which is mostly time order already.
    std::vector<int> order;  // empty: the reply's own order
    auto before = [](const ::jvapi::EventInfo& a, const ::jvapi::EventInfo& b) {
      return a.epoch() != b.epoch() ? a.epoch() < b.epoch() : a.id() < b.id();
    };
    // A reply already in order is used as it is, with no key or index vectors built.
    if (!std::is_sorted(list.begin(), list.end(), before)) {
      struct Key {
        uint64_t epoch, id;
        int at;
      };
      // Small keys are sorted instead of the messages. For (epoch, id) pairs (5,9), (5,2), (3,4)
      // the sorted positions, and so the order vector, are 2, 1, 0.
      std::vector<Key> keys;
      keys.reserve(static_cast<size_t>(list.size()));
      for (int i = 0; i < list.size(); ++i) keys.push_back({list[i].epoch(), list[i].id(), i});
      // The position breaks ties: the order of a stable sort.
      std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.epoch != b.epoch ? a.epoch < b.epoch : a.id != b.id ? a.id < b.id : a.at < b.at;
      });
      order.reserve(keys.size());
      for (const Key& k : keys) order.push_back(k.at);
    }
    // Maps a display position to an event; both renderers read through it, so they agree on the
    // order.
    auto at = [&](int i) -> const ::jvapi::EventInfo& { return order.empty() ? list[i] : list[order[static_cast<size_t>(i)]]; };
    EventLines lines(texts.events);
    // Epoch keeps the raw number of seconds, while Message holds the full line with its local time
    // and severity.
    auto as_json = [&] {
      std::vector<EventInfo> out;
      out.reserve(static_cast<size_t>(list.size()));
      for (int i = 0; i < list.size(); ++i) {
        const auto& ev = at(i);
        EventInfo& e = out.emplace_back();
        e.Id = ev.id();
        e.Epoch = ev.epoch();
        e.Severity = SeverityWord(ev.severity());
        e.MessageVersion = ev.message_version();
        e.EventType = ev.event_type();
        if (ev.unreadable()) lines.ProcessUnreadable(e.Message, e.Severity, ev.id(), ev.epoch(), ev.event_type());
        else lines.ProcessMessage(e.Message, e.Severity, ev.epoch(), ev.event_type(), ev.event_keys(), ev.message_version());
      }
      return jvoutput::ordered_json(out);
    };
    // The text form is rendered straight from the reply, written in large pieces.
    auto print = [&] {
      // The notice goes to the error stream, so standard output, or the file standing in for it,
      // gets no text from here.
      if (list.empty()) {
        Err() << "No events can be listed\n";
        Err().flush();
        return;
      }
      constexpr size_t kPiece = size_t{64} << 10;
      std::string text;
      // The extra 4096 bytes leave room for the line that crosses the 64 KiB mark, so the buffer
      // seldom has to grow.
      text.reserve(kPiece + 4096);
      for (int i = 0; i < list.size(); ++i) {
        const auto& ev = at(i);
        if (ev.unreadable())
          lines.ProcessUnreadable(text, SeverityText(ev.severity()), ev.id(), ev.epoch(), ev.event_type());
        else
          lines.ProcessMessage(text, SeverityText(ev.severity()), ev.epoch(), ev.event_type(), ev.event_keys(),
                               ev.message_version());
        text += '\n';
        if (text.size() >= kPiece) {
          Out().write(text.data(), static_cast<std::streamsize>(text.size()));
          text.clear();
        }
      }
      // Writes what is left below the threshold; without it a list shorter than 64 KiB would print
      // nothing.
      Out().write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    // Both callables hold references to locals of this call, so they must not be kept beyond it.
    jvoutput::OutputCommandResultJson(cmd, {}, as_json, print);
    return {};
  };
  return ev;
}

}  // namespace jolvoctl::list
