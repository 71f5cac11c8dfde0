/*
 * Builds error values as chains of shared nodes and answers questions about them. Each factory
 * fills a fresh node and then hands it over as const, so copies of an Error can share it. The
 * queries start at the error itself and follow Cause() until it returns nullptr.
 */
#include "pkg/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace orvane {

// One level of the chain. An errnum of 0 means that this level carries none, and payload and cause
// may be null.
struct Error::Node {
  std::string text;
  int errnum = 0;
  std::shared_ptr<const ErrorPayload> payload;
  std::shared_ptr<const Error> cause;
};

std::string ErrnoText(int errnum) {
  const char* d = strerrordesc_np(errnum);
  std::string s = d ? d : "errno " + std::to_string(errnum);
  // Lowers only the first letter, as in "No such file" to "no such file". A text that opens with
  // two capitals is left alone, as an acronym would be.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Errno(int errnum) {
  auto n = std::make_shared<Node>();
  n->text = ErrnoText(errnum);
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  auto n = std::make_shared<Node>();
  n->text.reserve(op.size() + path.size() + 32);
  n->text.append(op);
  if (!path.empty()) n->text.append(" ").append(path);
  n->text.append(": ").append(ErrnoText(errnum));
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                         const Error* cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->payload = std::move(payload);
  // The copy shares the cause's node, so the caller's Error need not outlive this one.
  if (cause) n->cause = std::make_shared<const Error>(*cause);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_->text; }
int Error::OwnErrno() const { return node_->errnum; }

// Wrapping levels hold 0 and are skipped, so the outermost nonzero errno is returned.
int Error::Errnum() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

bool Error::HasErrno(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->errnum == errnum) return true;
  }
  return false;
}

// Compares node addresses, not texts: a copy of the target matches, a separately built error with
// equal text does not.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error* Error::Cause() const { return node_->cause.get(); }
const ErrorPayload* Error::payload() const { return node_->payload.get(); }

}  // namespace orvane
