// The writable manager and its configuration operations: enable, disable,
// status and the whitelist. None of them touches a mount or a layer: each
// loads the configuration, validates it and saves one change for the next
// boot, or shows it. The commands that change the configuration hold its lock
// (LockConfig) from the load to the save, so edits made at the same time all
// apply. Paths are taken inside the root directory (see config.h). The
// --now of enable and disable is a second step after the save (now.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// The one implementation of the writable operations.
class OverlayManager : public interfaces::AbstractWritableManager {
 public:
  /// The --rootdir value, unchanged.
  std::string RootDir;
  /// RootDir joined with "/etc/orvane-ctl/writable.json".
  std::string ConfigFile;
  /// True unless RootDir is exactly "/"; read by the boot trigger.
  bool MountFstab = false;
  /// Extra whitelist entries for the boot trigger; nothing fills it.
  std::vector<std::string> WhiteList;
  /// Set for enable --now and disable --now: the saved change is put into
  /// effect at once by EnableNow or DisableNow (see now.h) instead of
  /// waiting for the next boot, and the lines Enable and Disable print leave
  /// out "please reboot to take effect".
  bool Now = false;

  /// Root only. Sets the layer to be disabled at the next boot; prints
  /// "Writable layer has been disabled, please reboot to take effect". Already
  /// disabled: an info line and success, nothing written. The stored
  /// directories are not checked: disabling works whatever became of them.
  orvane::Status Disable() override;
  /// Root only. Validates the stored whitelist and the given directories, then
  /// saves the layer as enabled with the given directories and switches
  /// (clean_data forced true with clear_after_reboot). Enabled already with
  /// these very settings: an info line and success, nothing written; new
  /// settings for an enabled layer are saved, for the next boot.
  orvane::Status Enable(bool clear_after_reboot, const std::vector<std::string>& dirs,
                        bool all_dirs, bool clean_data) override;
  /// The stored Enable value; false when the configuration cannot be read.
  /// Creates nothing.
  bool Enabled() override;
  /// Root only. Validates the given list and the stored directories and saves
  /// the list, unchanged, as the whitelist.
  orvane::Status SetWhitelist(const std::vector<std::string>& paths) override;
  /// Shows the configuration (the defaults when the file is missing; nothing is
  /// created) with Booted taken from the booted marker: as text, or with `json`
  /// as the success envelope on one line. After the configuration come the
  /// facts of each configured directory (see CollectDirFacts): as text the lines of
  /// DirFactsText, in JSON the list "dirs" of objects with the keys "path",
  /// "writable", "method", "since", "layerStore", "upper", "upperEntries"
  /// and "upperBytes" (null where a fact does not apply or is unknown).
  orvane::Status Status(bool json) override;
  /// The boot work (see trigger.h) on this manager's fields.
  orvane::Status Trigger() override;
};

/// What the command handlers hold; every method forwards to writableIfc.
class Manager {
 public:
  std::shared_ptr<interfaces::AbstractWritableManager> writableIfc;

  orvane::Status Disable() { return writableIfc->Disable(); }
  orvane::Status Enable(bool clear_after_reboot, const std::vector<std::string>& dirs,
                        bool all_dirs, bool clean_data) {
    return writableIfc->Enable(clear_after_reboot, dirs, all_dirs, clean_data);
  }
  bool Enabled() { return writableIfc->Enabled(); }
  orvane::Status SetWhitelist(const std::vector<std::string>& paths) {
    return writableIfc->SetWhitelist(paths);
  }
  orvane::Status Status(bool json) { return writableIfc->Status(json); }
  orvane::Status Trigger() { return writableIfc->Trigger(); }
};

/// A manager for the root directory `root_dir` (see OverlayManager's fields).
std::shared_ptr<Manager> NewManager(const std::string& root_dir);

/// The whitelist check, in this order; an empty list passes.
/// - Code 030002 ("set whitelist failed.", "invalid directory format.",
///   "not absolute paths: %s.", then only when there are such entries
///   "paths with . or .. elements: %s." and "duplicate paths: %s."): entries
///   that are empty or not absolute, that have a "." or ".." element, or that
///   repeat an earlier entry (repeated and trailing "/" folded).
/// - Code 030001 "reserved paths: %s.": entries that are a directory of
///   reservedDirs or lie inside one, or have an element named like the layer
///   store (the list the command's help text shows).
/// - Code 030001 "invalid dir path: %s." with the `root_dir`-prefixed entries
///   that are not existing directories inside the root (resolved as if the
///   root were "/"; a final symbolic link counts as not one).
orvane::Status CheckWhitelistValid(const std::string& root_dir,
                                   const std::vector<std::string>& paths);
/// The overlay-directory check, in this order; an empty list passes.
/// - Code 030002 ("set overlay target failed.", "invalid directory format.",
///   "not absolute paths: %s.", "not top level paths: %s.", then only when
///   there are such entries "paths with . or .. elements: %s." and
///   "duplicate paths: %s.").
/// - Code 030001 "reserved paths: %s.": entries that are a directory of
///   reservedDirs.
/// - Code 030001 "invalid dir path: %s." with the `root_dir`-prefixed entries
///   that are not existing directories inside the root.
orvane::Status CheckOverlayDirValid(const std::string& root_dir,
                                    const std::vector<std::string>& paths);
/// The entries that are not directories by lstat (missing, unreadable,
/// another type, a symbolic link), in order. Paths of the running system;
/// the checks above resolve inside the root instead.
std::vector<std::string> CheckDirInvalid(const std::vector<std::string>& paths);
/// The entries that are not top level: "/" itself, and every entry whose
/// parent (everything before the last "/", cleaned; "." without a "/") is
/// not "/". So "/usr" and "//usr" are top level; "/", "usr", "/usr/lib" and
/// "/usr/" are not.
std::vector<std::string> CheckDirNotToplevel(const std::vector<std::string>& paths);
/// Each entry joined with `root_dir` (one "/" between, cleaned), in order.
std::vector<std::string> convertToAbsPath(const std::string& root_dir,
                                          const std::vector<std::string>& paths);

}  // namespace orvane::subcmd::writable
