/*
 * Turns JSON text into a value tree, copies typed values out of that tree and writes trees back as
 * compact text. Parsing runs in two steps: bad Unicode inside string literals is repaired first,
 * then the library's SAX parser drives Builder, which passes events on to the library's tree
 * builder while it counts nesting and keeps the error text. Reads check type and range before they
 * assign, so null or a failure leaves the target as it was. Repair and writing share one UTF-8
 * check, so both replace an invalid sequence byte by byte. Both tree types go through the same
 * recursive writer.
 */
#include "base/json.h"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace orv::base::json {

namespace {

// --- UTF-8 ---

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid
// (overlong forms, surrogates, code points above U+10FFFF, cut-off sequences).
size_t utf8Len(std::string_view s, size_t i) {
  // The cast matters where char is signed: without it a byte such as 0xC3 would turn into a huge
  // unsigned value. The caller must pass i < s.size(), because the first byte is read unchecked.
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could start nothing but overlong forms of ASCII, so they fall through to the
  // final else, as stray continuation bytes do.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 with a second byte below A0 would encode a code point under U+0800, an overlong form. ED
    // A0 80 would be U+D800, the first surrogate, so ED stops at 9F.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF; the narrowed ranges cut off what lies
    // outside.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a cut-off
  // sequence.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
long uEscape(std::string_view s, size_t i) {
  // The length test also covers a start at the very end of the text, which happens when the caller
  // looks for a second escape after the first.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Inside string literals, replaces invalid UTF-8 bytes and unpaired surrogate
// escapes with U+FFFD, which the peers' decoders accept but the parser would
// refuse. Returns nothing when the text needs no change. Outside strings
// nothing is touched, so a malformed text stays malformed.
std::optional<std::string> repairStrings(std::string_view s) {
  std::string out;
  bool changed = false;
  size_t copied = 0;  // s[0, copied) is already in `out`
  // Calls must come with rising, non-overlapping positions, since the untouched text between two
  // replacements is copied here. For the bytes "a, FF, b" the first call appends "a and the
  // three-byte U+FFFD, and the final append adds b".
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (!changed) {
      out.reserve(s.size() + 16);
      changed = true;
    }
    out.append(s.substr(copied, from - copied));
    out.append(with);
    copied = from + len;
  };
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      long u = uEscape(s, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high half is valid only with a low half directly after it; the pair then spans 12
        // characters and is skipped whole.
        long low = uEscape(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += (i + 1 < s.size()) ? 2 : 1;  // other escapes are the parser's to judge
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        // Consumes one byte, so a cut-off E2 82 yields two replacement characters.
        replace(i, 1, "\xEF\xBF\xBD");
        n = 1;
      }
      i += n;
    } else {
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// --- parsing ---

constexpr size_t kMaxDepth = 10000;

// Builds the tree like the library's own parser, but keeps the error text
// instead of throwing and bounds the nesting depth.
class Builder {
 public:
  // dom_ writes into root by reference, so root must outlive the builder. The false turns off
  // exceptions in the library's tree builder.
  explicit Builder(Value& root) : dom_(root, false) {}

  // The library's SAX interface calls these by name.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return dom_.number_float(v, s); }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  // The depth check runs first; when it fails, the tree is not touched and the false result stops
  // the parser.
  bool start_object(size_t n) { return deeper() && dom_.start_object(n); }
  bool key(Value::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template because the library passes different exception types, for instance for a syntax
  // error and for a number too large for a double.
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The view points into the exception's own text, so it is copied before this callback returns.
    error_ = std::string(what);
    // Drop the echo of the input: short, and no document bytes in logs.
    if (size_t at = error_.find("; last read: '"); at != std::string::npos) {
      // 14 is the length of the marker found above, so the search starts just after the opening
      // quote of the echo.
      size_t rest = error_.find("'; expected ", at + 14);
      // Erases through the closing quote, so "; last read: 'x'; expected y" becomes "; expected
      // y". Without an expected part, the rest of the message goes.
      error_.erase(at, rest == std::string::npos ? std::string::npos : rest + 1 - at);
    }
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    // Level 10000 still passes and level 10001 fails. The two end callbacks undo this increment,
    // so siblings do not add up.
    if (++depth_ > kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  size_t depth_ = 0;
  // Empty means no error so far; parse relies on that.
  std::string error_;
};

// --- reading ---

Error typeError(const Value& v, std::string_view target) {
  return Error(fmt::format("json: cannot read {} into {}", v.type_name(), target));
}

// Declared early because rangeError needs it, while its body needs appendFloat further down.
std::string numberText(const Value& v);

Error rangeError(const Value& v, std::string_view target) {
  return Error(fmt::format("json: cannot read number {} into {}", numberText(v), target));
}

// Assigns `out` only after the range check. Integers beyond 64 bits, such as 18446744073709551616,
// arrive from the parser as floats and are refused with the fractions.
template <class Int>
Status readInteger(const Value& v, Int& out, std::string_view target) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, target);
  // A number written with a fraction or an exponent is not an integer here,
  // even when its value is integral.
  if (v.is_number_float()) return rangeError(v, target);
  // The parser stores non-negative integers as unsigned, but a value built from a plain int is
  // signed, so the path below must handle both signs.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return rangeError(v, target);
    out = static_cast<Int>(u);
    return {};
  }
  auto i = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<Int>) {
    // The sign is tested before the cast, which would turn -1 into the largest uint64.
    if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<Int>::max()) return rangeError(v, target);
  } else {
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return rangeError(v, target);
  }
  out = static_cast<Int>(i);
  return {};
}

// --- writing ---

// Shortest text that reads back as the same double: plain decimals for
// magnitudes in [1e-6, 1e21), exponent form otherwise with at least one
// exponent digit ("1e-7", "1e+21").
void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buf[400];
  double a = std::fabs(d);
  // Zero is excluded, or it would be written in exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view t(buf, static_cast<size_t>(end - buf));
  size_t n = t.size();
  // to_chars writes at least two exponent digits, so "1e-07" is cut to "1e-" and its last digit is
  // added back: "1e-7". "1e-10" does not match. Positive exponents start at 21 here and have no
  // leading zero.
  if (exp && n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
    out.append(t.substr(0, n - 2));
    out += t[n - 1];
    return;
  }
  out.append(t);
}

