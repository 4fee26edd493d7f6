#include "jolvoctl/internal/jvutils/prompt.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <limits>
#include <map>

#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::jvutils {
namespace {

// The mode to put back when a signal ends the process while the terminal is raw.
struct termios g_saved;
volatile sig_atomic_t g_raw = 0;

void restore_and_reraise(int sig) {
  if (g_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Raw mode for its lifetime: no line editing, no echo, Ctrl+C as a key.
class RawMode {
 public:
  RawMode() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_saved = saved_;
    g_raw = 1;
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) old_[sig] = ::signal(sig, restore_and_reraise);
    ok_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (!g_raw) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    g_raw = 0;
    for (auto& [sig, h] : old_) ::signal(sig, h);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool ok() const { return ok_; }

 private:
  struct termios saved_ {};
  bool ok_ = false;
  std::map<int, sighandler_t> old_;
};

enum Key { kNone, kUp, kDown, kEnter, kSpace, kInterruptKey, kBackspace, kChar, kEof };

// A special key's bytes come together; an Esc with nothing behind it for this long was typed alone.
constexpr int kEscapeWaitMs = 100;

// The byte read after a lone Esc: it belongs to the next key.
int g_pending = -1;

bool read_byte(char* c) {
  if (g_pending >= 0) {
    *c = static_cast<char>(g_pending);
    g_pending = -1;
    return true;
  }
  return ::read(STDIN_FILENO, c, 1) == 1;
}

// The byte after an Esc, when one comes soon enough.
bool read_byte_soon(char* c) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, kEscapeWaitMs)) < 0 && errno == EINTR) {
  }
  return rc > 0 && read_byte(c);
}

Key read_key(char* ch) {
  char c;
  if (!read_byte(&c)) return kEof;
  *ch = c;
  switch (c) {
    case '\r':
    case '\n': return kEnter;
    case ' ': return kSpace;
    case 3: return kInterruptKey;
    case 127:
    case 8: return kBackspace;
    case 'k': return kUp;
    case 'j': return kDown;
    case 0x1b: {
      // The whole sequence of a special key (arrows "\x1b[A", Delete "\x1b[3~", F1 "\x1bOP"), so
      // none of its bytes is taken for typed text. A lone Esc is a key of its own, and the byte
      // after it, when it starts no sequence, is read as itself.
      char a = 0, b = 0;
      if (!read_byte_soon(&a)) return kNone;
      if (a != 'O' && a != '[') {
        g_pending = static_cast<unsigned char>(a);
        return kNone;
      }
      if (a == 'O') {
        if (!read_byte(&b)) return kNone;
        return b == 'A' ? kUp : b == 'B' ? kDown : kNone;
      }
      size_t params = 0;
      while (read_byte(&b) && !(b >= 0x40 && b <= 0x7e))
        if (++params > 16) return kNone;
      if (params == 0 && b == 'A') return kUp;
      if (params == 0 && b == 'B') return kDown;
      return kNone;
    }
    default: return kChar;
  }
}

void draw(const std::string& text) {
  std::cerr << text;
  std::cerr.flush();
}

// The size of the terminal the menu is drawn on; 0 where it does not say.
struct TerminalSize {
  int columns = 0, rows = 0;
};
TerminalSize terminal_size() {
  struct winsize ws {};
  for (int fd : {STDERR_FILENO, STDIN_FILENO})
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
  return {};
}

// The screen rows a line takes once the terminal wraps it (device texts are ASCII: one column a
// character). Filling the last column exactly does not wrap yet: the line end follows.
int screen_rows(const std::string& line, int columns) {
  if (columns <= 0) return 1;
  size_t width = 0;
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  return std::max(1, static_cast<int>((width + static_cast<size_t>(columns) - 1) / static_cast<size_t>(columns)));
}

Error not_a_terminal() { return Error::Plain("standard input is not a terminal"); }
Error interrupted() { return Error::Plain(kInterrupt); }

