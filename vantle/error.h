// The failures of the road to the service, as values. Callers tell an
// unreachable service from a refusal by the kind alone, never by the text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace orv::vantle {

// The reason of a call whose service took the request and never answered, as a
// stopped (not dead) service does: the kernel still accepts its connections.
inline constexpr const char* kNoAnswer = "no answer in time";

struct Error {
  enum class Kind {
    kUnreachable,       // the socket could not be used; detail: the reason
    kRefusal,           // the service said no; detail: "service: <its error>"
    kNotReady,          // detail: the status, "serviceUnavailable" here
    kPermissionDenied,  // never raised on this platform
    kProfileStuck,      // never raised on this platform
    kFormat,            // text that is not JSON
    kType,              // JSON of the wrong shape
    kTimeout,           // an outer limit passed; detail: "after 3 s"
    kUnimplemented,     // an operation this platform does not offer
    kFile,              // a file could not be written
    kCancelled,         // a request its caller no longer wanted, never sent
  };
  Kind kind;
  std::string detail;

  static Error unreachable(std::string reason) { return {Kind::kUnreachable, std::move(reason)}; }
  static Error refusal(std::string message) { return {Kind::kRefusal, std::move(message)}; }
  static Error type(std::string what) { return {Kind::kType, std::move(what)}; }
  static Error format(std::string what) { return {Kind::kFormat, std::move(what)}; }

  // "ServiceUnreachable(pipe error 2)", "Bad state: service: ...", ...
  std::string text() const;
  // The request went out and its deadline passed first: the service is there
  // but does not answer, unlike a socket that refuses or is missing.
  bool unanswered() const { return kind == Kind::kTimeout || (kind == Kind::kUnreachable && detail == kNoAnswer); }
};

// What an operation without a value gives on success. A type of its own: the
// task library keeps a std::monostate for "no result yet".
struct Done {
  bool operator==(const Done&) const = default;
};

// A value or an Error.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Outcome(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orv::vantle
