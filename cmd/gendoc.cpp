// Build-time generator of the documentation that comes from the command
// trees: the man pages and the shell completion files of both tools, made
// from the same trees that print --help, so that they cannot drift apart.
//
//   orvane-gendoc OUTDIR
//
// writes OUTDIR/man/orvane-init.8, OUTDIR/man/orvane-writable.8,
// OUTDIR/bash/<tool>, OUTDIR/zsh/_<tool> and OUTDIR/fish/<tool>.fish.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

#include "cmd/entry.h"
#include "cmd/manpages.h"
#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/writable/writable.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "orvane-gendoc: cannot write " << path << "\n";
    return false;
  }
  return true;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

bool MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::cerr << "orvane-gendoc: mkdir " << path << ": " << std::strerror(errno) << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvane-gendoc OUTDIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  // The parts of the program's start-up that the command trees read.
  orvane::interfaces::InitCodeTables();
  orvane::subcmd::writable::Init();
  for (const char* sub : {"", "/man", "/bash", "/zsh", "/fish"}) {
    if (!MakeDir(dir + sub)) return 1;
  }
  for (const auto& [name, app] : orvane::entry::BuildAppTable()) {
    auto root = orvane::entry::NewRootCommand();
    root->Version = ORVANE_VERSION;
    orvane::entry::AttachApp(*root, app);
    const orvane::cli::ManPage page = orvane::entry::ManPageFor(name, ORVANE_VERSION);
    const struct {
      std::string path;
      std::string text;
    } files[] = {
        {Join({dir, "/man/", name, ".", page.section}), root->GenManPage(page)},
        {Join({dir, "/bash/", name}), root->GenBashCompletion()},
        {Join({dir, "/zsh/_", name}), root->GenZshCompletion()},
        {Join({dir, "/fish/", name, ".fish"}), root->GenFishCompletion()},
    };
    for (const auto& f : files) {
      if (!WriteFile(f.path, f.text)) return 1;
    }
  }
  return 0;
}
