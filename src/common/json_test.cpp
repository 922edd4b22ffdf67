/*
 * Checks the JSON writer, parser and record readers against fixed texts and values, from single
 * strings and numbers up to whole records and streamed arrays. Sub and Rec bring their own
 * readValue and Tab is read through field tables, so the record tests pass through readKey, the
 * container readers and readFields just as a caller's type would. Many expectations are spelled
 * out byte for byte; others compare two routes to one result, such as a tree against its held text
 * or a kept tree against a moved one. Inputs for the writer and record tests often come from
 * json::parse, which keeps them independent of parseJson. The tests share no mutable state, and a
 * writer's result() comes last because it consumes the writer.
 */
#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_fields.h"

// Record types live in their own namespace, as in the modules, so that
// readKey finds their readValue by argument-dependent lookup.
namespace corvane::jsontest {

// The nested record: Rec holds it in an optional and the error path test holds it in lists, so its
// reader is reached through those container overloads.
struct Sub {
  std::string host;
  std::int64_t port = 0;
};

// A null leaves the record as it was. Inside an optional that branch is not reached, since the
// optional's own reader takes the null first and resets itself. A failure in host returns before
// port is read.
common::Status readValue(const common::json& v, Sub& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return common::fail(common::unmarshalError(v, "Sub"));
  if (auto s = common::readKey(v, "host", out.host); !s) return s;
  return common::readKey(v, "port", out.port);
}

// The defaults differ from what an empty or reset field would hold. That is how the tests tell a
// field left alone (name still "keep", id still 5) from one that was emptied by null.
struct Rec {
  std::string name = "keep";
  bool on = true;
  std::int64_t id = 5;
  int port = 80;
  double ratio = 0.5;
  std::vector<std::string> tags{"t"};
  std::map<std::string, std::int64_t> counts{{"c", 1}};
  std::optional<Sub> sub = Sub{"h", 1};
  common::SharedJson outbound = std::make_shared<const common::json>(common::json{{"type", "direct"}});
  common::json any = 1;
};

// Reads by hand with readKey and stops at the first error, so fields named earlier may already
// have changed while later ones have not. This differs from readFields, which goes on to the
// remaining fields. Null is refused here as well, because it is not an object.
common::Status readValue(const common::json& v, Rec& out) {
  if (!v.is_object()) return common::fail("json: not an object");
  if (auto s = common::readKey(v, "name", out.name); !s) return s;
  if (auto s = common::readKey(v, "on", out.on); !s) return s;
  if (auto s = common::readKey(v, "id", out.id); !s) return s;
  if (auto s = common::readKey(v, "port", out.port); !s) return s;
  if (auto s = common::readKey(v, "ratio", out.ratio); !s) return s;
  if (auto s = common::readKey(v, "tags", out.tags); !s) return s;
  if (auto s = common::readKey(v, "counts", out.counts); !s) return s;
  if (auto s = common::readKey(v, "sub", out.sub); !s) return s;
  if (auto s = common::readKey(v, "outbound", out.outbound); !s) return s;
  return common::readKey(v, "any", out.any);
}

// A record read through a field table; two of its keys differ only in case.
struct Tab {
  // name and Name are separate members so that a test can see which JSON key landed in which
  // field.
  std::string name;
  std::string Name;
  std::int64_t id = 0;
  common::SharedJson outbound;
  std::vector<std::string> tags;
  common::json any;

  // Two reads of the same text build two separate outbound trees, and comparing the shared
  // pointers themselves would compare addresses. So the trees are compared by value, and two unset
  // pointers count as equal.
  friend bool operator==(const Tab& a, const Tab& b) {
    const auto same = [](const common::SharedJson& x, const common::SharedJson& y) {
      return (!x && !y) || (x && y && *x == *y);
    };
    return std::tie(a.name, a.Name, a.id, a.tags, a.any) == std::tie(b.name, b.Name, b.id, b.tags, b.any) &&
           same(a.outbound, b.outbound);
  }
};
// The keys of this table all differ even without regard to case, so a value found by its exact key
// may be moved out of a discarded tree. The Name member has no entry: a JSON key "Name" can only
// reach name, and only when no exact "name" is present.
inline constexpr auto kTabFields = std::tuple{common::field("name", &Tab::name), common::field("id", &Tab::id),
                                              common::field("outbound", &Tab::outbound),
                                              common::field("tags", &Tab::tags), common::field("any", &Tab::any)};
// "name" and "NAME" fold alike, so one JSON member can feed two fields. With {"Name":"upper"} both
// fields become "upper". The reader therefore has to copy with this table; a value moved out for
// the first field would be gone for the second.
inline constexpr auto kTabFoldFields = std::tuple{common::field("name", &Tab::name), common::field("NAME", &Tab::Name),
                                                  common::field("outbound", &Tab::outbound)};

}  // namespace corvane::jsontest

namespace corvane::common {
namespace {

using namespace std::string_literals;

// ---- Strings ---------------------------------------------------------------

TEST(JsonQuote, EscapesLikeGo) {
  // Held as std::string rather than a C string because one input contains a NUL byte, which would
  // otherwise end it early.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      // Neighbours of U+2028/U+2029 stay raw.
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"中文 é 😀", "\"中文 é 😀\""},
      // Invalid UTF-8: one \ufffd per bad byte.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"ok\xe4\xb8\xad\x80", "\"ok中\\ufffd\""},
      // The largest valid code point and the first 4-byte one are raw.
      {"\xf4\x8f\xbf\xbf\xf0\x90\x80\x80", "\"\xf4\x8f\xbf\xbf\xf0\x90\x80\x80\""},
  };
  for (const auto& c : cases) {
    // PrintToString shows unprintable bytes as escapes, so a failing input can be recognised in
    // the log.
    EXPECT_EQ(jsonQuote(c.in), c.want) << "input: " << ::testing::PrintToString(c.in);
  }
}