// Unsigned is tested first because is_number_integer is also true for unsigned values, and the
// largest uint64 would then print as -1.
std::string numberText(const Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  std::string out;
  appendFloat(out, v.get<double>());
  return out;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          // Control bytes and the HTML-special <, >, & as \u00XX, so the
          // text is safe to embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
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
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";  // one per invalid byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The 0xFE mask above lets A8 and A9 through together; E2 80 AA fails it and is copied
      // unchanged.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Recurses once per nesting level. Members come in the tree's own order: sorted by key for Value,
// insertion order for Ordered.
template <class J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::detail::value_t::string:
      appendString(out, v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float:
      appendFloat(out, v.template get<double>());
      break;
    case nlohmann::detail::value_t::binary: {
      const auto& b = v.get_binary();
      out += '"';
      // Needs no escaping, since the base64 alphabet holds no quote, backslash or HTML-special
      // character.
      out += b64encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out += '"';
      break;
    }
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

// `repaired` must stay alive during the parse because `input` may view it. Columns in error texts
// count bytes of the repaired text, so one replaced FF byte earlier on the line shifts them by
// two.
Result<Value> parse(std::string_view text) {
  std::optional<std::string> repaired = repairStrings(text);
  std::string_view input = repaired ? std::string_view(*repaired) : text;
  Value root;
  Builder builder(root);
  // strict: trailing non-blank bytes are an error.
  bool ok = Value::sax_parse(input.begin(), input.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || !builder.error().empty()) {
    return Error("json: " + (builder.error().empty() ? std::string("invalid text") : builder.error()));
  }
  return root;
}

// The result points into `obj` and is valid only as long as that tree is alive and unchanged. In
// the fallback loop keys come sorted, so a search for "name" meets "NAME" before "Name", whatever
// their order in the text.
const Value* member(const Value& obj, std::string_view name, bool ignore_case) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  if (!ignore_case) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldAscii(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Status read(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "string");
  out = v.get<std::string>();
  return {};
}

Status read(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Status read(const Value& v, int64_t& out) { return readInteger(v, out, "int64"); }
Status read(const Value& v, int32_t& out) { return readInteger(v, out, "int32"); }
Status read(const Value& v, uint64_t& out) { return readInteger(v, out, "uint64"); }
Status read(const Value& v, uint32_t& out) { return readInteger(v, out, "uint32"); }

// Accepts integers too; beyond 2^53 they may be rounded to the nearest double.
Status read(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, "float64");
  out = v.get<double>();
  return {};
}

Status read(const Value& v, Value& out) {
  if (v.is_null()) return {};
  out = v;
  return {};
}

// Keeps a pointer to `obj`, which must outlive the reader. Once err_ is set, later field and bytes
// calls do nothing, so the first error is the one reported.
Reader::Reader(const Value& obj, bool ignore_case) : obj_(&obj), ignore_case_(ignore_case) {
  if (!obj.is_null() && !obj.is_object()) err_ = typeError(obj, "an object");
}

// A null object has no members for member() to find, so every field counts as absent.
const Value* Reader::find(std::string_view name) const { return member(*obj_, name, ignore_case_); }

Reader& Reader::bytes(std::string_view name, std::string& out) {
  if (err_) return *this;
  const Value* m = find(name);
  if (m == nullptr || m->is_null()) return *this;
  if (!m->is_string()) {
    err_ = wrap(typeError(*m, "bytes"), fmt::format("field {}", name));
    return *this;
  }
  std::optional<std::string> decoded = b64decode(m->get_ref<const std::string&>());
  if (!decoded) {
    err_ = wrap(Error("json: cannot read malformed base64 into bytes"), fmt::format("field {}", name));
    return *this;
  }
  // Reached only after a full decode, so a failure leaves `out` alone, while an empty string
  // clears it.
  out = std::move(*decoded);
  return *this;
}

bool isEmpty(const Ordered& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return true;
    case nlohmann::detail::value_t::string:
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::binary:
      // The library's empty() looks inside arrays and objects but is false for any string or
      // binary value, hence the extra tests.
      return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
             (v.is_binary() && v.get_binary().empty());
    case nlohmann::detail::value_t::boolean:
      return !v.get<bool>();
    case nlohmann::detail::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case nlohmann::detail::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case nlohmann::detail::value_t::number_float:
      // True for -0.0 as well; NaN is not equal to 0 and so counts as present.
      return v.get<double>() == 0;
  }
  return false;
}

std::string dump(const Ordered& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string dump(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string b64encode(std::string_view bytes) {
  // This length includes the terminating NUL: one input byte gives 5, and the resize below leaves
  // 4 characters.
  const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

// Unused bits of the last character must be zero, as libsodium demands.
std::optional<std::string> b64decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  // Three bytes per group of four is an upper bound; "Zg==" reserves 3 and `len` comes back as 1.
  std::string out(text.size() / 4 * 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // The null argument means no characters are skipped. Because `end` is requested, the decoder can
  // succeed before the end of the text, as with "Zg==Zg==", so the stop position is compared as
  // well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace orv::base::json
