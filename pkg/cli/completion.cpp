// Shell completion scripts generated from the command tree.
//
// Each script walks the words before the cursor the way the parser does:
// flag words are skipped (with their value word when the flag takes one),
// leading words that name a subcommand descend into it, the first other word
// is an argument and ends the descent, `--` ends everything. It then offers
// the flags of the command reached when the current word starts with "-",
// else its visible subcommands; with nothing to offer the shell completes file
// names.
#include <algorithm>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"

namespace orvane::cli {

namespace {

// One command flattened to what the generators need. children holds hidden subcommands too, while
// commands holds only the ones offered. The flags are borrowed from the command tree, so a Node
// must not outlive it.
struct Node {
  std::string path;
  std::vector<std::pair<std::string, std::string>> children;  // word, child path
  std::vector<std::pair<std::string, std::string>> commands;  // visible name, short
  std::vector<const Flag*> flags;
  // Boolean flags are left out: the generated walks skip the word after each spelling listed here.
  std::vector<std::string> value_flags;  // "--mode", "-m"
};

// Adds a node for cmd and then, depth first, nodes for its subcommands. The help flag has to be
// ensured before the flags are read below, or it would be missing from the node. Sorting by name
// keeps the generated text independent of registration order.
void Collect(Command& cmd, std::vector<Node>& out) {
  EnsureHelpFlag(cmd);
  Node node;
  node.path = cmd.CommandPath();
  std::vector<Command*> subs = cmd.Commands();
  std::ranges::sort(subs, {}, &Command::Name);
  for (Command* sub : subs) {
    // A hidden command can still be descended into, so its own flags and subcommands complete once
    // its name has been typed in full.
    node.children.emplace_back(sub->Name(), sub->CommandPath());
    if (!sub->Hidden) node.commands.emplace_back(sub->Name(), sub->Short);
  }
  node.flags = LocalFlags(cmd);
  // Inherited flags count as the command's own here, so the value of a global flag is also skipped
  // after a subcommand, as in "tool merge -r dir".
  for (const Flag* f : InheritedFlags(cmd)) node.flags.push_back(f);
  for (const Flag* f : node.flags) {
    if (f->GetKind() == Flag::Kind::kBool) continue;
    node.value_flags.push_back("--" + f->Name());
    if (!f->Shorthand().empty()) node.value_flags.push_back("-" + f->Shorthand());
  }
  out.push_back(std::move(node));
  for (Command* sub : subs) Collect(*sub, out);
}

std::vector<Node> Tree(Command& root) {
  std::vector<Node> nodes;
  Collect(root, nodes);
  return nodes;
}

// A word in single quotes for bash and zsh.
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new quote opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A word in single quotes for fish (backslash escapes \\ and \').
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Fish does allow escapes inside single quotes, so it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Makes a name usable inside a shell function name: each byte other than an ASCII letter or digit
// becomes an underscore, so my-tool gives my_tool.
std::string Identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// Without a newline find returns npos and substr keeps the whole text.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// The shared word walk for bash and zsh (both accept this syntax). `words`
// and `first`/`limit` name the shell's word array and bounds.
std::string ShWalk(const std::vector<Node>& nodes, const std::string& root_path,
                   const std::string& words, const std::string& first, const std::string& limit) {
  std::string s;
  // The code from ShCandidates reads cmdpath and argseen, so the walk must be emitted before it in
  // the same function.
  s += "    local cmdpath=" + ShQuote(root_path) + " word skip=0 argseen=0 i\n";
  s += "    for ((i = " + first + "; i < " + limit + "; i++)); do\n";
  s += "        word=\"${" + words + "[i]}\"\n";
  s += "        if ((skip)); then\n";
  s += "            # bash splits --flag=value at the \"=\"\n";
  // With --mode=link split into --mode, = and link, the first word sets skip, the = leaves it set,
  // and link clears it.
  s += "            [[ $word == '=' ]] && continue\n";
  s += "            skip=0\n";
  s += "            continue\n";
  s += "        fi\n";
  s += "        case \"$word\" in\n";
  s += "            --)\n";
  // An emptied path matches no named command in the later case statements, so neither flags nor
  // subcommands are offered after the double dash.
  s += "                cmdpath=''\n";
  s += "                break\n";
  s += "                ;;\n";
  s += "            -*)\n";
  // The key is path plus word because the same spelling may take a value under one command and
  // none under another.
  s += "                case \"$cmdpath $word\" in\n";
  for (const Node& n : nodes) {
    for (const std::string& vf : n.value_flags) {
      s += "                    " + ShQuote(n.path + " " + vf) + ") skip=1 ;;\n";
    }
  }
  s += "                esac\n";
  s += "                continue\n";
  s += "                ;;\n";
  s += "        esac\n";
  // This test comes after the flag handling, so flags following an argument still have their
  // values skipped and a double dash still ends the walk.
  s += "        ((argseen)) && continue\n";
  s += "        case \"$cmdpath $word\" in\n";
  for (const Node& n : nodes) {
    for (const auto& [word, child] : n.children) {
      // For "tool set whitelist" the first word moves cmdpath from 'tool' to 'tool set', and the
      // next one is then looked up under that new path.
      s += "            " + ShQuote(n.path + " " + word) + ") cmdpath=" + ShQuote(child) + " ;;\n";
    }
  }
  s += "            *) argseen=1 ;;\n";
  s += "        esac\n";
  s += "    done\n";
  return s;
}

// Assigns the candidates for the current word to the variable `var` (a
// space-separated word list for bash, an array for zsh).
std::string ShCandidates(const std::vector<Node>& nodes, const std::string& cur,
                         const std::string& var, bool array) {
  // Bash gets one quoted string, as in candidates='merge set', which compgen splits later. Zsh
  // gets an array of separately quoted words, as in candidates=('merge' 'set').
  auto assign = [&](const std::vector<std::string>& words) {
    std::string list;
    for (const std::string& w : words) {
      if (array) {
        list += (list.empty() ? "" : " ") + ShQuote(w);
      } else {
        list += (list.empty() ? "" : " ") + w;
      }
    }
    return var + "=" + (array ? "(" + list + ")" : ShQuote(list));
  };
  std::string s;
  // cur is pasted in as shell source, so the caller decides how it is quoted. Flags are offered
  // even after an argument; only subcommand names depend on argseen.
  s += "    if [[ " + cur + " == -* ]]; then\n";
  s += "        case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> words;
    for (const Flag* f : n.flags) {
      words.push_back("--" + f->Name());
      if (!f->Shorthand().empty()) words.push_back("-" + f->Shorthand());
    }
    s += "            " + ShQuote(n.path) + ") " + assign(words) + " ;;\n";
  }
  s += "        esac\n";
  s += "    elif ((!argseen)); then\n";
  s += "        case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    // A command with no visible subcommands gets no case arm, which leaves the candidates empty
    // and lets the caller's file name fallback apply.
    if (n.commands.empty()) continue;
    std::vector<std::string> words;
    words.reserve(n.commands.size());
    for (const auto& c : n.commands) words.push_back(c.first);
    s += "            " + ShQuote(n.path) + ") " + assign(words) + " ;;\n";
  }
  s += "        esac\n";
  s += "    fi\n";
  return s;
}

}  // namespace