// Member names go through the same escaping as string values.
TEST(JsonQuote, KeysAreEscapedToo) {
  auto r = toJson(json{{"<k>", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"\u003ck\u003e":1})");
}

// ---- Numbers ---------------------------------------------------------------

TEST(JsonNumber, GoFloatForms) {
  struct Case {
    double in;
    const char* want;
  };
  // The cases sit on both sides of the form limits: 1e-6 is written out while 9.99999e-7 keeps its
  // exponent, and 9.999999999999999e20 is written out while 1e21 is not. Large values show the
  // shortest digits padded with zeros: 123456789012345678 needs only 12345678901234568 to read
  // back the same, so one zero follows. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so the literal is already ...992 before it is written.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {443.0, "443"},
      {-443.0, "-443"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.23456789e-7, "1.23456789e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789012345678.0, "123456789012345680"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, then zeros
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {1e15, "1000000000000000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    auto r = jsonNumber(c.in);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
}

// A bad number does not stop the calls that follow it. The writer remembers the error, endObject
// can still be called, and the failure shows only in result().
TEST(JsonNumber, NonFiniteFails) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(jsonNumber(d).has_value()) << d;
    JsonWriter w;
    // A good field comes first, to show that text already written does not turn the result into a
    // success.
    w.beginObject();
    w.field("a", 1.0);
    w.field("b", d);
    w.endObject();
    auto r = std::move(w).result();
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos);
    // The same failure has to come out when the number sits deep inside a free tree and is reached
    // through value().
    EXPECT_FALSE(toJson(json{{"x", json::array({d})}}).has_value()) << d;
  }
}

// canonicalJson returns a plain string and so has no way to report an error; null takes the place
// of the number and the rest of the object is still written.
TEST(JsonNumber, CanonicalWritesNonFiniteAsNull) {
  EXPECT_EQ(canonicalJson(json{{"x", std::nan("")}, {"y", 1.0}}), R"({"x":null,"y":1})");
}

// The extremes of both 64-bit types have more digits than a double can hold, so they come out
// exact only if integers are never passed through number().
TEST(JsonWriter, IntegersAsIntegers) {
  JsonWriter w;
  w.beginArray();
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(0);
  w.uinteger(std::numeric_limits<std::uint64_t>::max());
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.endArray();
  auto r = std::move(w).result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "[-9223372036854775808,0,18446744073709551615,true,false,null]");
}

// ---- Layout ----------------------------------------------------------------

TEST(JsonWriter, IndentedGolden) {
  // The text has its keys out of order and one whole number written as 1.0. The expected form
  // starts with "a" and ends with "z", writes n as 1, and keeps empty containers on one line at
  // whatever depth they stand.
  const json v = json::parse(R"({
    "z": {"inner": [1, {"b": true, "a": null}], "empty": {}},
    "a": [],
    "m": [[], {}, "s"],
    "n": 1.0
  })");
  auto r = toJson(v, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": [],\n"
            "  \"m\": [\n"
            "    [],\n"
            "    {},\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"n\": 1,\n"
            "  \"z\": {\n"
            "    \"empty\": {},\n"
            "    \"inner\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": null,\n"
            "        \"b\": true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// Held text written into an indented document comes out as the tree it
// came from would.
TEST(CompactJson, WritesLikeItsTreeAtAnyDepth) {
  // compact() has only text to go by, so these values carry what could mislead it: empty
  // containers, nesting, structural characters and escaped quotes inside strings and keys, and
  // numbers whose form must not change.
  const std::vector<json> cases = {
      json::object(),
      json::parse(R"({"a":[],"b":{},"c":[[],{}],"d":[1,[2,[3]]],"e":{"f":{"g":null}}})"),
      // Brackets, commas, colons, quotes and backslashes inside strings.
      json::parse(R"({"s":"{[,:]}","q":"say \"hi\", \\ then: {x}","\"k,:[":"\\","u":"<&> é"})"),
      json::parse(R"({"n":[-0.0,1.5,443.0,1e21,-7,18446744073709551615],"t":true,"f":false})"),
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(v.dump());
    const CompactJson held(v);
    for (bool indent : {false, true}) {
      // At depth 2 the value starts inside two open objects, so its inner lines have to be
      // indented from the writer's present level and not from zero.
      for (int depth : {0, 2}) {
        JsonWriter fromTree(indent), fromText(indent);
        // Both writers get the same surrounding calls and differ only in how the value itself is
        // written, so a difference in the output can come only from there.
        for (JsonWriter* w : {&fromTree, &fromText}) {
          for (int i = 0; i < depth; ++i) {
            w->beginObject();
            w->key("k");
          }
          if (w == &fromTree)
            w->value(v);
          else
            w->compact(held.text());
          for (int i = 0; i < depth; ++i) w->endObject();
        }
        EXPECT_EQ(*std::move(fromText).result(), *std::move(fromTree).result()) << indent << " " << depth;
      }
    }
    // The tree read back writes the same text, shared or owned.
    EXPECT_EQ(canonicalJson(*held.tree()), held.text());
    // ownedTree() is a separate way out from tree(), so it is checked on its own.
    EXPECT_EQ(canonicalJson(held.ownedTree()), held.text());
  }
}

// Unset and "{}" are both empty(), but they differ as a condition, in tree() and in equality.
TEST(CompactJson, UnsetEmptyAndEqual) {
  const CompactJson unset;
  EXPECT_FALSE(unset);
  EXPECT_TRUE(unset.empty());
  EXPECT_EQ(unset.tree(), nullptr);
  EXPECT_EQ(unset.ownedTree(), json::object());
  // A null SharedJson converts to the unset state, not to the text "null" or "{}".
  EXPECT_EQ(CompactJson(SharedJson()), unset);
  const CompactJson empty(json::object());
  EXPECT_TRUE(empty);
  EXPECT_TRUE(empty.empty());
  // One side has no text at all, so the two are unequal although empty() holds for both.
  EXPECT_NE(empty, unset);
  // By value: an integer and a whole double are one number.
  EXPECT_EQ(CompactJson(json{{"p", 443}}), CompactJson(json{{"p", 443.0}}));
  // Equality compares the texts. 443 and 443.0 are both written as 443 and so are equal, while 444
  // gives another text.
  EXPECT_NE(CompactJson(json{{"p", 443}}), CompactJson(json{{"p", 444}}));
  EXPECT_FALSE(CompactJson(json{{"p", 1}}).empty());
  // Values that have no JSON form cannot be held.
  EXPECT_EQ(CompactJson(json{{"p", std::nan("")}}).text(), R"({"p":null})");
}

