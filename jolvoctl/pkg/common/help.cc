// Help and usage texts, written from the tree.
#include <algorithm>
#include <string>

#include "jolvoctl/pkg/common/execute.h"

namespace jolvoctl {
namespace {

// An empty word, as for Bool, makes flag_lines print the bare flag name. The return after the
// switch covers a value outside the enum.
const char* type_word(FlagType t) {
  switch (t) {
    case FlagType::Bool: return "";
    case FlagType::String: return "string";
    case FlagType::Int32: return "int32";
    case FlagType::Strings: return "strings";
  }
  return "";
}

// Works in two passes, because the width of the left column is known only when all rows have been
// built. Hidden flags get no row and do not widen the column.
std::string flag_lines(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // Six blanks take the place of "  -h, ", so the long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (*type_word(f->type)) left += std::string(" ") + type_word(f->type);
    std::string right = f->usage;
    if (f->type == FlagType::String && !f->default_value.empty()) right += " (default \"" + f->default_value + "\")";
    if (f->type == FlagType::Int32 && f->default_value != "0") right += " (default " + f->default_value + ")";
    rows.emplace_back(left, right);
  }
  size_t width = 0;
  for (auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  // The longest left part is followed by three blanks and shorter ones by more. With "      --port
  // int32" (18 characters) as the longest, "  -h, --help" (12) gets 18 - 12 + 3 = 9, and both
  // descriptions start after 21 characters.
  for (auto& r : rows) out += r.first + std::string(width - r.first.size() + 3, ' ') + r.second + "\n";
  return out;
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string UsageText(Command& cmd) {
  std::vector<Command*> visible;
  for (Command* c : cmd.sorted_children())
    if (!c->hidden) visible.push_back(c);
  std::string parent_path = cmd.parent() ? cmd.parent()->command_path() + " " : "";

  std::string out = "Usage:\n";
  // A command without children gets this line even when it is not runnable, so "Usage:" is not
  // left empty. A runnable command with children gets both this line and the "[command]" one.
  if (cmd.runnable() || cmd.children().empty()) out += "  " + parent_path + cmd.use + (cmd.hide_flags_in_use_line ? "" : " [flags]") + "\n";
  if (!cmd.children().empty()) out += "  " + cmd.command_path() + " [command]\n";
  if (!cmd.aliases.empty()) {
    out += "\nAliases:\n  " + cmd.name();
    for (auto& a : cmd.aliases) out += ", " + a;
    out += "\n";
  }
  if (!cmd.example.empty()) out += "\nExamples:\n" + trim_right(cmd.example) + "\n";
  if (!visible.empty()) {
    size_t width = 0;
    for (Command* c : visible) width = std::max(width, c->name().size());
    out += "\nAvailable Commands:\n";
    for (Command* c : visible) out += "  " + c->name() + std::string(width - c->name().size() + 1, ' ') + c->short_text + "\n";
  }
  std::vector<const Flag*> local;
  for (auto& f : cmd.local_flags()) local.push_back(&f);
  for (auto& f : cmd.persistent_flags()) local.push_back(&f);
  // The help flag is added here by hand, after the command's own flags. flag_lines takes pointers,
  // so this local has to live until that call returns.
  Flag help = BoolFlag("help", "h", "help for " + cmd.name());
  local.push_back(&help);
  out += "\nFlags:\n" + flag_lines(local);
  std::vector<const Flag*> inherited;
  for (Flag* f : cmd.inherited_flags()) inherited.push_back(f);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flag_lines(inherited);
  if (!cmd.children().empty())
    out += "\nUse \"" + cmd.command_path() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string HelpText(Command& cmd) {
  // The text is trimmed before the test for empty, so one of only blanks and newlines adds no gap
  // above the usage. The short text steps in only when the long one is empty before trimming.
  std::string text = trim_right(cmd.long_text.empty() ? cmd.short_text : cmd.long_text);
  return (text.empty() ? "" : text + "\n\n") + UsageText(cmd);
}

}  // namespace jolvoctl