// A menu on standard error; `multi` adds check boxes. Returns the chosen positions.
Result<std::vector<int>> menu(const std::string& message, const std::vector<std::string>& entries, bool multi) {
  if (entries.empty()) return {{}, Error::Plain("no options to choose from")};
  if (!::isatty(STDIN_FILENO)) return {{}, not_a_terminal()};
  RawMode raw;
  if (!raw.ok()) return {{}, not_a_terminal()};
  int n = static_cast<int>(entries.size());
  int page = multi ? kMultiSelectPage : n;
  int cursor = 0, top = 0, drawn = 0;
  std::vector<bool> chosen(entries.size(), false);
  // The redraw goes back up as many screen rows as the last drawing took: a long entry wraps.
  // The drawing stays within the terminal's height (a row is left for the cursor below it), as
  // the cursor cannot go back up to rows that scrolled off: the entries shown are those around
  // the cursor that fit, and an entry taller than the whole space is cut.
  auto render = [&] {
    const TerminalSize size = terminal_size();
    auto line_of = [&](int i) {
      std::string line = i == cursor ? "> " : "  ";
      if (multi) line += chosen[static_cast<size_t>(i)] ? "[x] " : "[ ] ";
      return line + entries[static_cast<size_t>(i)];
    };
    const std::string header = "? " + message + (multi ? " [Space: choose, Enter: done]" : "");
    int room = size.rows > 0 ? size.rows - 1 - screen_rows(header, size.columns) : std::numeric_limits<int>::max() / 2;
    auto rows_of = [&](int i) { return screen_rows(line_of(i), size.columns); };
    auto rows_from = [&](int from, int to) {
      int sum = 0;
      for (int i = from; i <= to; ++i) sum += rows_of(i);
      return sum;
    };
    if (cursor < top) top = cursor;
    if (cursor >= top + page) top = cursor - page + 1;
    int bottom = std::min(n, top + page);  // one past the last entry shown
    if (size.rows > 0 && (bottom - top < n || rows_from(0, n - 1) > room)) {
      room -= 1;  // the "(a-b of n)" line
      while (top < cursor && rows_from(top, cursor) > room) ++top;
      bottom = cursor + 1;
      while (bottom < std::min(n, top + page) && rows_from(top, bottom) <= room) ++bottom;
    }
    std::string out;
    if (drawn > 0) out += "\x1b[" + std::to_string(drawn) + "A";
    out += "\r\x1b[J";
    drawn = 0;
    auto add_line = [&](std::string text) {
      if (size.columns > 0 && size.rows > 0 && screen_rows(text, size.columns) > std::max(1, room)) {
        // Cut to the rows there are, the last column left free so that the line does not wrap.
        size_t keep = static_cast<size_t>(std::max(1, room) * size.columns - 1);
        size_t at = 0, width = 0;
        for (; at < text.size(); ++at)
          if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && width++ == keep) break;
        text.resize(at);
      }
      out += text + "\r\n";
      drawn += screen_rows(text, size.columns);
    };
    add_line(header);
    for (int i = top; i < bottom; ++i) add_line(line_of(i));
    if (bottom - top < n)
      add_line("  (" + std::to_string(top + 1) + "-" + std::to_string(bottom) + " of " + std::to_string(n) + ")");
    draw(out);
  };
  render();
  while (true) {
    char c = 0;
    switch (read_key(&c)) {
      case kUp:
        cursor = (cursor + n - 1) % n;
        break;
      case kDown:
        cursor = (cursor + 1) % n;
        break;
      case kSpace:
        if (multi) chosen[static_cast<size_t>(cursor)] = !chosen[static_cast<size_t>(cursor)];
        break;
      case kEnter: {
        std::vector<int> out;
        if (!multi) out.push_back(cursor);
        for (int i = 0; multi && i < n; ++i)
          if (chosen[static_cast<size_t>(i)]) out.push_back(i);
        return {out, {}};
      }
      case kInterruptKey:
        draw("^C\r\n");
        return {{}, interrupted()};
      case kEof:
        return {{}, Error::Plain("EOF")};
      default:
        break;
    }
    render();
  }
}