TEST(CompactJson, MemberReadsOneKeyOfTheTopLevel) {
  // "server" also occurs as a key inside "a" and "list", which come before the top-level one in
  // the sorted text, and it is the beginning of "server_port". A plain search for the name would
  // stop at the wrong place. The key with a quote in it is stored escaped, so it has to be
  // unescaped before it is compared.
  const CompactJson v(json::parse(
      R"({"a":{"server":"inner"},"list":[{"server":"x"}],"s\"erver":1,"server":"host","server_port":443.0,"z":[]})"));
  struct Case {
    std::string key;
    std::optional<json> want;
  };
  // An absent member gives nullopt, which differs from a member that is present but empty, such as
  // "z". "inner" occurs in the text only as a value and must not be taken for a key.
  const std::vector<Case> cases = {
      {"server", json("host")}, {"server_port", json(443)}, {"a", json{{"server", "inner"}}}, {"z", json::array()},
      {"s\"erver", json(1)},    {"missing", std::nullopt},  {"inner", std::nullopt},  // not at the top level
  };
  for (const auto& c : cases) EXPECT_EQ(v.member(c.key), c.want) << c.key;
  EXPECT_EQ(CompactJson().member("server"), std::nullopt);
  EXPECT_EQ(CompactJson(json::object()).member("server"), std::nullopt);
}

TEST(CompactJson, ReadsObjectsAndNullOnly) {
  // Starts out holding something, so that a read which silently did nothing would be noticed.
  CompactJson out(json{{"old", 1}});
  ASSERT_TRUE(readValue(json::parse(R"({"b":1,"a":2.0})"), out));
  // Reading brings the value into the canonical form: keys sorted, and 2.0 as 2. Equality relies
  // on this.
  EXPECT_EQ(out.text(), R"({"a":2,"b":1})");
  json moved = json::parse(R"({"k":"v"})");
  ASSERT_TRUE(readValue(std::move(moved), out));
  EXPECT_EQ(out.text(), R"({"k":"v"})");
  // Null is a valid input that unsets the value; the array and the string below are errors.
  ASSERT_TRUE(readValue(json(nullptr), out));
  EXPECT_FALSE(out);
  EXPECT_FALSE(readValue(json::array(), out));
  EXPECT_FALSE(readValue(json("x"), out));
}

// Flushing in the middle of an array must not upset commas or indentation. The writer keeps its
// nesting levels apart from the text buffer, so it still knows after a flush that an element has
// already been written.
TEST(JsonWriter, FlushedPiecesMakeTheWholeText) {
  const json v = json::parse(R"({"a":[1,2,{"b":"c"}],"d":"e"})");
  std::string pieces;
  int calls = 0;
  JsonWriter w(true);
  w.beginArray();
  for (int i = 0; i < 3; ++i) {
    w.value(v);
    w.flushTo([&](std::string_view s) -> Status {
      ++calls;
      // The bytes are copied because the writer forgets them once the sink returns, which would
      // leave a stored view dangling.
      pieces.append(s);
      return {};
    });
  }
  w.endArray();
  // After the last flush only the closing bracket and the line break before it remain, so result()
  // alone is not the document; it has to be appended to the pieces.
  auto rest = std::move(w).result();
  ASSERT_TRUE(rest);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pieces + *rest, *toJson(json::array({v, v, v}), true));
}

TEST(JsonWriter, FailingSinkIsTheWritersError) {
  JsonWriter w(false);
  int calls = 0;
  // Counts its calls, so that the test can tell a sink called once from one called again after its
  // error.
  auto failing = [&](std::string_view) -> Status {
    ++calls;
    return fail("disk full");
  };
  w.beginArray();
  w.integer(1);
  w.flushTo(failing);
  w.integer(2);
  w.flushTo(failing);  // nothing more is handed on
  w.endArray();
  auto r = std::move(w).result();
  ASSERT_FALSE(r);
  // The sink's own error comes through unchanged, even though more values and the closing bracket
  // were written after it.
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

// With indentation on, empty containers and scalars at the top level still take a single line and
// get no trailing newline.
TEST(JsonWriter, EmptyTopLevelContainers) {
  EXPECT_EQ(*toJson(json::object(), true), "{}");
  EXPECT_EQ(*toJson(json::array(), true), "[]");
  EXPECT_EQ(*toJson(json("x"), true), "\"x\"");
}

TEST(JsonWriter, SortedKeysAtEveryDepthInByteOrder) {
  json v;
  // Indexing a null value turns it into an object, so these lines build the nested maps as they
  // go.
  v["b"]["z"] = 1;
  v["b"]["a"]["y"] = 2;
  v["b"]["a"]["Y"] = 3;
  // Byte order puts capitals before "_" and "_" before small letters: A is 41, _ is 5f, z is 7a in
  // hex. The first byte of é is c3, so it comes last.
  v["a"] = json::array({json{{"é", 1}, {"z", 2}, {"_", 3}, {"A", 4}}});
  EXPECT_EQ(canonicalJson(v), R"({"a":[{"A":4,"_":3,"z":2,"é":1}],"b":{"a":{"Y":3,"y":2},"z":1}})");
}

// The record's own fields keep the order of the calls, zeta before alpha, while the free map under
// "map" is sorted.
TEST(JsonWriter, RecordFieldsStreamInWrittenOrder) {
  JsonWriter w;
  w.beginObject();
  // A literal needs the writer's const char* overload: without it the pointer would convert to
  // bool in preference to a string_view, and true would be written.
  w.field("zeta", "z");
  w.field("alpha", 2);
  w.key("map");
  w.value(json{{"b", 1}, {"a", 2}});
  w.key("list");
  w.beginArray();
  w.string("<");
  w.number(2.5);
  w.endArray();
  w.field("ok", true);
  w.endObject();
  auto r = std::move(w).result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"zeta":"z","alpha":2,"map":{"a":2,"b":1},"list":["\u003c",2.5],"ok":true})");
}