// Works on the whole tree whichever command it is called on. The default commands must be added
// before the tree is collected, or the script would not know them.
std::string Command::GenBashCompletion() {
  Command& root = *Root();
  AddDefaultCommands(root);
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "__" + Identifier(name) + "_complete";
  std::string s = "# bash completion for " + name + "\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  // Bash arrays start at 0 with the tool name, so the walk runs from 1 and stops before the word
  // being completed.
  s += ShWalk(nodes, root.CommandPath(), "COMP_WORDS", "1", "COMP_CWORD");
  s += "    local candidates=''\n";
  s += ShCandidates(nodes, "$cur", "candidates", false);
  // Both compgen -W and the array assignment split on IFS, so a local value shields them from the
  // user's setting.
  s += "    local IFS=$' \\t\\n'\n";
  // compgen keeps the candidates that start with the current word. The double dash stops a word
  // such as --mode from being read as an option of compgen.
  s += "    COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n";
  s += "}\n";
  // With an empty COMPREPLY, -o default makes bash fall back to file names.
  s += "complete -o default -F " + fn + " " + ShQuote(name) + "\n";
  return s;
}

std::string Command::GenZshCompletion() {
  Command& root = *Root();
  AddDefaultCommands(root);
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "_" + Identifier(name);
  std::string s = "#compdef " + name + "\n";
  s += "# zsh completion for " + name + "\n";
  s += fn + "() {\n";
  s += "    local -a candidates\n";
  // Zsh arrays start at 1 with the tool name, hence the 2.
  s += ShWalk(nodes, root.CommandPath(), "words", "2", "CURRENT");
  s += ShCandidates(nodes, "\"${words[CURRENT]}\"", "candidates", true);
  s += "    if ((${#candidates})); then\n";
  // No prefix filter is needed, since compadd matches against the current word itself.
  s += "        compadd -- \"${candidates[@]}\"\n";
  s += "    else\n";
  s += "        _files\n";
  s += "    fi\n";
  s += "}\n";
  // When zsh autoloads the file, the first call runs its body, so the function must be called
  // right away. When the file is sourced, it is registered with compdef instead.
  s += "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + ShQuote(name) + "\n";
  s += "fi\n";
  return s;
}

