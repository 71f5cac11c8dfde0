/*
 * Builds the commands that switch writable directories on and off, report their state, trigger
 * them and set their whitelist. AddSubCmd hangs the commands below a root and gives them one
 * shared Flags record; parsing fills it, and the handlers read it only when they run. A handler
 * creates its manager from the root directory, calls one manager operation and wraps a failure
 * with its own text. Enable and disable first ask for confirmation unless told not to, and with
 * --now they go on to change the running system after the manager call has succeeded.
 */
#include "internal/subcmd/writable/writable.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/manager.h"
#include "internal/subcmd/writable/now.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "pkg/cli/cli.h"
#include "pkg/format/format.h"
#include "pkg/format/split.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {

namespace {

// The settings of the command line: the persistent flags and those of the
// commands, filled by its parsing and read by the handlers.
struct Flags {
  // Declaring a boolean flag stores that declaration's default here, so the initial values of the
  // booleans have to agree with the BoolVar calls below.
  bool clear_after_reboot = false;
  // The same default is repeated where --dirs is declared. The first --dirs on the command line
  // replaces it and later ones append: `-d /opt -d /srv,/home` gives /opt, /srv, /home, without
  // /usr.
  std::vector<std::string> overlay_dirs = {"/usr"};
  bool all_dirs = false;
  bool clean_data = false;
  bool yes = false;
  bool now = false;
  std::string root_dir = "/";
  bool json_output = false;
};

// The failure of a command whose question nobody answered (no input, as under
// a script or a unit): a caller must not take the silence for a change made.
constexpr const char* kNoAnswer = "no answer: nothing changed; use -y";

// The promise that the configuration stays saved rests on the enable handler running Enable before
// EnableNow; swapping the two would make this text false.
constexpr const char* kEnableNowHelp =
    "Also make the directories writable on the running system at once, with the layers, "
    "options and layer cleaning of the next boot (directories writable already are left as "
    "they are; exit 1 when one cannot be made writable, the configuration stays saved). A "
    "process that has a file open below a directory keeps the file it had; files opened "
    "afterwards are those of the writable layer";
constexpr const char* kDisableNowHelp =
    "Also unmount the writable layers on the running system at once, each one that nothing "
    "keeps busy (never lazily); a busy layer stays mounted until the next boot and the "
    "command exits 1. The layers' data is discarded at the next boot, never while mounted. "
    "A process that has a file open below a directory keeps the file it had";

// Shows `text` and asks to go on. Returns how the command ends when it must
// not go on (success for a refusal, the no-answer failure when nobody
// answered), nullopt for a yes.
std::optional<Status> Confirm(cli::Command& cmd, std::string_view text) {
  std::ostream& out = cmd.OutOrStdout();
  out << text << '\n';
  // Without the flush the question could sit in the stream's buffer while the program already
  // waits for the reply.
  out.flush();
  switch (utils::AskForAnswer()) {
    case utils::Answer::kYes:
      return std::nullopt;
    case utils::Answer::kNo:
      // A default Status is a success, so a refusal ends the command without an error, unlike
      // silence, which breaks out of the switch to the failure below.
      return Status{};
    case utils::Answer::kNone:
      break;
  }
  return Fail(Error::New(kNoAnswer));
}

// The handler holds its own shared_ptr to the record, while the flags are bound by raw pointers
// into it; the captured copy is what keeps those pointers valid after this function returns.
std::unique_ptr<cli::Command> NewEnableCmd(const std::shared_ptr<Flags>& flags) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "enable";
  cmd->Short = "Enable writable.";
  cmd->Example = "orvane-writable enable -c -a";
  cmd->Args = cli::NoArgs;
  cmd->Run = [flags](cli::Command& c, const std::vector<std::string>&) -> Status {
    // --all is saved as an empty list, not as an absent one.
    if (flags->all_dirs) flags->overlay_dirs.clear();
    // The question comes before the manager is created, so a refusal or a missing answer returns
    // with no manager operation started.
    if (!flags->yes) {
      if (auto end = Confirm(
              c,
              "This operation will set the system directory to read and write permissions.\n"
              "And the modification operations to these directories may be discarded or "
              "retained depending on the configuration file.\nPlease use with caution.")) {
        return *end;
      }
    }
    auto m = NewManager(flags->root_dir);
    // impl only borrows the object that m holds, so m has to stay alive until EnableNow below has
    // read its fields.
    auto* impl = dynamic_cast<OverlayManager*>(m->writableIfc.get());
    // Set ahead of Enable so that the manager already holds the value while that call runs.
    impl->Now = flags->now;
    if (auto st = m->Enable(flags->clear_after_reboot, flags->overlay_dirs, flags->all_dirs,
                            flags->clean_data);
        !st) {
      return Failf("failed to enable writable: %w", st.error());
    }
    // Reached only once Enable has succeeded. A failure here does not undo that call: the command
    // fails, yet the saved configuration remains, as the message says.
    if (flags->now) {
      if (auto st = EnableNow(impl->RootDir, impl->ConfigFile, impl->MountFstab, impl->WhiteList);
          !st) {
        return Failf(
            "failed to enable writable now (the configuration is saved and takes effect at "
            "the next boot): %w",
            st.error());
      }
    }
    return {};
  };
  cmd->Flags().BoolVar(
      &flags->clear_after_reboot, "clear-after-reboot", "c", false,
      "This variable controls whether the writable layer needs to be cleaned after reboot");
  cmd->Flags().StringSliceVar(&flags->overlay_dirs, "dirs", "d", {"/usr"},
                              "Set writable targets, if not set, set /usr to writable");
  cmd->Flags().BoolVar(&flags->all_dirs, "all", "a", false,
                       "Set writable layer for all directories");
  cmd->Flags().BoolVar(&flags->clean_data, "clean-data", "C", false,
                       "Clean data modified during the entire service opening period, "
                       "automatically set to true when clear-after-reboot is true");
  cmd->Flags().BoolVar(&flags->yes, "yes", "y", false, "Automatic yes to prompts");
  cmd->Flags().BoolVar(&flags->now, "now", "", false, kEnableNowHelp);
  // Since --all empties the directory list, directories given along with it would be lost
  // silently; the parser rejects the pair instead.
  cmd->MarkFlagsMutuallyExclusive("all", "dirs");
  return cmd;
}