TEST(JsonWriter, IndentedRecord) {
  JsonWriter w(true);
  w.beginObject();
  w.field("id", 7);
  w.key("tags");
  w.beginArray();
  // The array is opened and closed by separate calls, yet comes out as [] with no line break,
  // since the break is written only once an element follows.
  w.endArray();
  w.key("outbound");
  w.value(json{{"type", "vless"}, {"server_port", 443.0}});
  w.endObject();
  auto r = std::move(w).result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "{\n"
            "  \"id\": 7,\n"
            "  \"tags\": [],\n"
            "  \"outbound\": {\n"
            "    \"server_port\": 443,\n"
            "    \"type\": \"vless\"\n"
            "  }\n"
            "}");
}

// Wrong call sequences are reported through result() like other errors. The five cases are a key
// outside an object, a value without a key, the wrong closing call, a container left open and a
// second top-level value.
TEST(JsonWriter, MisuseIsAnError) {
  {
    JsonWriter w;
    w.key("a");
    EXPECT_FALSE(std::move(w).result().has_value());
  }
  {
    JsonWriter w;
    w.beginObject();
    w.integer(1);  // no key
    w.endObject();
    EXPECT_FALSE(std::move(w).result().has_value());
  }
  {
    JsonWriter w;
    w.beginArray();
    // Closes an array with the object's call; the writer knows from its stack which kind is open.
    w.endObject();
    EXPECT_FALSE(std::move(w).result().has_value());
  }
  {
    JsonWriter w;
    // Nothing has gone wrong yet when result() is called, but a text with an open container is not
    // complete.
    w.beginObject();
    EXPECT_FALSE(std::move(w).result().has_value());
  }
  {
    JsonWriter w;
    w.integer(1);
    w.integer(2);
    EXPECT_FALSE(std::move(w).result().has_value());
  }
}

TEST(JsonWriter, ToJsonCompactAndCanonicalAgree) {
  // With finite numbers the two functions must give the same bytes. They differ only for values
  // that have no JSON form.
  const json v = json::parse(R"({"b":[1,2.0,"x\u2028"],"a":{"d":false,"c":-0.0}})");
  auto r = toJson(v);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"a":{"c":-0,"d":false},"b":[1,2,"x\u2028"]})");
  EXPECT_EQ(canonicalJson(v), *r);
}

// ---- Parsing ---------------------------------------------------------------

