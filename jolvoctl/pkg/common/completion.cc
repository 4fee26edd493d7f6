// Shell completion: the scripts hand every request to the program's hidden completion command,
// which answers from the tree (and, through the commands' candidate functions, from the server).
#include <string>

#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl {
namespace {

// An empty prefix matches every string, so an empty word offers all candidates; a string shorter
// than the prefix does not match.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Sets a flag from a completion request's words, as far as it reads (bad values are left alone).
void note_value(Flag& f, const std::string& value) {
  f.changed = true;
  if (f.type == FlagType::Strings) {
    f.values.push_back(value);
    return;
  }
  f.text = value;
  if (f.type == FlagType::Int32) {
    try {
      size_t used = 0;
      long v = std::stol(value, &used);
      // Both tests are needed: for "12x" std::stol stops after 2 of 3 characters, and long can be
      // wider than int32_t. A refused value leaves int_value as it was, though changed and text
      // are already set.
      if (used == value.size() && v >= INT32_MIN && v <= INT32_MAX) f.int_value = static_cast<int32_t>(v);
    } catch (const std::exception&) {
    }
  }
}

// Passes the words before the cursor and then the current word, quoted so that it arrives even
// when empty; CompleteRequest relies on it being last. The directive is the text after the last
// colon, so candidates may contain colons themselves. Whatever follows a tab is cut off, leaving
// only the candidate.
const char* kBash = R"SH(# bash completion for @P@                                  -*- shell-script -*-
# Load it for this shell with:  source <(@P@ completion bash)
__@P@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    # The program the shell runs for the typed word: an alias names it by its path.
    local -a prog=("${COMP_WORDS[0]}")
    local def
    if def=$(alias -- "${COMP_WORDS[0]}" 2>/dev/null); then
        eval "prog=(${def#*=})"
    fi
    local out
    COMPREPLY=()
    if ! out=$("${prog[@]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null); then
        # No answer is nothing to offer, not a reason to offer file names.
        compopt +o default 2>/dev/null
        return 0
    fi
    local directive="${out##*:}"
    out="${out%:*}"
    local line
    while IFS='' read -r line; do
        [[ -n "$line" ]] && COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$out"
    if (( directive & 2 )); then compopt -o nospace 2>/dev/null; fi
    if (( directive & 4 )); then compopt +o default 2>/dev/null; fi
    return 0
}
complete -o default -F __@P@_complete @P@
)SH";

