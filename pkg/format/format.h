// Printf-style formatting with the program's message conventions.
//
// Verbs: %s (string unchanged, error as its text), %d (decimal integer),
// %v and %+v (default form: strings unchanged, numbers in decimal, booleans as
// true/false, errors as their text, lists as "[a b]", absent values as
// "<nil>"), %q (double-quoted with backslash escapes), %w (as %v; the error
// wrapper records the operand as the cause), %% (a percent sign).
// A verb without operand prints "%!v(MISSING)", operands left over are
// appended as "%!(EXTRA <v>, ...)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::format {

/// One type-erased operand. Strings are referenced, not copied: an Arg lives
/// only for the duration of one formatting call.
struct Arg {
  enum class Kind { kString, kInt, kUint, kBool, kList, kNil, kError };
  Kind kind = Kind::kNil;
  std::string_view str;  // kString; kError: the error's text
  std::string owned;     // backing store for converted values (str points here)
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  const std::vector<std::string>* list = nullptr;
  const void* object = nullptr;  // kError: the error object itself
};

/// Customisation point: specialise for a type to make it formattable.
template <class T>
struct Formatter;

/// Go-style compact form of a duration: "0s", "1.5µs", "12.5ms", "1m2.5s",
/// "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

/// %q of a byte string: double quotes, \a \b \f \n \r \t \v \\ \", other
/// control and invalid UTF-8 bytes as \xNN, non-printable code points as
/// \uNNNN or \UNNNNNNNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);

/// The formatting engine over type-erased operands. When `wrap_index` is not
/// null it receives the operand index of the first %w verb, or -1.
std::string FormatArgs(std::string_view fmt, std::span<const Arg> args, int* wrap_index = nullptr);

template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (requires { Formatter<D>::Make(v); }) {
    return Formatter<D>::Make(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kString;
    a.owned.assign(1, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kString;
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) {
        a.kind = Arg::Kind::kNil;
        return a;
      }
    }
    a.str = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    a.kind = Arg::Kind::kList;
    a.list = &v;
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = Arg::Kind::kString;
    a.owned = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (HasToString<D>) {
    a.kind = Arg::Kind::kString;
    a.owned = ToString(v);
  } else {
    static_assert(sizeof(D) == 0, "type has no format::Formatter and no ToString");
  }
  return a;
}

namespace detail {
template <class... A>
std::string Format(std::string_view fmt, int* wrap_index, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, {}, wrap_index);
  } else {
    Arg arr[] = {MakeArg(args)...};
    // Owned strings moved into the array: re-point their views.
    for (Arg& a : arr) {
      if (!a.owned.empty() || (a.kind == Arg::Kind::kString && a.str.data() == nullptr)) {
        a.str = a.owned;
      }
    }
    return FormatArgs(fmt, std::span<const Arg>(arr, sizeof...(A)), wrap_index);
  }
}
}  // namespace detail

/// Formats `fmt` with the operands.
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return detail::Format(fmt, nullptr, args...);
}

/// The operands in their default form separated by single spaces (the
/// print-line convention without its final line feed).
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    std::string fmt;
    for (size_t i = 0; i < sizeof...(A); ++i) fmt += i ? " %v" : "%v";
    return detail::Format(fmt, nullptr, args...);
  }
}

}  // namespace orvane::format