TEST(ParseJson, InvalidUtf8BecomesReplacement) {
  auto r = parseJson(
      "{\"k\":\"a\xff"
      "b\xc3\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The lone c3 byte stands directly before the closing quote. It must become one replacement
  // character without taking the quote with it, or the string would not end.
  EXPECT_EQ((*r)["k"].get<std::string>(), "a\uFFFDb\uFFFD");
}

TEST(ParseJson, InvalidUtf8AndUnpairedSurrogatesTogether) {
  // An invalid byte before, between and after surrogate escapes, and outside
  // strings, where it is a syntax error at the same byte as before mending.
  auto r = parseJson("[\"\xff\\ud83d\", \"\\ude00\xc3\", \"-0\", -0]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The bad byte and the unpaired escape next to it are handled separately, so two replacement
  // characters come out.
  EXPECT_EQ((*r)[0].get<std::string>(), "\uFFFD\uFFFD");
  EXPECT_EQ((*r)[1].get<std::string>(), "\uFFFD\uFFFD");
  EXPECT_EQ((*r)[2].get<std::string>(), "-0");
  // The literal -0 becomes a floating-point value so that its sign survives, while the string "-0"
  // above stays a string.
  EXPECT_TRUE((*r)[3].is_number_float());
  auto bad = parseJson("[1, \xff]");
  ASSERT_FALSE(bad.has_value());
  // Bytes are counted from 1: the bracket, 1, the comma and the space are the first four, so ff is
  // the fifth.
  EXPECT_EQ(bad.error().message(), "json: invalid syntax at byte 5");
  // Four levels against a limit of 3: the limit holds for text with bad bytes too.
  EXPECT_FALSE(parseJson("[\"\xff\", [[[1]]]]", 3).has_value());
  // A NUL byte after the value is no end of the text.
  auto nul = parseJson(std::string_view("{\"a\":1}\0 ", 9));
  ASSERT_FALSE(nul.has_value());
  // The object takes seven bytes, so the NUL is byte 8. The view is built with an explicit length,
  // since a C string would have ended there.
  EXPECT_EQ(nul.error().message(), "json: invalid syntax at byte 8");
}

TEST(ParseJson, UnpairedSurrogateEscapesBecomeReplacement) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {R"(["\ud83d\ude00"])", "😀"},  {R"(["\uD83D\uDE00"])", "😀"},       {R"(["\ud83d"])", "\uFFFD"},
      {R"(["\ude00x"])", "\uFFFDx"}, {R"(["\ud83d\u0041"])", "\uFFFDA"}, {R"(["\ud83d\ud83d\ude00"])", "\uFFFD😀"},
      {R"(["\\ud83d"])", "\\ud83d"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ((*r)[0].get<std::string>(), c.want) << c.in;
  }
}

TEST(ParseJson, DepthLimit) {
  // The limit is inclusive: three open containers pass with 3, and a fourth fails.
  EXPECT_TRUE(parseJson("[[[1]]]", 3).has_value());
  EXPECT_TRUE(parseJson(R"({"a":{"b":[1]}})", 3).has_value());
  EXPECT_FALSE(parseJson("[[[[1]]]]", 3).has_value());
  // An empty object counts as a level of its own, so this is the fourth.
  EXPECT_FALSE(parseJson(R"({"a":{"b":[{}]}})", 3).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJson(R"(["[[[[\"{{{{"])", 1).has_value());
  // Siblings do not add up.
  EXPECT_TRUE(parseJson("[[1],[2],[3],[4]]", 2).has_value());
  // Very deep input fails cleanly with the default limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = parseJson(deep);
  ASSERT_FALSE(r.has_value());
  // Checks for the nesting error itself, as a bare failure could also come from some other refusal
  // of the text.
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
  // Exactly the default limit of 512 levels is still accepted.
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parseJson(ok).has_value());
}

TEST(ParseJson, DuplicateKeysLastWins) {
  // The later value replaces the earlier one whole, even when it is of another kind; nothing is
  // merged.
  auto r = parseJson(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(canonicalJson(*r), R"({"a":{"x":3},"b":2})");
}

TEST(ParseJson, RejectsWhatGoRejects) {
  // Some of these would pass without help from parseJson: nlohmann's parser skips a leading
  // byte-order mark by itself, for example. The list therefore tests parseJson as a whole, not
  // just the library under it.
  const char* bad[] = {
      "",
      " ",
      "{",
      "[1,]",
      R"({"a":1,})",
      "// c\n{}",
      "{} x",
      "01",
      "1.",
      "NaN",
      "'a'",
      "\"a\tb\"",        // raw control character in a string
      "\xEF\xBB\xBF{}",  // byte-order mark
      "1e400",           // out of float64 range
      "{\"a\" 1}",
  };
  for (const char* t : bad) {
    EXPECT_FALSE(parseJson(t).has_value()) << ::testing::PrintToString(std::string(t));
  }
}

TEST(ParseJson, ErrorsDoNotQuoteTheText) {
  // The string is cut off before its closing quote. The library's own message for a syntax error
  // includes the last text it read, which here would be the password.
  auto r = parseJson(R"({"password":"hunter2)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u);
}

TEST(ParseJson, NumbersKeepTheirKind) {
  // big is the largest unsigned 64-bit integer and stays exact. huge is one more, 2^64, so it is
  // kept as a double and written with its shortest digits and zeros.
  auto r = parseJson(R"({"i":443,"f":443.0,"n":-7,"big":18446744073709551615,"huge":18446744073709551616})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["i"].is_number_integer());
  EXPECT_TRUE((*r)["f"].is_number_float());
  EXPECT_TRUE((*r)["huge"].is_number_float());
  EXPECT_EQ(canonicalJson(*r), R"({"big":18446744073709551615,"f":443,"huge":18446744073709552000,"i":443,"n":-7})");
}

// ---- Reading records -------------------------------------------------------

TEST(FindKey, ExactThenCaseInsensitive) {
  // Parsed members are held in byte order: Name, TAG, Tag, name, tag_. An exact match wins even if
  // a key that folds alike comes earlier, as for "name" below.
  const json obj = json::parse(R"({"Name":"upper","name":"exact","TAG":"T","tag_":"x","Tag":"t"})");
  ASSERT_NE(findKey(obj, "name"), nullptr);
  EXPECT_EQ(*findKey(obj, "name"), "exact");
  EXPECT_EQ(*findKey(obj, "Name"), "upper");
  EXPECT_EQ(*findKey(obj, "NAME"), "upper");  // first in byte order: "Name" < "name"
  EXPECT_EQ(*findKey(obj, "tag"), "T");       // "TAG" < "Tag"
  // A beginning of a key is no match; the lengths have to agree.
  EXPECT_EQ(findKey(obj, "ta"), nullptr);
  EXPECT_EQ(findKey(obj, "nämé"), nullptr);
  // Values that are not objects give nullptr instead of an exception, so callers need not check
  // the kind first.
  EXPECT_EQ(findKey(json::array({1}), "name"), nullptr);
  EXPECT_EQ(findKey(json("name"), "name"), nullptr);
}

TEST(FindKey, CaseFoldingIsAsciiOnly) {
  // É and é differ only in case but are not ASCII, so they remain different keys.
  const json obj = json::parse(R"({"É":1,"k":2})");
  EXPECT_EQ(findKey(obj, "é"), nullptr);
  EXPECT_EQ(*findKey(obj, "K"), 2);
}

using jsontest::Rec;

// Reading from a tree that is thrown away afterwards (values moved out)
// gives the same record as reading from one that is kept, with exact keys,
// keys in another case, unknown keys and a table whose keys fold alike.
TEST(ReadRecord, MovedTreeReadsLikeAKeptOne) {
  // In turn: exact keys only, which with kTabFields skips the case-insensitive scan; keys in
  // another case; an exact key beside one that folds alike; a single key that may serve two
  // fields; and two wrong types, one of them after a field that reads well.
  const char* texts[] = {
      R"({"name":"n","id":3,"outbound":{"type":"vless","tls":{"enabled":true}},"tags":["a"],"any":[1,{"x":"y"}]})",
      R"({"NAME":"n","Id":3,"OUTBOUND":{"type":"vless"},"tags":null})",
      R"({"name":"exact","Name":"upper","id":1,"extra":{"k":1}})",
      R"({"Name":"upper","outbound":null})",
      R"({"name":5})",
      R"({"name":"n","outbound":[1]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    for (bool fold : {false, true}) {
      // Parsed twice because the moving read may leave its tree hollowed out.
      const json kept = json::parse(text);
      json thrown = json::parse(text);
      jsontest::Tab a;
      jsontest::Tab b;
      Status sa = fold ? readFields(kept, a, jsontest::kTabFoldFields, "Tab")
                       : readFields(kept, a, jsontest::kTabFields, "Tab");
      Status sb = fold ? readFields(std::move(thrown), b, jsontest::kTabFoldFields, "Tab")
                       : readFields(std::move(thrown), b, jsontest::kTabFields, "Tab");
      EXPECT_EQ(sa.has_value(), sb.has_value());
      if (!sa && !sb) {
        EXPECT_EQ(sa.error().message(), sb.error().message());
      }
      // Compared after failed reads too: readFields carries on past an error, so both forms must
      // leave the same partly filled record.
      EXPECT_TRUE(a == b);
    }
  }
  // The case-insensitive match still takes the first such key in byte order.
  json thrown = json::parse(R"({"NAME":"first","Name":"second"})");
  jsontest::Tab t;
  ASSERT_TRUE(readFields(std::move(thrown), t, jsontest::kTabFoldFields, "Tab").has_value());
  // The field name finds no exact key and takes "NAME" by folding, and the field NAME matches that
  // same member exactly. Both get "first" only because the value is copied and not moved.
  EXPECT_EQ(t.name, "first");
  EXPECT_EQ(t.Name, "first");
}

TEST(ReadRecord, ValuesAndCaseInsensitiveKeys) {
  Rec r;
  auto s = readValue(json::parse(R"({"NAME":"n","On":false,"ID":-9,"port":443,"Ratio":2,
      "tags":["a","b"],"counts":{"x":2},"sub":{"HOST":"e.com","port":8443},
      "outbound":{"type":"vless"},"any":[1,"x"],"unknown":{"ignored":true}})"),
                     r);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(r.name, "n");
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.id, -9);
  EXPECT_EQ(r.port, 443);
  // The JSON has the integer 2; a double field accepts integers as well.
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  // The default entry "c" is gone: a map is replaced as a whole, and so is a list.
  EXPECT_EQ(r.counts, (std::map<std::string, std::int64_t>{{"x", 2}}));
  ASSERT_TRUE(r.sub.has_value());
  EXPECT_EQ(r.sub->host, "e.com");
  EXPECT_EQ(r.sub->port, 8443);
  ASSERT_TRUE(r.outbound);
  EXPECT_EQ((*r.outbound)["type"], "vless");
  EXPECT_EQ(r.any, json::parse(R"([1,"x"])"));
}

// An empty object succeeds and changes nothing, since readKey returns success for a key it does
// not find.
TEST(ReadRecord, AbsentKeysLeaveFields) {
  Rec r;
  ASSERT_TRUE(readValue(json::object(), r).has_value());
  EXPECT_EQ(r.name, "keep");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.id, 5);
  EXPECT_EQ(r.tags.size(), 1u);
  EXPECT_TRUE(r.sub.has_value());
  EXPECT_TRUE(r.outbound);
}

// Null has no single meaning: scalars ignore it, lists and maps become empty, the optional and the
// shared object are reset, and any stores the null itself as its value.
TEST(ReadRecord, NullLeavesScalarsAndEmptiesTheRest) {
  Rec r;
  auto s = readValue(json::parse(R"({"name":null,"on":null,"id":null,"port":null,"ratio":null,
      "tags":null,"counts":null,"sub":null,"outbound":null,"any":null})"),
                     r);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(r.name, "keep");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.id, 5);
  EXPECT_EQ(r.port, 80);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.counts.empty());
  EXPECT_FALSE(r.sub.has_value());
  EXPECT_FALSE(r.outbound);
  EXPECT_TRUE(r.any.is_null());
}

