/*
 * Turns a code, an action and details into an error that carries its coded record.
 * NewOperationError gets the fixed sentence from CodeMessage, assembles the record and passes it
 * to MakeError, which derives the text through ErrorText and attaches the payload. The tables
 * behind the lookup are function-local statics, built on first use and constant afterwards.
 */
#include "internal/interfaces/interfaces.h"

namespace orvane::interfaces {

std::string OperationError::ErrorText() const {
  std::string text;
  if (Err == nullptr) return text;
  const auto& message = Err->Message;
  if (!message) return text;
  for (const std::string& sentence : *message) {
    // Compares addresses, not text, so a sentence equal to the first still gets its space: {"a.",
    // "a."} gives "a. a.".
    if (&sentence != &message->front()) text += ' ';
    text += sentence;
  }
  return text;
}

const std::map<std::uint8_t, std::string>& ResultTable() {
  static const std::map<std::uint8_t, std::string> kTable = {
      {kResultSuccess, "success"},
      {kResultFailed, "failed"},
  };
  return kTable;
}

const std::map<std::string, std::string>& GeneralErrorTable() {
  static const std::map<std::string, std::string> kTable = {
      {kErrPermissionDenied, "permission denied, are you root?"},
      {kErrAnotherInstance, "another instance is running, please wait for it to finish."},
      {kErrLockGlobal, "failed to lock global, are you root?"},
      {kErrOperationFailed, "operation failed, please try again."},
      {kErrNotSupported, "operation not supported."},
      {kErrNoSpace, "insufficient available disk space to complete this operation."},
  };
  return kTable;
}

const std::map<std::string, std::string>& DirErrorTable() {
  static const std::map<std::string, std::string> kTable = {
      {kErrDirInvalid, "directory is invalid."},
      {kErrDirFormat, "invalid directory format."},
  };
  return kTable;
}

void InitCodeTables() {
  ResultTable();
  GeneralErrorTable();
  DirErrorTable();
}

std::string CodeMessage(const std::string& code) {
  for (const auto* table : {&GeneralErrorTable(), &DirErrorTable()}) {
    if (auto it = table->find(code); it != table->end()) return it->second;
  }
  return "";
}

orvane::Error MakeError(OperationError op) {
  // Taken before `op` is moved into the payload below; afterwards its Err would be gone.
  std::string text = op.ErrorText();
  return orvane::Error::WithPayload(std::move(text),
                                    std::make_shared<const OperationError>(std::move(op)));
}

orvane::Error NewOperationError(const std::string& code, const std::string& action,
                                const std::vector<std::string>& details) {
  // An unknown code adds an empty sentence, which the join keeps: "a.", "", "b." reads "a.", two
  // spaces, "b.".
  std::vector<std::string> message = {action, CodeMessage(code)};
  message.insert(message.end(), details.begin(), details.end());
  OperationError op;
  op.Err = std::make_shared<const interfaces::Error>(interfaces::Error{code, std::move(message)});
  return MakeError(std::move(op));
}

}  // namespace orvane::interfaces
