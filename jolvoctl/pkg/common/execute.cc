/*
 * Runs one command line against the command tree. ExecuteC resets the tree, mirrors it into a
 * CLI11 parser, adjusts the words to what that parser understands, and copies the parsed values
 * back into the Flag objects. It then checks the arguments and runs the hooks in order, stopping
 * at the first error. Errors in flags and words pass through flag_error, while those of validators
 * and hooks are returned unchanged. The root's persistent flags are also published as process-wide
 * settings behind a mutex.
 */
#include "jolvoctl/pkg/common/execute.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>

#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl {
namespace {

std::mutex g_settings_mutex;
std::map<std::string, std::string> g_settings;

struct Binding {
  Flag* flag;
  CLI::Option* option;
};

// Links the parser's objects back to the command tree for one ExecuteC call. The pointers are not
// owned: commands and flags belong to the tree, options to the CLI::App.
struct Tree {
  std::unordered_map<const CLI::App*, Command*> commands;
  std::unordered_map<Command*, std::vector<Binding>> bindings;
};

// The parser's own notation, with no blank after the comma; flag_display is the form for messages.
std::string option_names(const Flag& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ",--" + f.name;
}

// No variable is bound to the option; take_values fetches the results later. One value per
// occurrence keeps the following words free as arguments. Repeated options keep the last value,
// except Strings, where "a,b" and then "c" gives a, b, c.
void bind_flag(Tree& tree, Command& cmd, CLI::App& app, Flag& f) {
  CLI::Option* opt = nullptr;
  if (f.type == FlagType::Bool) {
    opt = app.add_flag(option_names(f))->description(f.usage);
  } else {
    opt = app.add_option(option_names(f))->description(f.usage);
    if (f.type == FlagType::Strings)
      opt->expected(1)->delimiter(',')->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    else
      opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // An empty group hides the option from the parser's help, but it still parses.
  if (f.hidden) opt->group("");
  tree.bindings[&cmd].push_back({&f, opt});
}

void mirror(Tree& tree, Command& cmd, CLI::App& app) {
  tree.commands[&app] = &cmd;
  for (auto& f : cmd.local_flags()) bind_flag(tree, cmd, app, f);
  for (auto& f : cmd.persistent_flags()) bind_flag(tree, cmd, app, f);
  // The parser writes straight into cmd.args. The root takes no arguments, so an unknown first
  // word ends as a parse error, which parse_error reports as an unknown command.
  if (cmd.parent()) app.add_option("args", cmd.args);
  // One object per verb; a word that names a command elsewhere in the tree stays an argument.
  app.require_subcommand(0, 1);
  for (auto& child : cmd.children()) {
    CLI::App* sub = app.add_subcommand(child->name(), child->short_text);
    for (auto& a : child->aliases) sub->alias(a);
    // Lets a flag of a parent be typed behind the subcommand's name.
    sub->fallthrough();
    if (child->hidden) sub->group("");
    mirror(tree, *child, *sub);
  }
}

// Without arguments get_subcommands lists those found while parsing, at most one per level here.
// After a parse error this is the command reached so far.
Command* deepest(Tree& tree, CLI::App* app) {
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return tree.commands.at(app);
}

std::string flag_display(const Flag& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
}

Error bool_error(const Flag& f, const std::string& value) {
  return Error::Plain("invalid argument \"" + value + "\" for \"" + flag_display(f) +
                      "\" flag: not a boolean value");
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The command whose flags apply to `args`: the objects named before the first positional argument.
Command* target(Command& root, const std::vector<std::string>& args) {
  Command* cmd = &root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-') {
      // A value flag without "=" takes the next word.
      Flag* f = starts_with(w, "--") ? cmd->find_flag(w.substr(2))
                : w.size() == 2       ? cmd->find_shorthand(w.substr(1))
                                      : nullptr;
      // Skips the value so that it is not taken for a command name. "--name=v" skips nothing, as
      // no flag is found under a name that includes "=v".
      if (f && f->type != FlagType::Bool) ++i;
      continue;
    }
    Command* child = cmd->find_child(w);
    if (!child) break;
    cmd = child;
  }
  return cmd;
}

// The words as the parser should read them: "-d=3" becomes "--dg-id=3" (the parser would keep the
// "=" in the value, and refuses it behind a switch). A switch given an empty value ("--force=") is
// refused here, as the parser would read it as set.
Error normalise(Command& root, std::vector<std::string>* args) {
  // Flags are looked up on the selected command, since the same letter can mean different flags on
  // different commands.
  Command* cmd = target(root, *args);
  for (std::string& w : *args) {
    if (w == "--") break;
    if (w.size() > 2 && w[0] == '-' && w[1] != '-' && w[2] == '=') {
      if (Flag* f = cmd->find_shorthand(w.substr(1, 1))) w = "--" + f->name + w.substr(2);
    }
    if (starts_with(w, "--") && w.back() == '=') {
      // For "--force=" the length is 8, and 8 - 3 = 5 characters from position 2 give "force".
      // "-f=" gets here too, as the step above has already written it out in full.
      Flag* f = cmd->find_flag(w.substr(2, w.size() - 3));
      if (f && f->type == FlagType::Bool) return bool_error(*f, "");
    }
  }
  return {};
}

// The parser's own errors, worded like the flag errors above.
Error parse_error(const CLI::ParseError& e) {
  // Works from the parser's message text, so it depends on its wording; a message not recognised
  // here is passed on as it is.
  std::string text = e.what();
  const std::string extras = "not expected: ";
  if (size_t at = text.find(extras); at != std::string::npos) {
    std::string word = text.substr(at + extras.size());
    word = word.substr(0, word.find(' '));
    // For "--foo=3" only "--foo" is named.
    if (starts_with(word, "--")) return Error::Plain("unknown flag: " + word.substr(0, word.find('=')));
    if (word.size() > 1 && word[0] == '-')
      return Error::Plain("unknown shorthand flag: '" + word.substr(1, 1) + "' in " + word);
    return Error::Plain("unknown command \"" + word + "\"");
  }
  if (e.get_name() == "ArgumentMismatch") return Error::Plain("flag needs an argument: " + text.substr(0, text.find(':')));
  return Error::Plain(text);
}

// Copies the parsed values of `cmd`'s own flags into them.
Error take_values(Tree& tree, Command& cmd) {
  for (auto& [flag, opt] : tree.bindings[&cmd]) {
    Flag& f = *flag;
    // A flag that was not typed keeps its default and stays unchanged.
    if (opt->count() == 0) continue;
    f.changed = true;
    const std::vector<std::string>& results = opt->results();
    switch (f.type) {
      case FlagType::Bool: {
        // "--force=false" clears the switch; a value that is no boolean is refused.
        const std::string value = results.empty() ? "true" : results.back();
        bool on = false;
        if (!ReadBool(value, &on)) return bool_error(f, value);
        f.text = on ? "true" : "false";
        break;
      }
      case FlagType::String:
        f.text = results.empty() ? "" : results.back();
        break;
      case FlagType::Strings:
        f.values = results;
        break;
      case FlagType::Int32: {
        f.text = results.empty() ? "" : results.back();
        int32_t v = 0;
        const char* b = f.text.data();
        const char* e = b + f.text.size();
        // std::from_chars takes no leading plus, so "+5" is read from the 5.
        if (b != e && *b == '+') ++b;
        auto [p, ec] = std::from_chars(b, e, v);
        // The end pointer must reach the end of the text, or "12x" would pass as 12.
        if (f.text.empty() || ec != std::errc() || p != e) {
          const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
          return Error::Plain("invalid argument \"" + f.text + "\" for \"" + flag_display(f) +
                              "\" flag: parsing \"" + f.text + "\": " + why);
        }
        f.int_value = v;
        break;
      }
    }
  }
  return {};
}

Error flag_error(Command& cmd, const Error& e) {
  Command& root = cmd.root();
  if (root.flag_error_func) return root.flag_error_func(cmd, e);
  // Without a handler on the root, bad flags and words get status 3.
  return Error::Status(3, e.message());
}

// Walks from the command up to the root and returns the first hook that is set, or null; hooks
// further up are then not run.
template <class F>
F* nearest(Command& cmd, F Command::*hook) {
  for (Command* c = &cmd; c; c = c->parent())
    if (c->*hook) return &(c->*hook);
  return nullptr;
}

}  // namespace