TEST(ReadRecord, OptionalRecordIsMergedIntoExisting) {
  Rec r;
  ASSERT_TRUE(readValue(json::parse(R"({"sub":{"port":2}})"), r).has_value());
  ASSERT_TRUE(r.sub.has_value());
  EXPECT_EQ(r.sub->host, "h");  // absent key keeps the existing value
  EXPECT_EQ(r.sub->port, 2);
  // With no existing record to merge into, even {} creates one from Sub's defaults.
  r.sub.reset();
  ASSERT_TRUE(readValue(json::parse(R"({"sub":{}})"), r).has_value());
  EXPECT_TRUE(r.sub.has_value());
}

TEST(ReadRecord, WrongTypesAreErrors) {
  // There are no conversions between kinds: 0 is not false and "1" is not a number. In some cases
  // the fault lies one level down, in a list element, a map value or a nested record, and still
  // has to fail the whole read.
  const char* bad[] = {
      R"({"name":1})",      R"({"name":true})",        R"({"on":"true"})", R"({"on":0})",
      R"({"id":"1"})",      R"({"ratio":"1"})",        R"({"tags":"a"})",  R"({"tags":[1]})",
      R"({"counts":[]})",   R"({"counts":{"a":"1"}})", R"({"sub":"x"})",   R"({"sub":{"port":"1"}})",
      R"({"outbound":[]})", R"({"outbound":"vless"})",
  };
  for (const char* t : bad) {
    // A fresh record for each text, so that one failed read cannot affect the next.
    Rec r;
    auto s = readValue(json::parse(t), r);
    EXPECT_FALSE(s.has_value()) << t;
  }
}

TEST(ReadRecord, ErrorNamesTheField) {
  Rec r;
  auto s = readValue(json::parse(R"({"port":"x"})"), r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "json: port: cannot unmarshal string into an int");
  // The failed read left the old value in place.
  EXPECT_EQ(r.port, 80);
}

TEST(ReadRecord, ErrorNamesThePathThroughListsMapsAndRecords) {
  struct Case {
    const char* in;
    const char* message;
  };
  // Each level puts its step in front on the way up. In the first case Sub gives "port", the list
  // adds "[1]" and the map adds "g", which join to g[1].port: a dot before a name, none before an
  // index. The 1 also shows that the first element was read without error. Record types appear
  // under their bare name, without an article.
  const Case cases[] = {
      {R"({"g":[{"host":"a"},{"port":"x"}]})", "json: g[1].port: cannot unmarshal string into an int64"},
      {R"({"g":[{},{}],"h":[[]]})", "json: h[0]: cannot unmarshal array into Sub"},
      {R"({"g":[{"port":1.5}]})", "json: g[0].port: cannot unmarshal number 1.5 into an int64"},
      {R"({"g":{"port":1}})", "json: g: cannot unmarshal object into a list"},
  };
  for (const auto& c : cases) {
    // A map of lists of records, so one read passes through three readers.
    std::map<std::string, std::vector<jsontest::Sub>> groups;
    auto s = common::readValue(json::parse(c.in), groups);
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().message(), c.message);
    // The outermost error carries the path code; the error of the failed value is kept as its
    // cause.
    EXPECT_TRUE(s.error().is(common::kJsonPathCode));
  }
}

