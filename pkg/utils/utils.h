// System checks and small parsers shared by both tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::log {
class Logger;
}

namespace orvane::utils {

/// The package logger "orvane-ctl/utils". Nothing here writes to it.
log::Logger& PackageLogger();

/// The block-device identification program.
inline constexpr std::string_view kBlkidPath = "/usr/sbin/blkid";

/// True when the effective user ID is 0 (the real user ID is not looked at).
bool IsRoot();

/// True when `child` lies strictly below `parent`. Purely textual: both are
/// cleaned lexically and compared as prefixes ending in "/"; nothing on disk
/// is consulted and a path is never its own child.
bool IsChild(std::string_view parent, std::string_view child);

/// The device named by a "UUID=", "LABEL=" or "TYPE=" specification, as
/// /usr/sbin/blkid finds it (the last non-blank line of its output). Fails
/// with "failed to get block devices" for any other form (nothing is run),
/// with "failed to get block devices: %w" when the program fails (an
/// ExitError, or the error that kept it from starting), and with "no block
/// devices found" when it names no device.
Result<std::string> GetDeviceFromBlkid(std::string_view spec);

/// Asks "Do you want to continue? [Y/n] " on standard output and reads one
/// line from standard input: an empty answer or "y"/"Y" (white space around
/// it ignored) is yes; anything else prints "Abort" and is no; end of input
/// before a line feed prints "Error reading input: ..." and is no.
bool AskForConfirmation();
/// The same dialogue on the given descriptors. Only the answer line is
/// consumed from `in_fd`.
bool AskForConfirmation(int in_fd, int out_fd);

/// What the confirmation dialogue got: a yes, a no, or no answer at all (end
/// of input before a line feed, or a failed read: nobody could answer).
enum class Answer { kYes, kNo, kNone };
/// The dialogue of AskForConfirmation, same texts, telling a refusal from a
/// question nobody answered.
Answer AskForAnswer();
Answer AskForAnswer(int in_fd, int out_fd);

/// True when `path` (symbolic links followed) is a block device; false for
/// any other kind of file. A failed stat gives the error. The same check as
/// file::IsBlockDevice, for the callers of this package.
Result<bool> IsBlockDevice(std::string_view path);

/// The parts of a deploy ID: commit ID and index ("0" when absent).
struct DeployIDParts {
  std::string CommitID;
  std::string Index;
};

/// Splits "<commit>[.<index>]". Fails with "invalid commitID format: %q",
/// "invalid commitID in deploy ID: %q" or "invalid index in deploy ID: %q",
/// each quoting the whole input. The index is returned as written.
Result<DeployIDParts> SplitDeployID(std::string_view deploy_id);

/// True for exactly 64 hexadecimal digits of either case.
bool IsValidCommitID(std::string_view s);

/// True when every character is a hexadecimal digit (true for "").
bool IsHexString(std::string_view s);

/// The list without repeats, each string's first occurrence kept in order.
std::vector<std::string> UniqueSliceString(const std::vector<std::string>& list);

}  // namespace orvane::utils
