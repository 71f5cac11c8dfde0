// The writable layer on the running system: `enable --now` puts the saved
// configuration into effect at once with the boot trigger's own plan,
// `disable --now` takes the layers down where nothing keeps them busy, and
// the facts `status` shows of each configured directory (writable now, by
// which method, since the boot or since a --now, its layer and what the
// layer holds).
//
// A process that had a file open under a directory when its layer was
// mounted or unmounted keeps that file (the one it opened, as it was);
// every open after the change sees the directory as it is now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/subcmd/writable/config.h"
#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// The saved configuration of `root_dir` (the file `config_file`, read as it
/// is) put into effect now: PlanBoot with BootPlan::Running set, then
/// ApplyPlan, under the trigger's lock of the root (LockRoot). `mount_fstab`
/// and `white_list` as for Trigger. Layers mounted already stay as they are;
/// each directory is printed with what became of it. Errors: "invalid root
/// directory %q: it must be an absolute path", "failed to open root
/// directory: %w", the lock's, "failed to load config: %w", "the saved
/// configuration has the writable layer disabled", and ApplyPlan's ("not
/// writable now: %s" naming each directory left read-only and why).
Status EnableNow(const std::string& root_dir, const std::string& config_file, bool mount_fstab,
                 const std::vector<std::string>& white_list);

/// Unmounts every writable layer of `root_dir` mounted in the calling
/// thread's mount namespace, under the trigger's lock of the root. A layer
/// is unmounted only when nothing keeps it busy (never lazily: writes
/// through a file still open would vanish from every view); the file
/// systems put back on top of it at its mount are taken off first and put
/// back when the layer turns out busy. Each layer is printed ("Unmounted
/// writable layer from %s", or "%s stays writable until the next boot: %v").
/// The layers' data stays where it is. Afterwards the in-use mark and the
/// record of --now name what is still mounted, and the booted marker goes
/// when no layer is left. Error: "still writable until the next boot: %s"
/// naming each directory that stays writable.
Status DisableNow(const std::string& root_dir);

/// What `status` shows of one configured directory.
struct DirFacts {
  /// The directory as the root shows it.
  std::string Path;
  bool Writable = false;
  /// "overlay" or "remount" while writable, else empty.
  std::string Method;
  /// While writable: "boot", or "now" when a --now made it writable.
  std::string Since;
  /// The layer store and the upper directory (overlay method), else empty.
  std::string LayerStore;
  std::string Upper;
  /// The entries below the upper directory and the bytes of its regular
  /// files (0 when it does not exist yet); nullopt when it cannot be read.
  std::optional<uint64_t> UpperEntries;
  std::optional<uint64_t> UpperBytes;
};

/// The facts of every directory `cfg` configures for `root_dir`: with the
/// overlay method one per layer (a block directory gives one per
/// subdirectory), else one per directory. Empty when the root cannot be
/// opened.
std::vector<DirFacts> CollectDirFacts(const std::string& root_dir, const Config& cfg);

/// The facts as the text after the configuration: "Directories:\n" then one
/// line per directory; empty when there are none.
std::string DirFactsText(const std::vector<DirFacts>& facts);

}  // namespace orvane::subcmd::writable
