// Error values with a chain of wrapped causes.
//
// An Error is cheap to copy (one shared pointer). Each level adds one phrase
// naming the failed action with Errorf("...: %w", cause); the cause stays
// reachable, so callers can test the chain for an errno (HasErrno), for a
// sentinel value (Is) or for a typed payload such as a coded operation error
// (Find<T>).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/format/format.h"

namespace orvane {

/// Base of typed records an error can carry (coded errors, exit states).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  /// A leaf error with the given text.
  static Error New(std::string text);
  /// The system error `errnum` alone; its text is the system's description in
  /// lower case ("no such file or directory").
  static Error Errno(int errnum);
  /// The leaf of every system call failure, as the C library reports them:
  /// "<op> <path>: <description>" ("<op>: <description>" for a call on no
  /// path), carrying `errnum`. `op` names the call that failed; `errnum` is
  /// the errno saved on the line after the call, before any message is built.
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  /// An error with a typed record and an optional cause.
  static Error WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                           const Error* cause = nullptr);
  /// An error whose text is `text` and whose cause is `cause` (what %w does).
  static Error Wrap(std::string text, const Error& cause);

  /// The full text of this error (causes included, as formatted).
  const std::string& Text() const;
  /// The errno carried at this level of the chain, 0 if none.
  int OwnErrno() const;
  /// The first errno found walking the chain outward-in, 0 if none.
  int Errnum() const;
  /// True when any level of the chain carries `errnum`.
  bool HasErrno(int errnum) const;
  /// True when `target` (compared by identity) is this error or any cause.
  bool Is(const Error& target) const;
  /// The wrapped cause, or nullptr.
  const Error* Cause() const;
  /// The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* p = dynamic_cast<const T*>(e->payload())) return p;
    }
    return nullptr;
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const ErrorPayload* payload() const;
  std::shared_ptr<const Node> node_;
};

/// Lower-case system description of an errno ("no such file or directory").
std::string ErrnoText(int errnum);

template <class... A>
Error Errorf(std::string_view fmt, const A&... args);

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

/// Wraps an error for returning from a function that yields Status/Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// Errorf and Fail in one: `return Failf("failed to x %s: %w", p, err);`
template <class... A>
std::unexpected<Error> Failf(std::string_view fmt, const A&... args) {
  return Fail(Errorf(fmt, args...));
}

namespace format {
template <>
struct Formatter<Error> {
  static Arg Make(const Error& e) {
    Arg a;
    a.kind = Arg::Kind::kError;
    a.str = e.Text();
    a.object = &e;
    return a;
  }
};
}  // namespace format

template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  int wrap = -1;
  std::string text = format::detail::Format(fmt, &wrap, args...);
  if (wrap >= 0) {
    const Error* cause = nullptr;
    [[maybe_unused]] int idx = 0;
    (
        [&](const auto& a) {
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
            if (idx == wrap) cause = &a;
          }
          ++idx;
        }(args),
        ...);
    if (cause != nullptr) return Error::Wrap(std::move(text), *cause);
  }
  return Error::New(std::move(text));
}

}  // namespace orvane