// Follows the same steps as enable: confirm, set Now, change the configuration, then act on the
// running system if asked. The last step needs just the root directory.
std::unique_ptr<cli::Command> NewDisableCmd(const std::shared_ptr<Flags>& flags) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "disable";
  cmd->Short = "Disable writable.";
  cmd->Example = "orvane-writable disable";
  cmd->Args = cli::NoArgs;
  cmd->Run = [flags](cli::Command& c, const std::vector<std::string>&) -> Status {
    if (!flags->yes) {
      if (auto end = Confirm(c,
                             "This operation will discard the data modified during the entire "
                             "service opening period.\nPlease use with caution.")) {
        return *end;
      }
    }
    auto m = NewManager(flags->root_dir);
    auto* impl = dynamic_cast<OverlayManager*>(m->writableIfc.get());
    impl->Now = flags->now;
    if (auto st = m->Disable(); !st) {
      return Failf("failed to disable writable: %w", st.error());
    }
    // DisableNow runs after Disable has succeeded, so an error from it leaves the command failed
    // but the configuration already changed.
    if (flags->now) {
      if (auto st = DisableNow(impl->RootDir); !st) {
        return Failf("failed to disable writable now (the configuration is saved): %w", st.error());
      }
    }
    return {};
  };
  // --yes and --now are bound to the same variables as in enable. Each declaration stores its
  // default again, so the defaults in both commands must stay equal.
  cmd->Flags().BoolVar(&flags->yes, "yes", "y", false, "Automatic yes to prompts");
  cmd->Flags().BoolVar(&flags->now, "now", "", false, kDisableNowHelp);
  return cmd;
}

