// Man pages generated from the command tree, so that they say what --help
// says.
#include <algorithm>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"
#include "pkg/format/split.h"

namespace orvane::cli {

namespace {

// Text made safe for roff: backslashes escaped, and a line that would start
// with a control character ("." or "'") protected.
std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A minus sign, not a hyphen: options and paths must copy and paste.
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Paragraphs separated by an empty line. A paragraph with an indented line
// is a table or a list laid out by hand and is kept as it stands (no fill).
std::string Paragraphs(std::string_view text) {
  std::string out;
  const std::string trimmed = TrimTrailingSpace(text);
  for (std::string_view para : format::Split(trimmed, std::string_view("\n\n"))) {
    if (para.empty()) continue;
    const bool laid_out = para.starts_with("  ") || para.find("\n  ") != std::string::npos;
    out += ".PP\n";
    if (laid_out) out += ".nf\n";
    out += Escape(para) + "\n";
    if (laid_out) out += ".fi\n";
  }
  return out;
}

std::string FlagItems(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    out += ".TP\n";
    if (!f->Shorthand().empty()) out += "\\fB" + Escape("-" + f->Shorthand()) + "\\fR, ";
    out += "\\fB" + Escape("--" + f->Name()) + "\\fR";
    // The value name and the default as the help listing shows them.
    std::string line = FlagSet::FlagUsages({f});
    std::string head = "--" + f->Name();
    size_t at = line.find(head);
    std::string rest = at == std::string::npos ? "" : line.substr(at + head.size());
    size_t gap = rest.find("   ");
    const std::string value(format::TrimLeft(
        gap == std::string::npos ? "" : std::string_view(rest).substr(0, gap), " "));
    std::string usage =
        gap == std::string::npos ? f->Usage() : TrimTrailingSpace(rest.substr(gap + 3));
    if (!value.empty()) out += " \\fI" + Escape(value) + "\\fR";
    out += "\n" + Escape(usage) + "\n";
  }
  return out;
}

void CommandSections(Command& cmd, std::string& out) {
  std::vector<Command*> subs = cmd.Commands();
  std::ranges::sort(subs, {}, &Command::Name);
  for (Command* sub : subs) {
    if (sub->Name() == "help") continue;
    EnsureHelpFlag(*sub);
    if (Runnable(*sub)) {
      std::string line = sub->UseLine();
      out += ".SS \"" + Escape(line) + "\"\n";
      const std::string& text = sub->Long.empty() ? sub->Short : sub->Long;
      out += Paragraphs(text);
      std::vector<const Flag*> flags;
      for (const Flag* f : LocalFlags(*sub)) {
        if (f->Name() != "help") flags.push_back(f);
      }
      if (!flags.empty()) out += ".PP\nFlags:\n.RS\n" + FlagItems(flags) + ".RE\n";
      if (!sub->Example.empty()) {
        out += ".PP\nExample:\n.PP\n.RS\n.nf\n" + Escape(TrimTrailingSpace(sub->Example)) +
               "\n.fi\n.RE\n";
      }
    }
    CommandSections(*sub, out);
  }
}

}  // namespace

std::string Command::GenManPage(const ManPage& page) {
  Command& root = *Root();
  AddDefaultCommands(root);
  EnsureHelpFlag(root);
  const std::string name = root.Name();
  std::string upper = name;
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  std::string s = ".\\\" Generated from the command tree of " + Escape(name) + "; do not edit.\n";
  s += ".TH \"" + Escape(upper) + "\" \"" + Escape(page.section) + "\" \"\" \"" +
       Escape(page.source) + "\" \"" + Escape(page.manual) + "\"\n";
  s += ".SH NAME\n" + Escape(name) + " \\- " + Escape(root.Short) + "\n";
  s += ".SH SYNOPSIS\n.B " + Escape(name) + "\n[\\fIflags\\fR] \\fIcommand\\fR [\\fIargs\\fR...]\n";
  s += ".SH DESCRIPTION\n" + Paragraphs(root.Long.empty() ? root.Short : root.Long);
  s += ".SH COMMANDS\n";
  CommandSections(root, s);
  std::vector<const Flag*> options = LocalFlags(root);
  if (!options.empty()) {
    s += ".SH OPTIONS\n";
    s += "The options of " + Escape(name) + " itself; those declared for every command ";
    s += "may stand before or after the command's name.\n" + FlagItems(options);
  }
  for (const ManSection& section : page.sections) {
    const bool spaced = section.title.find(' ') != std::string::npos;
    s += ".SH " + (spaced ? "\"" + Escape(section.title) + "\"" : Escape(section.title)) + "\n" +
         Paragraphs(section.intro);
    for (const ManItem& item : section.items) {
      s += ".TP\n\\fB" + Escape(item.term) + "\\fR\n" + Escape(TrimTrailingSpace(item.text)) + "\n";
    }
  }
  if (!page.see_also.empty()) {
    s += ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < page.see_also.size(); ++i) {
      const std::string& ref = page.see_also[i];
      size_t open = ref.find('(');
      s += ".BR " + Escape(ref.substr(0, open));
      if (open != std::string::npos) s += " " + Escape(ref.substr(open));
      s += i + 1 < page.see_also.size() ? " ,\n" : "\n";
    }
  }
  return s;
}

}  // namespace orvane::cli