// _describe splits a candidate from its description at a colon, so colons inside the candidate are
// escaped first and the tab is then turned into the separating colon. File names are offered only
// when there is no candidate and bit 4 is clear.
const char* kZsh = R"SH(#compdef @P@
# zsh completion for @P@
_@P@() {
    local out directive line
    local -a cands
    out=$(${words[1]} __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    directive=${out##*:}
    out=${out%:*}
    for line in "${(@f)out}"; do
        [[ -z $line ]] && continue
        if [[ $line == *$'\t'* ]]; then
            cands+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
        else
            cands+=("${line//:/\\:}")
        fi
    done
    if (( ${#cands} == 0 )); then
        (( directive & 4 )) || _files
        return
    fi
    if (( directive & 2 )); then
        _describe -t candidates '@P@' cands -S ''
    else
        _describe -t candidates '@P@' cands
    fi
}
if [ "$funcstack[1]" = "_@P@" ]; then
    _@P@ "$@"
else
    compdef _@P@ @P@
fi
)SH";

// Command substitution splits the output into lines, so the directive is the last element; it is
// removed before the candidates are counted. The tab stays in, as fish itself shows the text
// behind it as the description.
const char* kFish = R"SH(# fish completion for @P@
function __@P@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$current"
        end
        return
    end
    # Each line is a candidate, a tab and the command's short text as its description.
    printf '%s\n' $out
end
complete -c @P@ -e
complete -c @P@ -f -a '(__@P@_complete)'
)SH";

// The search starts again from the front after each replacement, so the program name must not
// contain the placeholder or the loop would not end.
std::string fill(const char* script, const std::string& program) {
  std::string out = script;
  for (size_t pos; (pos = out.find("@P@")) != std::string::npos;) out.replace(pos, 3, program);
  return out;
}

}  // namespace

std::string CompletionScript(Command& root, const std::string& shell) {
  if (shell == "bash") return fill(kBash, root.name());
  if (shell == "zsh") return fill(kZsh, root.name());
  if (shell == "fish") return fill(kFish, root.name());
  // An unknown shell gives an empty script; the caller has to notice it.
  return "";
}

// Replays the finished words to find the selected command, its flags and its arguments, then picks
// one source of candidates in this order: the value of a waiting flag, flag names, child commands,
// the command's own candidate function. Unlike ExecuteC it reports no errors, since a half-typed
// line is normal here.
void CompleteRequest(Command& root, const std::vector<std::string>& words) {
  root.reset();
  std::string typed = words.empty() ? "" : words.back();
  Command* cmd = &root;
  Args args;
  Flag* pending = nullptr;  // a flag whose value is the next word
  // Stops before the last word, which is still being typed and is held in typed.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (pending) {
      note_value(*pending, w);
      pending = nullptr;
      continue;
    }
    // A lone "-" and words such as "-5" count as arguments, not flags.
    if (w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9')) {
      Flag* f = nullptr;
      std::string value;
      bool has_value = false;
      if (starts_with(w, "--")) {
        std::string name = w.substr(2);
        if (size_t eq = name.find('='); eq != std::string::npos) {
          value = name.substr(eq + 1);
          name = name.substr(0, eq);
          has_value = true;
        }
        f = cmd->find_flag(name);
      } else {
        f = cmd->find_shorthand(w.substr(1, 1));
        // In "-d3" the letter d selects the flag and "3" is its value; a bare "-d" makes the next
        // word the value.
        if (w.size() > 2) {
          value = w.substr(2);
          has_value = true;
        }
      }
      if (!f) continue;
      if (f->type == FlagType::Bool) note_value(*f, "true");
      else if (has_value) note_value(*f, value);
      else pending = f;
      continue;
    }
    // Once an argument has been seen, later words stay arguments even if they match a child's
    // name.
    if (args.empty())
      if (Command* child = cmd->find_child(w)) {
        cmd = child;
        continue;
      }
    args.push_back(w);
  }
  cmd->args = args;

  CompletionAnswer answer;
  if (pending) {
    // The mode otherwise stays NoFileComp, so file names are offered only for flags marked as
    // paths.
    if (pending->path) answer.mode = CompletionAnswer::Files;
    for (auto& c : pending->choices)
      if (starts_with(c, typed)) answer.candidates.push_back(c);
  } else if (starts_with(typed, "-")) {
    // Candidates are long names only: "-" matches them all, while "-d" matches none because each
    // begins with "--".
    std::vector<Flag*> flags;
    for (auto& f : cmd->local_flags()) flags.push_back(&f);
    for (auto& f : cmd->persistent_flags()) flags.push_back(&f);
    for (Flag* f : cmd->inherited_flags()) flags.push_back(f);
    for (Flag* f : flags)
      if (!f->hidden && starts_with("--" + f->name, typed)) answer.candidates.push_back("--" + f->name + "\t" + f->usage);
  } else if (!cmd->children().empty() && args.empty()) {
    for (Command* c : cmd->sorted_children())
      if (!c->hidden && starts_with(c->name(), typed)) answer.candidates.push_back(c->name() + "\t" + c->short_text);
  } else if (cmd->valid_args_function) {
    // Must run before the candidate function, which may depend on the flags noted above.
    if (root.before_completion) root.before_completion(*cmd);
    answer = cmd->valid_args_function(*cmd, args, typed);
  }
  for (auto& c : answer.candidates) Out() << c << "\n";
  // The directive's bits: 2 no blank behind the candidate, 4 no file names.
  int directive = answer.mode == CompletionAnswer::NoFileComp ? 4 : answer.mode == CompletionAnswer::NoSpace ? 6 : 0;
  // Written even without candidates, as the scripts read it from the end of the output. NoSpace
  // gives 6, which is 2 + 4.
  Out() << ":" << directive << "\n";
}

}  // namespace jolvoctl