std::unique_ptr<cli::Command> NewStatusCmd(const std::shared_ptr<Flags>& flags) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "status";
  cmd->Short = "Get writable config status.";
  cmd->Example = "orvane-writable status";
  cmd->Args = cli::NoArgs;
  cmd->Run = [flags](cli::Command&, const std::vector<std::string>&) -> Status {
    // The manager is created inside the handler because --rootdir has its final value only after
    // parsing; building it with the command would always use the default "/".
    if (auto st = NewManager(flags->root_dir)->Status(flags->json_output); !st) {
      return Failf("failed to get writable status: %w", st.error());
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewTriggerCmd(const std::shared_ptr<Flags>& flags) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "trigger";
  cmd->Short = "Trigger writable.";
  cmd->Example = "orvane-writable trigger";
  cmd->Args = cli::NoArgs;
  // Hiding removes the command from the help's list and from completion; it still runs when named.
  cmd->Hidden = true;
  cmd->Run = [flags](cli::Command&, const std::vector<std::string>&) -> Status {
    if (auto st = NewManager(flags->root_dir)->Trigger(); !st) {
      return Failf("failed to trigger writable: %w", st.error());
    }
    return {};
  };
  return cmd;
}

// The long help of `set whitelist`, naming the reserved directories.
std::string WhitelistLong() {
  // Read when the command is built, not when help is printed, so the reserved directories must be
  // complete by then.
  const std::string joined = format::Join(reservedDirs(), ",");
  return format::Sprintf(
      "Set writable whitelist which . \nUsed to set a whitelist. If the writable layer needs to "
      "be cleaned up when the system is started next time, \nthe content of the directory "
      "configured in the whitelist will still be retained.\nSome directories do not allow "
      "whitelisting, \nincluding %s",
      joined);
}

// The whitelist argument split at ",", empty pieces dropped, the others kept
// exactly as written.
std::vector<std::string> SplitList(std::string_view arg) {
  std::vector<std::string> out;
  // The pieces are views and are copied into strings of their own. "/a,,/b," gives /a and /b, "/a,
  // /b" keeps the space before /b, and an empty argument gives an empty list.
  for (std::string_view piece : format::Split(arg, ',')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::unique_ptr<cli::Command> NewWhitelistCmd(const std::shared_ptr<Flags>& flags) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "whitelist";
  cmd->Short = "Set writable whitelist.";
  cmd->Long = WhitelistLong();
  cmd->Example = "orvane-writable set whitelist \"/path1,/path2,/path3\"";
  // This rule is checked before the handler runs and guarantees the args.at(0) there.
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = [flags](cli::Command&, const std::vector<std::string>& args) -> Status {
    auto m = NewManager(flags->root_dir);
    const std::vector<std::string> list = SplitList(args.at(0));
    logger().Debug("Whitelist: ", list);
    if (auto st = m->SetWhitelist(list); !st) {
      return Failf("failed to set writable whitelist: %w", st.error());
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewSetCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "set";
  cmd->Short = "Set writable config.";
  cmd->Example = "orvane-writable set [commands] [flags]";
  // Prints the usage text to the error stream; with no handler the command would print its full
  // help to the output stream instead.
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Status { return c.Usage(); };
  return cmd;
}

}  // namespace

void Init() { InitReservedDirs(); }

void AddSubCmd(cli::Command& root) {
  // Has to precede NewWhitelistCmd, whose long help copies the reserved directories while the
  // command is being built.
  Init();
  auto flags = std::make_shared<Flags>();
  root.AddCommand(NewEnableCmd(flags));
  root.AddCommand(NewDisableCmd(flags));
  root.AddCommand(NewStatusCmd(flags));
  root.AddCommand(NewTriggerCmd(flags));
  auto set = NewSetCmd();
  set->AddCommand(NewWhitelistCmd(flags));
  root.AddCommand(std::move(set));
  // Persistent on the root, so both flags are accepted before or after the subcommand's name;
  // --json is read by status alone.
  root.PersistentFlags().StringVar(&flags->root_dir, "rootdir", "r", "/", "set root dir");
  root.PersistentFlags().BoolVar(&flags->json_output, "json", "j", false, "output in json format");
}

}  // namespace orvane::subcmd::writable
