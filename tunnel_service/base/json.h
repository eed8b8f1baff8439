// JSON the way the service reads and writes it: lenient reading (unknown
// members ignored, absent ones keep their zero value, member names matched
// without regard to case after an exact match fails), ordered writing with
// omit-empty members, byte strings as standard base64 with padding.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace orv::base::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON text; trailing non-blank bytes are an error.
Result<Value> parse(std::string_view text);

// The member `name` of an object: the exact name first, else the first member
// whose name matches without regard to ASCII case (when `ignore_case`).
const Value* member(const Value& obj, std::string_view name, bool ignore_case = true);

// Leaf readers. null leaves `out` unchanged; a wrong type or a number out of
// range is an error naming the JSON type and the target.
Status read(const Value& v, std::string& out);
Status read(const Value& v, bool& out);
Status read(const Value& v, int64_t& out);
Status read(const Value& v, int32_t& out);
Status read(const Value& v, uint64_t& out);
Status read(const Value& v, uint32_t& out);
Status read(const Value& v, double& out);
Status read(const Value& v, Value& out);

// Records provide `Status read(const Value&, T&)` in their own namespace.
template <class T>
Status read(const Value& v, std::vector<T>& out);

// Reads the members of one object into fields, remembering the first error.
class Reader {
 public:
  // A non-object (other than null) is an error; null reads as an empty object.
  explicit Reader(const Value& obj, bool ignore_case = true);

  template <class T>
  Reader& field(std::string_view name, T& out) {
    if (err_) return *this;
    if (const Value* m = find(name)) {
      Status s = read(*m, out);
      if (!s.ok()) err_ = wrap(s.error(), fmt::format("field {}", name));
    }
    return *this;
  }
  // A standard base64 text decoded into raw bytes.
  Reader& bytes(std::string_view name, std::string& out);

  Status status() const { return err_ ? Status(*err_) : Status(); }

 private:
  const Value* find(std::string_view name) const;
  const Value* obj_;
  bool ignore_case_;
  std::optional<Error> err_;
};

template <class T>
Status read(const Value& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Error("json: cannot read " + std::string(v.type_name()) + " into a list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const Value& item : v) {
    T t{};
    if (Status s = read(item, t); !s.ok()) return s;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

// True for "", 0, false, null, empty arrays and objects.
bool isEmpty(const Ordered& v);
// Sets obj[key] = value unless value is empty.
template <class T>
void putOmitempty(Ordered& obj, std::string_view key, T&& value) {
  Ordered v(std::forward<T>(value));
  if (!isEmpty(v)) obj[std::string(key)] = std::move(v);
}

// Compact text in member order, escaping <, >, & and U+2028/U+2029 as \uXXXX
// and replacing invalid UTF-8 with U+FFFD.
std::string dump(const Ordered& v);
std::string dump(const Value& v);

// Standard base64 with padding.
std::string b64encode(std::string_view bytes);
// Strict: no blanks, exact padding; nothing on a malformed text.
std::optional<std::string> b64decode(std::string_view text);

}  // namespace orv::base::json
