#include "internal/subcmd/cmdutil/cmdutil.h"

#include "pkg/log/logger.h"

namespace orvane::subcmd::cmdutil {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::GetLogger("orvane-ctl/subcmd/cmdutil");
  return l;
}

}  // namespace

void PrintLine(std::string_view line) {
  std::cout << line << '\n';
  std::cout.flush();
}

void ReportMarshalFailure(const Error& err) {
  logger().Warningf("Failed to marshal json: %v", err);
}

void OutputInJSONFormat(const interfaces::Error* err, const nlohmann::ordered_json* data,
                        std::ostream& out) {
  interfaces::JsonOutput output;
  // Only `err` decides the code; data passed along with an error is still put in the envelope.
  output.Code = err != nullptr ? interfaces::kResultFailed : interfaces::kResultSuccess;
  output.Message = interfaces::ResultTable().at(output.Code);
  // Non-owning views: the envelope lives only for this call.
  if (err != nullptr)
    output.Error = std::shared_ptr<const interfaces::Error>(std::shared_ptr<void>(), err);
  if (data != nullptr)
    output.Data = std::shared_ptr<const nlohmann::ordered_json>(std::shared_ptr<void>(), data);
  // The text is complete before anything is written, so a failure leaves no partial line in `out`.
  auto text = MarshalJsonOutput(output);
  if (!text) {
    ReportMarshalFailure(text.error());
    return;
  }
  out << *text << '\n';
  out.flush();
}

}  // namespace orvane::subcmd::cmdutil
