// Coded operation errors, the result envelope, the code tables and the
// interface of the writable tool's operations.
//
// A coded failure travels as an ordinary orvane::Error carrying an
// OperationError payload, so callers wrap it like any other error and the
// program entry finds it anywhere in the chain with
// `err.Find<interfaces::OperationError>()`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::interfaces {

/// The coded error record: a six-digit code and message sentences in reading
/// order. An absent Message is written as JSON null, an empty one as [].
struct Error {
  std::string Code;
  std::optional<std::vector<std::string>> Message;
};

/// The coded error as an error payload. Its text is the Message sentences of
/// Err joined with single spaces.
struct OperationError : ErrorPayload {
  /// Always present.
  std::shared_ptr<const interfaces::Error> Err;
  /// Payload for the envelope's "data"; null when absent.
  std::shared_ptr<const nlohmann::ordered_json> Data;

  /// The message sentences joined with single spaces.
  std::string ErrorText() const;
};

/// The result envelope, fields in the order of the JSON keys "code",
/// "message", "error", "data".
struct JsonOutput {
  std::uint8_t Code = 0;
  std::string Message;
  std::shared_ptr<const interfaces::Error> Error;
  std::shared_ptr<const nlohmann::ordered_json> Data;
};

/// Result codes.
inline constexpr std::uint8_t kResultSuccess = 0;
inline constexpr std::uint8_t kResultFailed = 1;

/// Codes of the general error table.
inline constexpr const char* kErrPermissionDenied = "000000";
inline constexpr const char* kErrAnotherInstance = "000001";
inline constexpr const char* kErrLockGlobal = "000002";
inline constexpr const char* kErrOperationFailed = "000003";
inline constexpr const char* kErrNotSupported = "000004";
inline constexpr const char* kErrNoSpace = "000005";
/// Codes of the directory error table.
inline constexpr const char* kErrDirInvalid = "030001";
inline constexpr const char* kErrDirFormat = "030002";

/// Fills the result table and the two error tables. Called once at start-up,
/// before the entry runs; the accessors below also fill them on first use, so
/// code under test needs no start-up.
void InitCodeTables();
/// Result code to word: 0 "success", 1 "failed".
const std::map<std::uint8_t, std::string>& ResultTable();
/// The general error vocabulary, "000000" to "000005".
const std::map<std::string, std::string>& GeneralErrorTable();
/// The directory errors "030001" and "030002".
const std::map<std::string, std::string>& DirErrorTable();
/// The fixed message of `code` from either error table; empty when unknown.
std::string CodeMessage(const std::string& code);

/// Builds a coded error: Code is `code`; Message is `action`, the code's
/// table message, then `details`, in that order; Data is absent. The result
/// is an ordinary error whose text is those sentences joined by spaces.
orvane::Error NewOperationError(const std::string& code, const std::string& action,
                                const std::vector<std::string>& details = {});
/// An error carrying `op` (its text is op.ErrorText()).
orvane::Error MakeError(OperationError op);

/// The writable tool's operations; `Manager` forwards to one implementation.
class AbstractWritableManager {
 public:
  virtual ~AbstractWritableManager() = default;
  virtual orvane::Status Disable() = 0;
  virtual orvane::Status Enable(bool clear_after_reboot, const std::vector<std::string>& dirs,
                                bool all_dirs, bool clean_data) = 0;
  virtual bool Enabled() = 0;
  virtual orvane::Status SetWhitelist(const std::vector<std::string>& paths) = 0;
  virtual orvane::Status Status(bool json) = 0;
  virtual orvane::Status Trigger() = 0;
};

}  // namespace orvane::interfaces