Command* SelectedCommand(Command& root, const std::vector<std::string>& args) { return target(root, args); }

bool ReadBool(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  auto in = [&](const char* const(&words)[6]) {
    return std::find(std::begin(words), std::end(words), text) != std::end(words);
  };
  // Other spellings, such as "yes" or "tRuE", are refused and *value is left untouched.
  if (!in(kTrue) && !in(kFalse)) return false;
  *value = in(kTrue);
  return true;
}

void SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(g_settings_mutex);
  g_settings[key] = value;
}

std::string GetSetting(const std::string& key) {
  std::lock_guard lock(g_settings_mutex);
  auto it = g_settings.find(key);
  // A key that was never set reads the same as one set to an empty string.
  return it == g_settings.end() ? "" : it->second;
}

ExecuteResult ExecuteC(Command& root, const std::vector<std::string>& args) {
  // Flags and arguments live in the tree and outlast a call, so values of an earlier command line
  // must be cleared before parsing.
  root.reset();
  Tree tree;
  CLI::App app(root.short_text, root.name());
  mirror(tree, root, app);

  std::vector<std::string> words = args;
  if (Error e = normalise(root, &words)) {
    // Selected anew, as normalise may have rewritten words before it failed.
    Command* cmd = target(root, words);
    return {cmd, flag_error(*cmd, e)};
  }
  // The parser ends a subcommand at "--" and hands what follows to its parent: the words after it
  // are kept apart and given to the command the words before it select.
  std::vector<std::string> trailing;
  if (auto mark = std::find(words.begin(), words.end(), "--"); mark != words.end()) {
    trailing.assign(mark + 1, words.end());
    words.erase(mark, words.end());
  }
  // CLI11 takes a vector of words in reverse order, as it consumes them from the back.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    Command* cmd = deepest(tree, &app);
    Out() << HelpText(*cmd);
    return {cmd, {}};
  } catch (const CLI::ParseError& e) {
    Command* cmd = deepest(tree, &app);
    return {cmd, flag_error(*cmd, parse_error(e))};
  }

  Command* cmd = deepest(tree, &app);
  // Added after parsing, so words behind "--" stay arguments even if they look like flags.
  cmd->args.insert(cmd->args.end(), trailing.begin(), trailing.end());
  std::vector<Command*> chain;
  // Inserting at the front puts the root first, so its settings are in place before the flags of
  // the commands below are read.
  for (Command* c = cmd; c; c = c->parent()) chain.insert(chain.begin(), c);
  for (Command* c : chain) {
    Error e = take_values(tree, *c);
    // Stored before e is tested, so the settings are set even when one of the root's flags is
    // refused; that flag may then still hold its default.
    if (c == &root)
      for (auto& f : root.persistent_flags()) SetSetting(f.name, f.text);
    if (e) return {cmd, flag_error(*cmd, e)};
  }

  // A verb without an object shows its help; an object it does not have is a bad argument.
  if (!cmd->runnable()) {
    if (!cmd->args.empty()) return {cmd, flag_error(*cmd, Error::Plain("unknown command \"" + cmd->args[0] + "\""))};
    Out() << HelpText(*cmd);
    return {cmd, {}};
  }
  // The sign is tested first, as -1 cast to size_t would become a huge limit.
  if (cmd->max_args >= 0 && cmd->args.size() > static_cast<size_t>(cmd->max_args)) {
    std::string text = cmd->max_args == 0 ? std::string("Requires no argument")
                                          : "Requires at most " + std::to_string(cmd->max_args) + " argument(s)";
    return {cmd, flag_error(*cmd, Error::Plain(text))};
  }
  if (cmd->args_validator)
    if (Error e = cmd->args_validator(*cmd, cmd->args)) return {cmd, e};

  // Only the nearest pre-run is called, not one per level. Its error keeps run from starting.
  if (Hook* h = nearest(*cmd, &Command::persistent_pre_run))
    if (Error e = (*h)(*cmd, cmd->args)) return {cmd, e};
  if (cmd->pre_run)
    if (Error e = cmd->pre_run(*cmd, cmd->args)) return {cmd, e};
  if (Error e = cmd->run(*cmd, cmd->args)) return {cmd, e};
  // Reached only after a run without error; a failure here becomes the result of the whole
  // command.
  if (Hook* h = nearest(*cmd, &Command::persistent_post_run))
    if (Error e = (*h)(*cmd, cmd->args)) return {cmd, e};
  return {cmd, {}};
}

}  // namespace jolvoctl
