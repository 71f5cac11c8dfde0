// The compact, HTML-safe JSON writer behind the result envelope. It needs no
// logger, so that readers and writers of other JSON texts can share it.
#include <cmath>

#include "internal/subcmd/cmdutil/cmdutil.h"
#include "pkg/format/utf8.h"

namespace orvane::subcmd::cmdutil {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Reports an undecodable position as length 0, which no real sequence has, so that AppendString
  // can tell it apart without a second result.
  const format::Rune r = format::DecodeRune(s, i);
  return r.value == format::kInvalidRune ? 0 : r.len;
}

// Writes the quotes as well as the escaped text, so callers add none. The input may hold any
// bytes: each branch of the loop moves i on by at least one, so malformed text cannot stall it.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      // Each byte that starts no valid sequence stands for one U+FFFD.
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 end lines in script code; they are escaped too.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

// Appends v to out depth first, calling itself for array elements and object values. On failure
// out keeps the text written so far, so a caller must discard it.
Status Append(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    // Unsigned values have their own case because those above the signed 64-bit maximum, such as
    // 18446744073709551615, would not survive the signed conversion.
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case T::number_float: {
      const double d = v.get<double>();
      // JSON has no spelling for these values, and dump() would silently write null for them, so
      // they are turned into an error first.
      if (!std::isfinite(d)) {
        return Failf("json: unsupported value: %s",
                     std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
      out += v.dump();
      return {};
    }
    case T::string:
      AppendString(out, v.get_ref<const std::string&>());
      return {};
    case T::binary:
      return Fail(Error::New("json: unsupported type: binary"));
    case T::array: {
      out += '[';
      // The comma goes before each element but the first, so an empty array comes out as [] and no
      // trailing comma can arise.
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = Append(out, e); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      // ordered_json iterates in insertion order, so the keys appear in the order in which they
      // were added.
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        if (auto st = Append(out, e); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return Fail(Error::New("json: unsupported type"));
}

}  // namespace

// The partial text of a failed Append stays in the local string and is dropped; the caller gets
// either a whole document or an error.
Result<std::string> Marshal(const nlohmann::ordered_json& value) {
  std::string out;
  if (auto st = Append(out, value); !st) return Fail(st.error());
  return out;
}

// Builds the envelope by hand in a fixed key order. With code 0, an empty message and no error or
// data it gives {"code":0,"message":"","error":null,"data":null}. Only the data part can fail.
Result<std::string> MarshalJsonOutput(const interfaces::JsonOutput& output) {
  std::string out = "{\"code\":" + std::to_string(output.Code) + ",\"message\":";
  AppendString(out, output.Message);
  out += ",\"error\":";
  if (output.Error == nullptr) {
    out += "null";
  } else {
    out += "{\"code\":";
    AppendString(out, output.Error->Code);
    out += ",\"message\":";
    const auto& message = output.Error->Message;
    // An unset message list is written as null and an empty one as [], so a reader can tell them
    // apart.
    if (!message) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < message->size(); ++i) {
        if (i > 0) out += ',';
        AppendString(out, (*message)[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += ",\"data\":";
  if (output.Data == nullptr) {
    out += "null";
  } else if (auto st = Append(out, *output.Data); !st) {
    return Fail(st.error());
  }
  out += '}';
  return out;
}

}  // namespace orvane::subcmd::cmdutil