TEST(ReadRecord, IntegerFieldsTakeOnlyIntegersInRange) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  // 9223372036854775808 fits an unsigned integer but not int64 and is refused rather than wrapped.
  // 1.0, 1e3 and 1E0 are whole numbers but not integer literals, so they are refused too.
  const Case int64Cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E0", false, 0},
  };
  for (const auto& c : int64Cases) {
    // 42 occurs in none of the cases, so seeing it afterwards shows that a failed read did not
    // touch the output.
    std::int64_t v = 42;
    auto s = readValue(json::parse(c.text), v);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.want : 42) << c.text;
  }
  // Both ends of the 32-bit range and the first value beyond either. The values beyond fit int64,
  // so the narrower check has to be made separately.
  const Case intCases[] = {
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648LL},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"443.0", false, 0},
  };
  for (const auto& c : intCases) {
    int v = 42;
    auto s = readValue(json::parse(c.text), v);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.want : 42) << c.text;
  }
}

TEST(ReadRecord, DoubleTakesAnyNumber) {
  double d = 0;
  ASSERT_TRUE(readValue(json::parse("443"), d).has_value());
  EXPECT_EQ(d, 443.0);
  ASSERT_TRUE(readValue(json::parse("-2"), d).has_value());
  EXPECT_EQ(d, -2.0);
  ASSERT_TRUE(readValue(json::parse("18446744073709551615"), d).has_value());
  // This integer has no exact double; it rounds to 2^64, as the literal here does.
  EXPECT_EQ(d, 18446744073709551615.0);
  ASSERT_TRUE(readValue(json::parse("1.25e2"), d).has_value());
  EXPECT_EQ(d, 125.0);
}