// One line in raw mode, echoed to standard error unless `secret`. Ctrl+D on an empty line gives
// up, Ctrl+U clears the line, Backspace removes one (UTF-8) character; other control keys are
// refused with a bell, so nothing but what was typed as text ends up in the line.
Result<std::string> line(const std::string& prompt, bool secret) {
  if (!::isatty(STDIN_FILENO)) return {"", not_a_terminal()};
  RawMode raw;
  if (!raw.ok()) return {"", not_a_terminal()};
  if (!prompt.empty()) draw(prompt);
  std::string text;
  size_t shown = 0;  // characters on the screen
  auto erase = [&](size_t n) {
    if (!secret)
      for (size_t i = 0; i < n; ++i) draw("\b \b");
  };
  while (true) {
    char c = 0;
    Key key = read_key(&c);
    const auto u = static_cast<unsigned char>(c);
    switch (key) {
      case kEnter:
        if (!secret) draw("\r\n");
        return {text, {}};
      case kInterruptKey:
        draw("^C\r\n");
        return {"", interrupted()};
      case kEof:
        return {"", Error::Plain("EOF")};
      case kBackspace:
        if (!text.empty()) {
          // Continuation bytes (10xxxxxx) go with the byte that leads them.
          while (text.size() > 1 && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
          text.pop_back();
          --shown;
          erase(1);
        }
        break;
      case kNone:  // a special key
        draw("\a");
        break;
      case kUp:
      case kDown:
        if (c == 0x1b) {  // an arrow key adds no text; 'k' and 'j' do
          draw("\a");
          break;
        }
        [[fallthrough]];
      default:
        if (u == 4 && text.empty()) {  // Ctrl+D
          if (!secret) draw("\r\n");
          return {"", Error::Plain("EOF")};
        }
        if (u == 0x15) {  // Ctrl+U
          erase(shown);
          text.clear();
          shown = 0;
          break;
        }
        if (u < 0x20 || u == 0x7f) {
          draw("\a");
          break;
        }
        text += c;
        if ((u & 0xC0) != 0x80) ++shown;
        if (!secret) draw(std::string(1, c));
    }
  }
}

std::unique_ptr<Prompter>& slot() {
  static std::unique_ptr<Prompter> p = std::make_unique<TerminalPrompter>();
  return p;
}

}  // namespace

Result<int> TerminalPrompter::Select(const std::string& message, const std::vector<std::string>& entries) {
  auto r = menu(message, entries, false);
  if (r.error) return {0, r.error};
  return {r.value.front(), {}};
}

Result<std::vector<int>> TerminalPrompter::MultiSelect(const std::string& message,
                                                       const std::vector<std::string>& entries) {
  return menu(message, entries, true);
}

Result<std::string> TerminalPrompter::Input(const std::string& message) { return line("? " + message + " ", false); }

Result<bool> TerminalPrompter::Confirm(const std::string& message) {
  auto r = line("? " + message + " (y/N) ", false);
  if (r.error) return {false, r.error};
  std::string a;
  for (char c : r.value) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {a == "y" || a == "yes", {}};
}

Result<std::string> TerminalPrompter::ReadSecret() {
  return line("", true);
}

Result<std::string> TerminalPrompter::ReadLine() {
  std::string text;
  const bool got = static_cast<bool>(std::getline(std::cin, text));
  // A terminal echoes the typed line end; an answer piped in is not echoed, and what follows would
  // land on the question's line.
  if (!::isatty(STDIN_FILENO)) Out() << "\n" << std::flush;
  if (!got) return {"", Error::Plain("EOF")};
  return {text, {}};
}

Prompter& GetPrompter() { return *slot(); }

std::unique_ptr<Prompter> SetPrompter(std::unique_ptr<Prompter> prompter) {
  std::swap(slot(), prompter);
  return prompter;
}

}  // namespace jolvoctl::jvutils
