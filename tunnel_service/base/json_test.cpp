/*
 * Pins down the JSON layer's behaviour through tables of inputs and expected results: which texts
 * parse, how values convert to C++ types, what the writer emits and which base64 is accepted. Most
 * tests parse a short text, pass the tree to the function under test and compare the exact value
 * or error text. A sample record with its own read function exercises Reader and the list reader
 * together. Error texts are compared word for word in many cases, so a change of wording in the
 * implementation shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::base::json {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On a
// failed parse the test is marked as failed and goes on with a null value.
Value mustParse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  return v.ok() ? *v : Value();
}

// The rejected texts cover empty and cut-off input, trailing data, single quotes, a leading zero,
// a trailing comma and a number too large for a double.
TEST(Parse, AcceptsOneValueAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" [1, 2] \n\t", true},
      {"\"x\"", true},
      {"null", true},
      {"", false},
      {"{", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"{'a':1}", false},
      {R"({"a":01})", false},
      {"[1,]", false},
      {"nul", false},
      {"\"tab\there\"", false},  // raw control byte inside a string
      {"1e400", false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (!v.ok()) {
      // rfind with position 0 can match only at the start, so this checks the prefix.
      EXPECT_EQ(v.error().text().rfind("json: ", 0), 0u) << v.error().text();
    }
  }
}

TEST(Parse, ErrorTextsAreShortAndDoNotEchoTheInput) {
  // The word sits after a member name, after a complete document, in an unterminated string and
  // before a bad escape, so the parser stops in four different states. The raw strings keep \x as
  // two characters for the parser to refuse.
  const char* texts[] = {R"({"a" secret})", R"({"a":1} secret)", R"({"k":"secret)", R"(["secret\x"])"};
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_FALSE(v.ok()) << t;
    const std::string& e = v.error().text();
    // Also shows that the library's bracketed tag is gone while the position stays.
    EXPECT_EQ(e.rfind("json: parse error at line 1, column ", 0), 0u) << e;
    EXPECT_EQ(e.find("secret"), std::string::npos) << e;
  }
}

// Ordinary literals such as "\xe2" put raw bytes into the text, while the raw strings put in a
// backslash escape for the parser to decode; the two take different paths in the repair step.
// Where a hex digit follows \xff, the literal is split, since C++ would otherwise read \xffb as
// one escape.
TEST(Parse, RepairsBadUnicodeInsideStringsOnly) {
  struct Case {
    const char* text;
    const char* want;  // the decoded string, or null for a parse error
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut-off sequence: one per byte
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xc0\xaf\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {R"("\ud800x")", "\xEF\xBF\xBDx"},                             // lone high surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},                               // lone low surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a valid pair stays
      {"\"\xF0\x9F\x98\x80 \xC3\xA9\"", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {"[\"a\"]\xff", nullptr},     // outside strings stays an error
      {"\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // Must come before the comparison below, which needs a real string to compare with.
    if (c.want == nullptr) {
      EXPECT_FALSE(v.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
  }
}

TEST(Parse, NestingIsBounded) {
  // The limit itself is allowed: 10000 open arrays pass, and the next one fails while it is being
  // opened.
  EXPECT_TRUE(parse(std::string(10000, '[') + std::string(10000, ']')).ok());
  auto deep = parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep.ok());
  // The text has no line or column because the depth check sets it directly, not through the
  // parser's error callback.
  EXPECT_EQ(deep.error().text(), "json: exceeded max depth");
}

// The repeated name refers to the entry already in the tree, so the second value overwrites the
// first and no error is raised.
TEST(Parse, DuplicateMemberLastWins) {
  Value v = mustParse(R"({"a":1,"a":2})");
  EXPECT_EQ(v["a"], 2);
}

// nullopt in a column: reading the number into that type is an error.
struct IntCase {
  const char* json;
  std::optional<int64_t> i64;
  std::optional<int32_t> i32;
  std::optional<uint64_t> u64;
  std::optional<uint32_t> u32;
};

// Rows sit on both sides of the limits of the four types. For example, 2147483648 is one too large
// for int32 but fits the other three. The two values just outside the 64-bit ranges parse as
// floats, so no column accepts them, and neither do 1.0 and 1e3, although their values are whole.
TEST(Read, IntegersKeepTypeAndRange) {
  constexpr auto kNo = std::nullopt;
  const IntCase cases[] = {
      {"0", 0, 0, 0u, 0u},
      {"-0", 0, 0, 0u, 0u},
      {"42", 42, 42, 42u, 42u},
      {"-1", -1, -1, kNo, kNo},
      {"2147483647", 2147483647, 2147483647, 2147483647u, 2147483647u},
      {"2147483648", 2147483648, kNo, 2147483648u, 2147483648u},
      {"-2147483648", -2147483648LL, INT32_MIN, kNo, kNo},
      {"-2147483649", -2147483649LL, kNo, kNo, kNo},
      {"4294967295", 4294967295LL, kNo, 4294967295u, 4294967295u},
      {"4294967296", 4294967296LL, kNo, 4294967296u, kNo},
      {"9223372036854775807", INT64_MAX, kNo, 9223372036854775807u, kNo},
      {"9223372036854775808", kNo, kNo, 9223372036854775808u, kNo},
      {"-9223372036854775808", INT64_MIN, kNo, kNo, kNo},
      {"-9223372036854775809", kNo, kNo, kNo, kNo},
      {"18446744073709551615", kNo, kNo, UINT64_MAX, kNo},
      {"18446744073709551616", kNo, kNo, kNo, kNo},
      {"1.5", kNo, kNo, kNo, kNo},
      {"1.0", kNo, kNo, kNo, kNo},
      {"1e3", kNo, kNo, kNo, kNo},
      {"\"1\"", kNo, kNo, kNo, kNo},
      {"true", kNo, kNo, kNo, kNo},
      {"[]", kNo, kNo, kNo, kNo},
      {"{}", kNo, kNo, kNo, kNo},
  };
  auto check = [](const char* json, auto want) {
    // The type held by the optional picks the read overload under test. No row expects 7, so a
    // leftover 7 can only mean that nothing was written.
    typename decltype(want)::value_type out = 7;  // sentinel: a failed read must not touch it
    Status s = read(mustParse(json), out);
    EXPECT_EQ(s.ok(), want.has_value()) << json << " into " << typeid(out).name();
    // Checks success and failure at once: the expected number after a good read, the untouched
    // sentinel after a bad one.
    EXPECT_EQ(out, want.value_or(7)) << json << " into " << typeid(out).name();
  };
  for (const auto& c : cases) {
    check(c.json, c.i64);
    check(c.json, c.i32);
    check(c.json, c.u64);
    check(c.json, c.u32);
  }
}

TEST(Read, ErrorTextsNameTheJsonTypeAndTarget) {
  struct Case {
    const char* json;
    // A function pointer lets each row choose its own target type, which a plain table column
    // could not hold; lambdas without captures convert to it. The string is returned by value, so
    // it outlives the temporary Status it comes from.
    std::string (*run)(const Value&);
    const char* want;
  } cases[] = {
      {"\"x\"",
       [](const Value& v) {
         int64_t o = 0;
         return read(v, o).error().text();
       },
       "json: cannot read string into int64"},
      {"1.5",
       [](const Value& v) {
         int64_t o = 0;
         return read(v, o).error().text();
       },
       "json: cannot read number 1.5 into int64"},
      {"-1",
       [](const Value& v) {
         uint64_t o = 0;
         return read(v, o).error().text();
       },
       "json: cannot read number -1 into uint64"},
      {"300000000000",
       [](const Value& v) {
         int32_t o = 0;
         return read(v, o).error().text();
       },
       "json: cannot read number 300000000000 into int32"},
      {"1",
       [](const Value& v) {
         std::string o;
         return read(v, o).error().text();
       },
       "json: cannot read number into string"},
      {"\"true\"",
       [](const Value& v) {
         bool o = false;
         return read(v, o).error().text();
       },
       "json: cannot read string into bool"},
      {"{}",
       [](const Value& v) {
         double o = 0;
         return read(v, o).error().text();
       },
       "json: cannot read object into float64"},
      {"{}",
       [](const Value& v) {
         std::vector<int64_t> o;
         return read(v, o).error().text();
       },
       "json: cannot read object into a list"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(mustParse(c.json)), c.want) << c.json;
}

// The targets start with values that differ from their zero values, so a reader that reset its
// target on null would be caught.
TEST(Read, NullLeavesEveryTargetUnchanged) {
  // A default-constructed Value is null, the same as parsing the text null.
  const Value null;
  std::string s = "keep";
  bool b = true;
  int64_t i64 = -5;
  int32_t i32 = -6;
  uint64_t u64 = 5;
  uint32_t u32 = 6;
  double d = 2.5;
  Value raw = 3;
  std::vector<int64_t> list{1, 2};
  EXPECT_TRUE(read(null, s).ok() && read(null, b).ok() && read(null, i64).ok() && read(null, i32).ok() &&
              read(null, u64).ok() && read(null, u32).ok() && read(null, d).ok() && read(null, raw).ok() &&
              read(null, list).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(i32, -6);
  EXPECT_EQ(u64, 5u);
  EXPECT_EQ(u32, 6u);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(raw, 3);
  EXPECT_EQ(list, (std::vector<int64_t>{1, 2}));
}

TEST(Read, OtherLeavesAndLists) {
  std::string s;
  bool b = false;
  double d = 0;
  Value raw;
  // The old item shows that a successful read replaces the list and does not append to it.
  std::vector<std::string> list{"old"};
  ASSERT_TRUE(read(mustParse(R"("h\u00e9")"), s).ok());
  EXPECT_EQ(s, "h\xC3\xA9");
  ASSERT_TRUE(read(mustParse("true"), b).ok());
  EXPECT_TRUE(b);
  ASSERT_TRUE(read(mustParse("7"), d).ok());  // integers read into floats
  EXPECT_EQ(d, 7.0);
  ASSERT_TRUE(read(mustParse("-1.25e2"), d).ok());
  EXPECT_EQ(d, -125.0);
  ASSERT_TRUE(read(mustParse(R"({"k":[1,"x",null]})"), raw).ok());
  EXPECT_EQ(raw, mustParse(R"({"k":[1,"x",null]})"));
  ASSERT_TRUE(read(mustParse(R"(["a","b"])"), list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  // A bad item fails the whole list and keeps the old contents.
  Status bad = read(mustParse(R"(["c",1])"), list);
  // The list reader passes on the item's own error as it is, without the index of the item.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "json: cannot read number into string");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

// A record in its own namespace, found by the list reader the way real ones are.
namespace records {
// The defaults matter: a member missing from the JSON keeps the value set here, and the cases
// below expect those zero values.
struct Record {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::string key;
};

// The reader is a temporary that lives until the end of this statement, and status() returns a
// separate object, so nothing refers to it afterwards. The order of the calls decides which error
// counts as the first.
Status read(const Value& v, Record& r) {
  return Reader(v).field("name", r.name).field("count", r.count).field("on", r.on).bytes("key", r.key).status();
}
}  // namespace records
using records::Record;

// Covers folded names, an exact name winning over a folded one whichever comes first in the text,
// unknown members, nulls and near misses such as "na_me". The nested count of 9 must not leak into
// the outer record.
TEST(Reader, MatchesMembersLeniently) {
  struct Case {
    const char* json;
    // The key "AAE=" decodes to the bytes 00 01. The expected string is built with an explicit
    // length, since a plain literal would end at its leading zero byte.
    Record want;
  } cases[] = {
      {R"({"name":"a","count":3,"on":true,"key":"AAE="})", {"a", 3, true, std::string("\0\1", 2)}},
      {R"({"NAME":"b","Count":4,"oN":true})", {"b", 4, true, ""}},
      {R"({"Name":"folded","name":"exact"})", {"exact", 0, false, ""}},
      {R"({"name":"exact","NAME":"folded"})", {"exact", 0, false, ""}},
      {R"({"other":1,"name":"c","nested":{"count":9}})", {"c", 0, false, ""}},
      {R"({"name":null,"count":null,"key":null})", {"", 0, false, ""}},
      {"{}", {"", 0, false, ""}},
      {"null", {"", 0, false, ""}},
      {R"({"na_me":"x","nam":"y","name ":"z"})", {"", 0, false, ""}},
  };
  for (const auto& c : cases) {
    Record r;
    Status s = read(mustParse(c.json), r);
    ASSERT_TRUE(s.ok()) << c.json << ": " << s.error().text();
    EXPECT_EQ(r.name, c.want.name) << c.json;
    EXPECT_EQ(r.count, c.want.count) << c.json;
    EXPECT_EQ(r.on, c.want.on) << c.json;
    EXPECT_EQ(r.key, c.want.key) << c.json;
  }
}

TEST(Reader, ExactCaseOnlyWhenAsked) {
  std::string name = "none";
  // The parsed value is a temporary that the reader points to. It lives until the whole expression
  // ends, so the chain has to stay in one statement.
  ASSERT_TRUE(Reader(mustParse(R"({"NAME":"x"})"), false).field("name", name).status().ok());
  EXPECT_EQ(name, "none");
}

// A wrong top-level type is caught in the constructor and has no field prefix. In the third case
// both members are bad, but only the one read first is reported. "AAE" has three characters and
// fails the length rule of base64.
TEST(Reader, ReportsTheFirstError) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot read array into an object"},
      {"\"x\"", "json: cannot read string into an object"},
      {R"({"name":1,"count":"x"})", "field name: json: cannot read number into string"},
      {R"({"count":1.5})", "field count: json: cannot read number 1.5 into int64"},
      {R"({"key":"AAE"})", "field key: json: cannot read malformed base64 into bytes"},
      {R"({"key":5})", "field key: json: cannot read number into bytes"},
  };
  for (const auto& c : cases) {
    Record r;
    Status s = read(mustParse(c.json), r);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

// The first item has no count, which is fine because every item starts from a fresh record.
TEST(Reader, ListsOfRecords) {
  std::vector<Record> list;
  ASSERT_TRUE(read(mustParse(R"([{"name":"a"},{"name":"b","count":2}])"), list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(list[1].count, 2);
}

TEST(Dump, EscapesLikeThePeers) {
  struct Case {
    Ordered value;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // neighbouring code point kept
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {Ordered::object({{"<k>", "&"}}), R"({"\u003ck\u003e":"\u0026"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.value), c.want);
}

// The pairs 1e20 and 1e21, and 0.000001 and 1e-7, sit on both sides of the switch to exponent
// form. 1e-7 also checks that the padding zero is dropped, while 1.5e-10, 1e100 and 5e-324 keep
// all their exponent digits. 1.0 is written without a fraction, so it reads back as an integer.
TEST(Dump, NumbersAndStructure) {
  struct Case {
    Ordered value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {UINT64_MAX, "18446744073709551615"},
      {INT64_MIN, "-9223372036854775808"},
      {1.0, "1"},
      {-120.5, "-120.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1700000000.123, "1700000000.123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {nullptr, "null"},
      {true, "true"},
      {Ordered::array(), "[]"},
      {Ordered::object(), "{}"},
      {Ordered::array({1, "a", nullptr, Ordered::array({false})}), R"([1,"a",null,[false]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.value), c.want);

  // The names are added out of alphabetical order on purpose, at both levels, so a sorting writer
  // would fail.
  Ordered ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = Ordered::object({{"y", 2}, {"x", 3}});
  ordered["mid"] = "m";
  EXPECT_EQ(dump(ordered), R"({"zeta":1,"alpha":{"y":2,"x":3},"mid":"m"})");

  // Plain values come out with sorted members and the same escaping.
  EXPECT_EQ(dump(mustParse(R"({"b":"<","a":[1.5]})")), R"({"a":[1.5],"b":"\u003c"})");
}

// Compares trees, not texts, because the writer may choose another spelling: the surrogate pair,
// for instance, comes back as plain UTF-8. The number 18446744073709551615 would change if it
// passed through a double or a signed integer.
TEST(Dump, ParsesBackToTheSameValue) {
  const char* texts[] = {
      R"({"a":"\u003c\u2028\ud83d\ude00","b":[0.1,-2,18446744073709551615,1e-7,true,null]})",
      R"(["\u0000\u001f\"\\"])",
  };
  for (const char* t : texts) {
    Value v = mustParse(t);
    EXPECT_EQ(mustParse(dump(v)), v) << t;
  }
}

// 0 and 0u are stored as different number types and take separate branches. For arrays and objects
// only the size counts, so [0] and {"a":0} are kept.
TEST(Omitempty, DropsZeroValues) {
  struct Case {
    Ordered value;
    bool empty;
  } cases[] = {
      {"", true},
      {"x", false},
      {0, true},
      {0u, true},
      {0.0, true},
      {-0.0, true},
      {1, false},
      {-1, false},
      {0.5, false},
      {false, true},
      {true, false},
      {nullptr, true},
      {Ordered::array(), true},
      {Ordered::array({0}), false},
      {Ordered::object(), true},
      {Ordered::object({{"a", 0}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isEmpty(c.value), c.empty) << c.value.dump();

  Ordered obj = Ordered::object();
  putOmitempty(obj, "a", "");
  putOmitempty(obj, "b", 0);
  putOmitempty(obj, "c", std::string("x"));
  // An empty vector turns into an empty array, so it is dropped like the empty string and the zero
  // above.
  putOmitempty(obj, "d", std::vector<int>{});
  putOmitempty(obj, "e", 3);
  EXPECT_EQ(dump(obj), R"({"c":"x","e":3})");
}

// Lengths from 0 to 6 cover no padding, one and two padding characters, with and without a full
// group in front.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64encode(c.plain), c.encoded);
    EXPECT_EQ(b64decode(c.encoded), std::optional<std::string>(c.plain)) << c.encoded;
  }
  // 256 bytes are 85 full groups and one byte over, so this round trip passes every byte value and
  // ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(b64decode(b64encode(all)), std::optional<std::string>(all));
  // The bits of FB FF split into 62, 63 and 60, which gives '+', '/' and '8'. The first two differ
  // in the URL alphabet.
  EXPECT_EQ(b64encode("\xfb\xff"), "+/8=");
  // 64 bytes need 22 groups, 21 full and one padded, hence 88 characters and no line breaks.
  EXPECT_EQ(b64encode(std::string(64, 'x')).size(), 88u);
}

// Texts whose length is not a multiple of four, such as "Zg=", fail before the decoder runs.
// "Zg==Zg==" has a valid length and fails because decoding stops after the first padding. In
// "Zh==" the 'h' stands for 33, binary 100001, and its low four bits belong to no byte and must be
// zero.
TEST(Base64, RejectsMalformedText) {
  const char* bad[] = {
      "Zg",            // padding missing
      "Zg=",           // padding short
      "Zg===",         // padding long
      "Zm8==",         // padding where a character belongs
      "Zm9v=",         // padding after a full group
      "=Zm9",          // padding first
      "Zg==Zg==",      // data after the padding
      "Zm9v YmFy",     // blank
      " Zm9v",         // leading blank
      "Zm9v\n",        // trailing line feed
      "Zm9v\r\nYmFy",  // line break
      "Zm9-",          // URL alphabet
      "Zm9_",          // URL alphabet
      "Zm9*",          // not base64 at all
      "Zh==",          // unused bits set
      "Zm9=",          // unused bits set
      "====",
  };
  for (const char* t : bad) EXPECT_EQ(b64decode(t), std::nullopt) << '"' << t << '"';
  // The explicit length makes the zero byte part of the text; a plain literal would end before it
  // and decode normally.
  EXPECT_EQ(b64decode(std::string_view("Zg==\0", 5)), std::nullopt);
}

}  // namespace
}  // namespace orv::base::json
