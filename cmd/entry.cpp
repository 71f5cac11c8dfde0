#include "cmd/entry.h"

#include <exception>
#include <new>
#include <ostream>

#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/cmdutil/cmdutil.h"
#include "internal/subcmd/init/init.h"
#include "internal/subcmd/layerdiff/commands.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/format/format.h"
#include "pkg/log/logger.h"
#include "pkg/pathutil/pathutil.h"

namespace orvane::entry {

namespace {

// orvane-init's commands: the merges, then diff and vacuum.
void AddInitCmds(cli::Command& root) {
  subcmd::init::AddSubCmd(root);
  subcmd::layerdiff::AddLayerDiffCmds(root);
}

}  // namespace

AppTable BuildAppTable() {
  AppTable table;
  table["orvane-init"] = App{
      .addSubCmd = &AddInitCmds,
      .use = "orvane-init",
      .short_text = "orvane-init is a tool for initialization operations",
      .long_text = "This tool is used for initialization operations during system boot.",
      .hasJSONFlag = false,
  };
  table["orvane-writable"] = App{
      .addSubCmd = &subcmd::writable::AddSubCmd,
      .use = "orvane-writable",
      .short_text = "orvane-writable is a tool for managing writable directories",
      .long_text =
          "This tool is used to manage writable directories. you can use it to get "
          "status and enable/disable writable directories.",
      .hasJSONFlag = true,
  };
  return table;
}

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>();
  // The result of Usage becomes the run's result, so naming no command is not in itself a failure.
  root->Run = [](cli::Command& cmd, const std::vector<std::string>&) { return cmd.Usage(); };
  // The entry reports every failure itself.
  root->SilenceErrors = true;
  root->SilenceUsage = true;
  return root;
}

void AttachApp(cli::Command& root, const App& app) {
  app.addSubCmd(root);
  root.Use = app.use;
  root.Short = app.short_text;
  root.Long = app.long_text;
}

namespace {

std::vector<std::string> Names(const AppTable& apps) {
  std::vector<std::string> names;
  for (const auto& [name, app] : apps) names.push_back(name);
  return names;
}

// A failure report and its line feed. Under systemd the journal stores what a
// unit writes on standard output at priority info; the "<3>" form puts the
// reason at err, where `journalctl -p err` shows it beside the unit's failure.
std::string FailureLine(const std::string& text, bool journal) {
  return (journal ? log::JournalLines(log::Priority::kError, text) : text) + "\n";
}

}  // namespace

int Run(const std::vector<std::string>& argv, cli::Command& root, const AppTable& apps,
        std::ostream& out, std::ostream& err, bool out_is_journal) {
  // Console logging first, so that every log line of the run reaches
  // standard error.
  log::SetVerbose(true);

  if (argv.empty() || argv[0].empty()) {
    // Without an invocation path there is no name to choose a tool by. (The
    // kernel hands an empty string to a program started with no arguments.)
    err << "No executable name: the argument vector has no invocation path\n"
        << format::Sprintf("Supported names: %v\n", Names(apps));
    err.flush();
    return 1;
  }

  const std::string name = pathutil::Base(argv[0]);
  const auto it = apps.find(name);
  if (it == apps.end()) {
    err << format::Sprintf("Invalid executable name: %s\n", name)
        << format::Sprintf("Supported names: %v\n", Names(apps));
    err.flush();
    return 1;
  }

  root.SetOut(&out);
  root.SetErr(&err);
  const App& app = it->second;
  AttachApp(root, app);

  Status st;
  try {
    st = root.Execute(std::vector<std::string>(argv.begin() + 1, argv.end()));
  } catch (const std::bad_alloc&) {
    // No exception may end the program: a failure is always this one line.
    st = Fail(Error::New("out of memory"));
  } catch (const std::exception& e) {
    st = Fail(Error::New(e.what()));
  } catch (...) {
    st = Fail(Error::New("unknown exception"));
  }
  if (st) return 0;

  bool json = false;
  if (app.hasJSONFlag) {
    auto flag = root.Flags().GetBool("json");
    if (!flag) {
      out << FailureLine(format::Sprintf("Failed to get json flag: %v", flag.error()),
                         out_is_journal);
      out.flush();
      return 1;
    }
    json = *flag;
  }
  const auto* op = st.error().Find<interfaces::OperationError>();
  if (op != nullptr && json) {
    subcmd::cmdutil::OutputInJSONFormat(op->Err.get(), op->Data.get(), out);
  } else {
    out << FailureLine(format::Sprintf("Execute failed: %v", st.error()), out_is_journal);
  }
  out.flush();
  return 1;
}

}  // namespace orvane::entry
