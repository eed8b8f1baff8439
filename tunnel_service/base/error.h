// Error values with a cause chain. Errors never travel as exceptions between
// modules: a failing call returns an Error (or a Result holding one).
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::base {

class Error {
 public:
  explicit Error(std::string text);

  // A fixed error value that callers compare against with is(). Define it once
  // (a function-local static or a namespace-scope const) and reuse that object.
  static Error sentinel(std::string text) { return Error(std::move(text)); }

  // Attaches a typed value that as<T>() finds anywhere in a chain.
  template <class T>
  static Error typed(std::string text, T payload, std::optional<Error> cause = std::nullopt) {
    return Error(std::move(text), std::move(cause), std::any(std::move(payload)));
  }

  const std::string& text() const;
  const std::optional<Error>& cause() const;

  // True when this error or any cause is the very value `target` (not merely
  // an equal text).
  bool is(const Error& target) const;

  // The first typed payload of type T in the chain, or nullptr.
  template <class T>
  const T* as() const;

 private:
  // Defined below the class: it holds an optional<Error>, which needs Error
  // complete.
  struct Node;
  Error(std::string text, std::optional<Error> cause, std::any payload);
  friend Error wrap(const Error&, std::string_view);
  friend Error wrapText(const Error&, std::string);

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::any payload;
};

inline const std::string& Error::text() const { return node_->text; }
inline const std::optional<Error>& Error::cause() const { return node_->cause; }

template <class T>
const T* Error::as() const {
  for (const Error* e = this; e != nullptr; e = e->cause() ? &*e->cause() : nullptr) {
    if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
  }
  return nullptr;
}

// "prefix: cause", keeping the cause reachable.
// The system's text for an errno value ("Connection refused"); safe from any thread.
std::string errnoText(int code);

Error wrap(const Error& cause, std::string_view prefix);
// A fully rendered text that embeds the cause's text somewhere; keeps the cause.
Error wrapText(const Error& cause, std::string text);

// An error with a formatted text and no cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "<what>: <errno text>", the form of every failed system call's error.
Error sysError(std::string_view what, int code);

}  // namespace orv::base

template <>
struct fmt::formatter<orv::base::Error> : fmt::formatter<std::string_view> {
  auto format(const orv::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
