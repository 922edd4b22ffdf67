/*
 * Drives a real Registry with small lambdas and compares the reply text or error message. A table
 * covers how JSON arguments turn into C++ parameters; the other tests cover the argument list
 * itself, the kinds of return value, escaping exceptions and name clashes. Each test builds its
 * own Registry, so no operations carry over from one to the next.
 */
#include "app/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/profiles.h"

namespace corvane::app {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON; the malformed case goes
// through callText instead.
json parse(std::string_view text) { return *common::parseJson(text); }

// A want that starts with "error: " expects a failure whose message contains the rest; otherwise
// want is the expected reply text, except for Group, where it is "id|name".
struct DecodeCase {
  std::string args;
  std::string want;  // the reply text, or "error: <part of the message>"
};

// One operation per argument kind; each echoes what it decoded.
Registry echoes() {
  Registry r;
  r.add("Int", {"id"}, [](std::int64_t v) { return v; });
  r.add("Small", {"n"}, [](int v) { return v; });
  r.add("Bool", {"on"}, [](bool v) { return v; });
  r.add("Text", {"name"}, [](const std::string& v) { return v; });
  r.add("Ids", {"ids"}, [](const std::vector<std::int64_t>& v) { return v; });
  r.add("Group", {"group"}, [](const store::Group& g) { return g; });
  r.add("Pair", {"id", "name"}, [](std::int64_t id, std::string name) { return name + "#" + std::to_string(id); });
  return r;
}

TEST(RegistryTest, DecodesArgumentsAsTheBridgeSendsThem) {
  // The number cases probe limits. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes back intact only if integers bypass floating point. 7.0 is accepted as a whole number
  // while 7.5 is not, and 2147483648 is one above the largest 32-bit int. "[null]" is one argument
  // that decodes to the zero value, whereas "[]" fails on the count before decoding starts. The
  // Group case also shows that key case is ignored and unknown keys are skipped.
  const std::map<std::string, std::vector<DecodeCase>> table = {
      {"Int",
       {{"[7]", "7"},
        {"[null]", "0"},
        {"[7.0]", "7"},
        {"[-3]", "-3"},
        {"[9007199254740993]", "9007199254740993"},
        {"[7.5]", "error: Int: argument 1 (id): json: cannot unmarshal number 7.5 into int64"},
        {"[1e19]", "error: overflows int64"},
        {"[18446744073709551615]", "error: overflows int64"},
        {"[\"7\"]", "error: Int: argument 1 (id): json: cannot unmarshal string into int64"},
        {"[true]", "error: cannot unmarshal boolean into int64"},
        {"[]", "error: Int: want 1 argument, got 0"},
        {"[1, 2]", "error: Int: want 1 argument, got 2"}}},
      {"Small", {{"[2147483647]", "2147483647"}, {"[2147483648]", "error: overflows int"}, {"[-1.0]", "-1"}}},
      {"Bool",
       {{"[true]", "true"},
        {"[null]", "false"},
        {"[1]", "error: argument 1 (on): json: cannot unmarshal number into bool"}}},
      {"Text",
       {{"[\"a<b\"]", "\"a\\u003cb\""},
        {"[null]", "\"\""},
        {"[{}]", "error: argument 1 (name): json: cannot unmarshal object into string"}}},
      {"Ids",
       {{"[[1, 2.0, 3]]", "[1,2,3]"},
        {"[null]", "[]"},
        {"[[]]", "[]"},
        {"[[1, 2.5]]", "error: Ids: argument 1 (ids): [1]: json: cannot unmarshal number 2.5 into int64"},
        {"[{\"a\": 1}]", "error: cannot unmarshal object into a list"}}},
      {"Group",
       {{R"([{"id": 3, "NAME": "g", "unknown": [1, 2]}])", "3|g"},
        {"[null]", "0|"},
        {R"([{"id": "3"}])", "error: Group: argument 1 (group): json: id: cannot unmarshal string"},
        {"[[]]", "error: cannot unmarshal array into Group"}}},
      {"Pair", {{"[5, \"x\"]", "\"x#5\""}, {"[null, null]", "\"#0\""}, {"[5, 6]", "error: argument 2 (name)"}}},
  };
  Registry r = echoes();
  for (const auto& [op, cases] : table) {
    for (const auto& c : cases) {
      SCOPED_TRACE(op + " " + c.args);
      Reply reply = r.call(op, parse(c.args));
      if (c.want.starts_with("error: ")) {
        ASSERT_FALSE(reply) << *reply;
        // substr(7) cuts off the "error: " marker, which is not part of the real message.
        EXPECT_NE(reply.error().message().find(c.want.substr(7)), std::string::npos) << reply.error().message();
      } else if (op == "Group") {
        ASSERT_TRUE(reply) << reply.error().message();
        // The reply is parsed and two members are compared, so the test does not depend on member
        // order or on other members of the object.
        json g = parse(*reply);
        EXPECT_EQ(std::to_string(g["id"].get<std::int64_t>()) + "|" + g["name"].get<std::string>(), c.want);
      } else {
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(*reply, c.want);
      }
    }
  }
}

TEST(RegistryTest, NullArgumentListCountsAsNoArguments) {
  Registry r;
  r.add("Zero", [] { return 1; });
  EXPECT_EQ(r.call("Zero", json()).value(), "1");
  EXPECT_EQ(r.callText("Zero", "[]").value(), "1");
  // An empty object has size 0, so the count check would let it pass; it is the array check in
  // call that refuses it.
  EXPECT_FALSE(r.call("Zero", parse("{}")));
  EXPECT_FALSE(r.callText("Zero", "[1,"));
}

TEST(RegistryTest, ReturnKindsBecomeReplies) {
  Registry r;
  r.add("Void", [] {});
  r.add("Ok", [] { return common::Status(); });
  r.add("Fails", [] { return common::Status(common::fail("出错了")); });
  r.add("Value", [] { return common::Result<std::vector<std::string>>(std::vector<std::string>{}); });
  r.add("NoValue", [] { return common::Result<std::int64_t>(common::fail("没有")); });
  // JSON has no way to write NaN, so the operation succeeds but encoding its result has to give an
  // error.
  r.add("NaN", [] { return std::numeric_limits<double>::quiet_NaN(); });
  EXPECT_EQ(r.call("Void", json::array()).value(), "null");
  EXPECT_EQ(r.call("Ok", json::array()).value(), "null");
  EXPECT_EQ(r.call("Fails", json::array()).error().message(), "出错了");
  EXPECT_EQ(r.call("Value", json::array()).value(), "[]");
  EXPECT_EQ(r.call("NoValue", json::array()).error().message(), "没有");
  EXPECT_FALSE(r.call("NaN", json::array()));
}

TEST(RegistryTest, ThrowingOperationBecomesAnErrorAndIsReported) {
  Registry r;
  std::vector<std::string> faults;
  r.setFaultFunc([&](std::string_view op, std::string_view what) {
    faults.push_back(std::string(op) + ": " + std::string(what));
  });
  // The explicit return type is needed because a body that only throws would otherwise be deduced
  // as void.
  r.add("Throws", {"n"}, [](int n) -> int { throw std::runtime_error("boom " + std::to_string(n)); });
  r.add("ThrowsOther", [] { throw 42; });
  Reply reply = r.call("Throws", parse("[3]"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Throws: internal error: boom 3");
  EXPECT_FALSE(r.call("ThrowsOther", json::array()));
  // The callback receives the bare exception text, without the "internal error" wording of the
  // reply. An int has no what(), so the second entry carries the fixed text.
  EXPECT_EQ(faults, (std::vector<std::string>{"Throws: boom 3", "ThrowsOther: unknown exception"}));
  // The registry still answers afterwards.
  EXPECT_FALSE(r.call("Throws", parse("[\"x\"]")));
}

TEST(RegistryTest, UnknownOperationAndDoubleNames) {
  Registry r;
  r.add("A", [] {});
  EXPECT_EQ(r.call("B", json::array()).error().message(), "unknown operation \"B\"");
  // The clash throws before the map changes, so names() below still lists "A" once.
  EXPECT_THROW(r.add("A", [] {}), std::logic_error);
  EXPECT_TRUE(r.has("A"));
  EXPECT_EQ(r.names(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace corvane::app
