// Helpers shared by the tools' commands: the JSON result envelope.
#pragma once

#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/interfaces/interfaces.h"
#include "pkg/errors/errors.h"

namespace orvane::subcmd::cmdutil {

/// Writes `line` and a line feed to standard output, flushed at once (so that
/// the line keeps its place among the log's lines on a shared stream).
void PrintLine(std::string_view line);

/// Logs "Failed to marshal json: %v" at warning.
void ReportMarshalFailure(const Error& err);

/// Writes the result envelope as one compact JSON line to `out` (standard
/// output by default): {"code":N,"message":W,"error":E,"data":D} where N is 1
/// when `err` is given, else 0, W the result table's word for N, E the coded
/// error or null and D `data` or null. Strings are escaped so that the line is
/// safe to embed in HTML ("<", ">", "&" as \u003c, \u003e, \u0026) and
/// invalid UTF-8 becomes \ufffd. When the value cannot be serialised (a
/// non-finite number) it logs "Failed to marshal json: %v" at warning and
/// writes nothing. Never ends the process.
void OutputInJSONFormat(const interfaces::Error* err, const nlohmann::ordered_json* data,
                        std::ostream& out = std::cout);

/// The same for any data convertible to JSON (a type with `to_json`);
/// a failed conversion is a serialisation failure.
template <class T>
requires(!std::is_pointer_v<T> && !std::is_same_v<T, std::nullptr_t>) void OutputInJSONFormat(
    const interfaces::Error* err, const T& data, std::ostream& out = std::cout) {
  nlohmann::ordered_json j;
  try {
    j = data;
  } catch (const std::exception& e) {
    ReportMarshalFailure(Error::New(e.what()));
    return;
  }
  OutputInJSONFormat(err, &j, out);
}

/// The envelope's compact JSON text (without the line feed); fails for values
/// JSON cannot represent.
Result<std::string> MarshalJsonOutput(const interfaces::JsonOutput& output);

/// Compact, HTML-safe JSON text of `value`.
Result<std::string> Marshal(const nlohmann::ordered_json& value);

}  // namespace orvane::subcmd::cmdutil