TEST(NumberHelpers, AsDoubleAndAsInt) {
  struct Case {
    json v;
    bool ok;
    std::int64_t want;
  };
  // The upper limit is the delicate one: the largest int64 has no exact double, and
  // 9223372036854775808.0 (2^63) is already out of range, while -2^63 is exact and allowed. 1.9
  // gives 1 and -1.9 gives -1, so fractions are cut toward zero and not rounded down. A boolean is
  // not a number.
  const Case cases[] = {
      {json(443), true, 443},
      {json(443.0), true, 443},
      {json(-7), true, -7},
      {json(1.9), true, 1},
      {json(-1.9), true, -1},
      {json(std::numeric_limits<std::uint64_t>::max()), false, 0},
      {json(9223372036854775807ULL), true, 9223372036854775807LL},
      {json(9223372036854775808.0), false, 0},
      {json(-9223372036854775808.0), true, std::numeric_limits<std::int64_t>::min()},
      {json(1e300), false, 0},
      {json(-1e300), false, 0},
      {json(std::nan("")), false, 0},
      {json(std::numeric_limits<double>::infinity()), false, 0},
      {json("443"), false, 0},
      {json(true), false, 0},
      {json(), false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t i = 99;
    EXPECT_EQ(numberAsInt(c.v, i), c.ok) << c.v.dump();
    // As with the record readers, the output keeps its old value when the answer is false.
    EXPECT_EQ(i, c.ok ? c.want : 99) << c.v.dump();
  }
  double d = 0;
  EXPECT_TRUE(numberAsDouble(json(443), d));
  EXPECT_EQ(d, 443.0);
  EXPECT_TRUE(numberAsDouble(json(443.5), d));
  EXPECT_EQ(d, 443.5);
  EXPECT_FALSE(numberAsDouble(json("443"), d));
  EXPECT_FALSE(numberAsDouble(json(), d));
}

// One pass through the writer changes the text: keys are sorted, 443.0 becomes 443 and <, > and &
// are escaped. A second pass must change nothing more.
TEST(ParseJson, RoundTripThroughWriter) {
  const std::string text =
      R"({"server":"a.example","server_port":443.0,"tls":{"enabled":true,"server_name":"<x>&"},"name":"\u2028 ok"})";
  auto v = parseJson(text);
  ASSERT_TRUE(v.has_value());
  auto out = toJson(*v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      *out,
      R"({"name":"\u2028 ok","server":"a.example","server_port":443,"tls":{"enabled":true,"server_name":"\u003cx\u003e\u0026"}})");
  auto again = parseJson(*out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(canonicalJson(*again), *out);
}

TEST(ParseJson, NegativeZeroReadsBackAsItself) {
  // -0.0 is written as "-0"; reading that as the integer 0 would drop the
  // sign, and the canonical form would change on the next round.
  for (const char* text : {R"({"a":-0.0})", R"({"a":-0})", R"([-0,[-0e0],{"b":-0}])"}) {
    auto v = parseJson(text);
    ASSERT_TRUE(v.has_value()) << text;
    // The first form may differ from the input, as -0e0 becomes -0. What has to hold is that
    // reading and writing it again gives the same text.
    const std::string once = canonicalJson(*v);
    auto again = parseJson(once);
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(canonicalJson(*again), once) << text;
  }
  // Only the number -0 becomes floating-point. Plain 0, -10, which also begins with a minus, and
  // the string "-0" keep their kinds.
  auto v = parseJson(R"({"a":-0,"b":0,"c":-10,"d":"-0"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE(std::signbit((*v)["a"].get<double>()));
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE((*v)["c"].is_number_integer());
  EXPECT_EQ((*v)["d"], "-0");
  EXPECT_EQ(canonicalJson(*v), R"({"a":-0,"b":0,"c":-10,"d":"-0"})");

  // An integer field still takes the literal -0.
  std::int64_t i = 42;
  // parseJson stores -0 as a double, a kind that integer fields otherwise refuse (1.0 is an
  // error), so the readers have to let this one value through.
  ASSERT_TRUE(readValue((*v)["a"], i).has_value());
  EXPECT_EQ(i, 0);
  int n = 7;
  ASSERT_TRUE(readValue((*v)["a"], n).has_value());
  EXPECT_EQ(n, 0);
}

// Keeps what a parse hands on, per key, as the arrays they came from.
struct RecordingReceiver : JsonArrayReceiver {
  // Set before the parse. takes() answers from this list alone.
  std::vector<std::string> keys;  // taken ones
  std::map<std::string, json> arrays;
  std::vector<std::string> events;

  bool takes(std::string_view key) const override { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
  // Starts the key over with a fresh array, so a repeated key keeps only its last elements. The
  // pointer stays valid while other keys are added, because a std::map does not move its entries.
  void begin(std::string_view key) override {
    events.push_back("begin " + std::string(key));
    arrays.insert_or_assign(std::string(key), json::array());
    current = &arrays[std::string(key)];
  }
  void element(json&& v) override {
    // Logged before the move below, which would leave nothing to write.
    events.push_back(canonicalJson(v));
    current->push_back(std::move(v));
  }

  // Null until begin() has run; element() relies on the parser calling begin() first.
  json* current = nullptr;
};

TEST(ParseJson, ReceiverTakesTopLevelArraysElementByElement) {
  // "other" is on the list too but holds an object in the text, so it must stay in the tree and
  // cause no begin event.
  RecordingReceiver r;
  r.keys = {"list", "other"};
  auto doc = parseJson(
      R"({"keep":[1,2],"list":[{"a":[1,{"b":2}]},"s",[3,[]],null,-0,{}],"o":{"list":[9]},"other":{"x":[1]}})", r);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Only arrays directly under the top-level object are taken; the rest of
  // the tree is as parsed.
  EXPECT_EQ(canonicalJson(*doc), R"({"keep":[1,2],"list":[],"o":{"list":[9]},"other":{"x":[1]}})");
  // Elements arrive whole and in document order, nested values included, and a null element is
  // handed on like the others.
  EXPECT_EQ(r.events,
            (std::vector<std::string>{"begin list", R"({"a":[1,{"b":2}]})", R"("s")", "[3,[]]", "null", "-0", "{}"}));
  // Index 4 is the -0 of the list: its sign has to survive on the way through the receiver as it
  // does in a tree.
  ASSERT_TRUE(r.arrays["list"][4].is_number_float());
  EXPECT_TRUE(std::signbit(r.arrays["list"][4].get<double>()));

  // Nothing is taken from a document that is no object.
  RecordingReceiver none;
  // The key is wanted, but the object that has it is itself an array element and not the top
  // level.
  none.keys = {"list"};
  auto array = parseJson(R"([{"list":[1]}])", none);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(canonicalJson(*array), R"([{"list":[1]}])");
  EXPECT_TRUE(none.events.empty());
}

TEST(ParseJson, ReceiverSeesRepeatedKeysAsTheTreeDoes) {
  struct Case {
    const char* text;
    const char* tree;
    std::vector<std::string> events;
  };
  // The receiver is not told when a later value of another kind replaces its array. In the second
  // case it has been given 1 although the tree ends up with 5, so the tree has to be consulted for
  // what finally stands under the key.
  const Case cases[] = {
      // The later array starts over.
      {R"({"list":[1],"list":[2]})", R"({"list":[]})", {"begin list", "1", "begin list", "2"}},
      // A later value of another kind replaces the taken array in the tree.
      {R"({"list":[1],"list":5})", R"({"list":5})", {"begin list", "1"}},
      {R"({"list":{"a":1},"list":[2]})", R"({"list":[]})", {"begin list", "2"}},
      {R"({"list":null})", R"({"list":null})", {}},
  };
  for (const auto& c : cases) {
    RecordingReceiver r;
    r.keys = {"list"};
    auto doc = parseJson(c.text, r);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(canonicalJson(*doc), c.tree) << c.text;
    EXPECT_EQ(r.events, c.events) << c.text;
  }
}

// With a receiver, a text parses to the same values in two parts, and fails
// with the same error.
TEST(ParseJson, ReceiverGivesTheSameValuesAndErrors) {
  // Valid texts, syntax errors inside, after and around the list, bad bytes in and outside
  // strings, and nesting that reaches five levels against the limit of 4 used below.
  const std::string texts[] = {
      R"({"list":[1,{"a":"b"},[2]],"n":1})",
      "{\"list\":[\"\xff\",\"\\ud83d\"],\"k\":\"\xc3\"}",
      R"({"list":[1,2,]})",
      R"({"list":[1,2],})",
      R"({"list":[1,{"a" 1}]})",
      R"({"list":[1e400]})",
      R"({"list":[1]} x)",
      "{\"list\":[1, \xff]}",
      "\xEF\xBB\xBF{\"list\":[]}",
      R"({"list":[[[[1]]]]})",
      "",
      "[1]",
  };
  for (const auto& text : texts) {
    RecordingReceiver r;
    r.keys = {"list"};
    auto split = parseJson(text, r, 4);
    auto whole = parseJson(text, 4);
    ASSERT_EQ(split.has_value(), whole.has_value()) << text;
    if (!whole) {
      // Messages carry byte positions, so equal messages also mean that splitting the parse did
      // not shift the position of the error.
      EXPECT_EQ(split.error().message(), whole.error().message()) << text;
      // A failed parse has no tree to compare, and the receiver may already hold elements from
      // before the error.
      continue;
    }
    // Puts the collected arrays back where the parse left empty ones, which should give the
    // undivided tree. For "[1]" nothing was collected, so the array is never indexed by a key.
    for (auto& [key, items] : r.arrays) (*split)[key] = items;
    EXPECT_EQ(canonicalJson(*split), canonicalJson(*whole)) << text;
  }
}

}  // namespace
}  // namespace corvane::common
