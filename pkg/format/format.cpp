/*
 * Turns a format string and a row of type-erased operands into text in one left-to-right pass.
 * FormatArgs hands operands to verbs strictly in order, and a mismatch between the two is not an
 * error for the caller: it shows up in the output as a "%!" marker. AppendDefault is the common
 * path for plain output and also prints the operands inside the markers. Quote relies on
 * DecodeRune to tell printable text from bytes that need an escape. FormatDuration stands apart
 * from the engine; MakeArg calls it to turn a duration into a string operand.
 */
#include "pkg/format/format.h"

#include <cstdio>

#include "pkg/format/utf8.h"

namespace orvane::format {
namespace {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space: control characters, separators other than U+0020, format
// characters, private-use and unassigned-at-end code points are not.
bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  // U+2010 to U+2027 lie between two of these ranges and stay printable, so dashes and curly
  // quotes are kept as they are.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  // No upper bound is needed here, since DecodeRune yields nothing above U+10FFFF.
  if (r >= 0xF0000) return false;  // supplementary private use
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  // The longest result is "\U" with eight digits, 10 characters and the NUL, which fits. `digits`
  // is a minimum width, padded with zeros.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

void AppendDefault(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kString:
    case Arg::Kind::kError:
      // Reads `str`, not `owned`: a converted value prints correctly only after detail::Format has
      // pointed `str` at its backing store.
      out += a.str;
      break;
    case Arg::Kind::kInt:
      out += std::to_string(a.i);
      break;
    case Arg::Kind::kUint:
      out += std::to_string(a.u);
      break;
    case Arg::Kind::kBool:
      out += a.b ? "true" : "false";
      break;
    case Arg::Kind::kNil:
      out += "<nil>";
      break;
    case Arg::Kind::kList:
      out += '[';
      // The list belongs to the caller of MakeArg and is read through a pointer, so it must
      // outlive the call.
      for (size_t i = 0; i < a.list->size(); ++i) {
        if (i) out += ' ';
        out += (*a.list)[i];
      }
      out += ']';
      break;
  }
}

// Marks an operand whose kind does not suit the verb, keeping its value readable: %d with the
// string "x" gives "%!d(x)".
void AppendBad(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  AppendDefault(out, a);
  out += ')';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = DecodeRune(s, i);
    // Only the byte at `i` is escaped, and decoding resumes at the next one, so a truncated
    // "\xE2\x80" comes out as \xe2\x80 and no byte is lost.
    if (r == kInvalidRune) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          AppendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned to cover the most negative value.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Appends v / 10^prec with trailing zeros of the fraction dropped.
    std::string whole = std::to_string(v);
    // Pads with zeros until one digit is left for the integer part: v = 5 with prec = 9 becomes
    // "0000000005", which splits into "0" and "000000005".
    if (static_cast<int>(whole.size()) <= prec) whole.insert(0, prec - whole.size() + 1, '0');
    std::string ip = whole.substr(0, whole.size() - prec);
    std::string fp = whole.substr(whole.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    digits = fp.empty() ? ip : ip + "." + fp;
  };
  // Below one second the largest unit with a non-zero integer part is chosen: 999 stays "999ns",
  // 1500 becomes "1.5µs".
  if (u < 1000000000ULL) {
    std::string digits;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, digits);
      out = digits + "\u00b5s";
    } else {
      frac(u, 6, digits);
      out = digits + "ms";
    }
  } else {
    // 62500000000 ns leaves 2500000000 ns here and one whole minute, which gives "1m2.5s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t total_min = u / 60000000000ULL;
    std::string digits;
    frac(secs_ns, 9, digits);
    if (total_min > 0) {
      uint64_t h = total_min / 60;
      uint64_t m = total_min % 60;
      if (h > 0) out = std::to_string(h) + "h";
      // Minutes are written even when zero once there are hours, so 3600 s reads "1h0m0s".
      out += std::to_string(m) + "m";
    }
    out += digits + "s";
  }
  return neg ? "-" + out : out;
}

std::string FormatArgs(std::string_view fmt, std::span<const Arg> args, int* wrap_index) {
  std::string out;
  out.reserve(fmt.size() + 32);
  if (wrap_index) *wrap_index = -1;
  // Index of the operand the next verb takes. "%%" and a verb with no operand left do not advance
  // it.
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      // A lone "%" at the end takes no operand, so one still waiting is reported as EXTRA below.
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "+" is accepted only before "v". In "%+d" the "+" itself is the unknown verb, so the operand
    // 5 gives "%!+(5)" followed by a literal "d".
    if (verb == '+' && i + 1 < fmt.size() && fmt[i + 1] == 'v') verb = fmt[++i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next];
    switch (verb) {
      case 'v':
        AppendDefault(out, a);
        break;
      case 'w':
        // Only the first %w sets the index; later ones just print.
        if (wrap_index && *wrap_index < 0) *wrap_index = static_cast<int>(next);
        AppendDefault(out, a);
        break;
      // %s also takes an absent value and prints "<nil>", whereas %d and %q put it in a marker.
      case 's':
        if (a.kind == Arg::Kind::kString || a.kind == Arg::Kind::kError ||
            a.kind == Arg::Kind::kList || a.kind == Arg::Kind::kNil) {
          AppendDefault(out, a);
        } else {
          AppendBad(out, verb, a);
        }
        break;
      case 'd':
        if (a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kUint) {
          AppendDefault(out, a);
        } else {
          AppendBad(out, verb, a);
        }
        break;
      case 'q':
        if (a.kind == Arg::Kind::kString || a.kind == Arg::Kind::kError) {
          out += Quote(a.str);
        } else if (a.kind == Arg::Kind::kList) {
          out += '[';
          for (size_t k = 0; k < a.list->size(); ++k) {
            if (k) out += ' ';
            out += Quote((*a.list)[k]);
          }
          out += ']';
        } else {
          AppendBad(out, verb, a);
        }
        break;
      default:
        AppendBad(out, verb, a);
    }
    // Unsuitable and unknown verbs use up their operand too, which keeps the later verbs aligned
    // with theirs.
    ++next;
  }
  // "%d" with 1, 2 and 3 gives "1%!(EXTRA 2, 3)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendDefault(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace orvane::format