// Fish gets one complete line per candidate, each guarded by a generated predicate that repeats
// the word walk, rather than one function that builds a list.
std::string Command::GenFishCompletion() {
  Command& root = *Root();
  AddDefaultCommands(root);
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "__" + Identifier(name) + "_at";
  std::string s = "# fish completion for " + name + "\n";
  s += "# " + fn + " PATH [cmd]: true when the words before the cursor reach the\n";
  s += "# command PATH (and, with cmd, a subcommand name may still follow).\n";
  s += "function " + fn + "\n";
  // The -c option cuts the command line at the cursor and -o splits it into words, leaving out the
  // one being completed.
  s += "    set -l words (commandline -opc)\n";
  s += "    set -l cmdpath " + FishQuote(root.CommandPath()) + "\n";
  s += "    set -l skip 0\n";
  s += "    set -l argseen 0\n";
  s += "    for word in $words[2..-1]\n";
  s += "        if test $skip = 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if test \"$word\" = --\n";
  s += "            return 1\n";
  s += "        end\n";
  s += "        if string match -q -- '-*' $word\n";
  s += "            if contains -- \"$cmdpath $word\"";
  for (const Node& n : nodes) {
    for (const std::string& vf : n.value_flags) s += " " + FishQuote(n.path + " " + vf);
  }
  s += "\n";
  s += "                set skip 1\n";
  s += "            end\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        test $argseen = 1; and continue\n";
  // An empty next after the switch means the word named no subcommand and is therefore the first
  // argument.
  s += "        set -l next ''\n";
  s += "        switch \"$cmdpath $word\"\n";
  for (const Node& n : nodes) {
    for (const auto& [word, child] : n.children) {
      s += "            case " + FishQuote(n.path + " " + word) + "\n";
      s += "                set next " + FishQuote(child) + "\n";
    }
  }
  s += "        end\n";
  s += "        if test -n \"$next\"\n";
  s += "            set cmdpath $next\n";
  s += "        else\n";
  s += "            set argseen 1\n";
  s += "        end\n";
  s += "    end\n";
  s += "    test \"$cmdpath\" = \"$argv[1]\"; or return 1\n";
  s += "    if test (count $argv) -gt 1\n";
  // The bare return below passes on the status of this test.
  s += "        test $argseen = 0\n";
  s += "        return\n";
  s += "    end\n";
  s += "    return 0\n";
  s += "end\n";
  const std::string cmd = FishQuote(name);
  for (const Node& n : nodes) {
    for (const auto& [word, shrt] : n.commands) {
      // The path is quoted twice: once for the condition, which fish evaluates at completion time,
      // and once more as part of the argument to complete. The -f keeps file names out where
      // subcommands are offered.
      s += "complete -c " + cmd + " -f -n " + FishQuote(fn + " " + FishQuote(n.path) + " cmd") +
           " -a " + FishQuote(word) + " -d " + FishQuote(FirstLine(shrt)) + "\n";
    }
    for (const Flag* f : n.flags) {
      s += "complete -c " + cmd + " -n " + FishQuote(fn + " " + FishQuote(n.path)) + " -l " +
           FishQuote(f->Name());
      if (!f->Shorthand().empty()) s += " -s " + FishQuote(f->Shorthand());
      // Tells fish that the flag needs a value, matching the flags whose next word the walk skips.
      if (f->GetKind() != Flag::Kind::kBool) s += " -r";
      s += " -d " + FishQuote(FirstLine(f->Usage())) + "\n";
    }
  }
  return s;
}

}  // namespace orvane::cli
