/*
 * Builds errors as shared, immutable nodes of text, optional cause and payload; wrapping puts a
 * new node in front and leaves the cause unchanged.
 */
#include "base/error.h"

#include <cstring>

namespace orv::base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), std::nullopt, {}})) {}

Error::Error(std::string text, std::optional<Error> cause, std::any payload)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::move(payload)})) {}

// Walks from this error down its causes, comparing node addresses: copies match, but separately
// made errors with the same text don't.
bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause() ? &*e->cause() : nullptr) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error wrap(const Error& cause, std::string_view prefix) {
  return Error(std::string(prefix) + ": " + cause.text(), cause, {});
}

// The cause's text is not added, though `is` still finds it.
Error wrapText(const Error& cause, std::string text) { return Error(std::move(text), cause, {}); }

std::string errnoText(int code) {
  char buf[256];
  return ::strerror_r(code, buf, sizeof buf);  // GNU form: returns the text
}

Error sysError(std::string_view what, int code) { return errorf("{}: {}", what, errnoText(code)); }

}  // namespace orv::base
