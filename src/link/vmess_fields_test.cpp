#include "link/vmess_fields.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "link/steps.h"
#include "link/testing/vmess_reference.h"
#include "testing/testdata.h"

namespace corvane::link {
namespace {

using common::json;

void expectSameAsTree(std::string_view payload) {
  SCOPED_TRACE(::testing::Message() << "payload: " << common::quote(payload));
  const auto want = testing::vmessFieldsFromTree(payload);
  const auto got = readVMessFields(payload);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  std::size_t i = 0;
  for (const auto& [name, member] : testing::kVMessFieldMembers) EXPECT_EQ((*got).*member, (*want)[i++]) << name;
}

// Grammar edges, number forms, escapes, surrogates, invalid UTF-8, nesting
// and repeated keys: accepted and refused exactly as the tree reading does,
// with the same field texts.
TEST(VMessFieldsTest, ReadsAsTheJsonTreeDoes) {
  const std::string deep = std::string(511, '[') + std::string(511, ']');
  const std::string tooDeep = std::string(512, '[') + std::string(512, ']');
  const std::vector<std::string> payloads = {
      R"({"add":"a.com","port":443,"id":"u","ps":" name "})",
      " \t\r\n{ \"add\" : \"a.com\" , \"port\" : \"443\" } \n",
      R"({})",
      R"({"port":443.0,"aid":2,"add":1e2})",
      R"({"port":-0,"aid":-0.0,"add":0,"id":-5,"ps":1.5e-7,"net":1e21,"host":123456789012345678})",
      R"({"port":18446744073709551615,"aid":18446744073709551616,"add":-9223372036854775808,"id":-9223372036854775809})",
      R"({"port":9007199254740993,"aid":9007199254740992,"add":1E+2,"id":1e-400})",
      R"({"port":1e400})",
      R"({"x":[1,{"y":-1e999}]})",
      R"({"port":01})",
      R"({"port":1.})",
      R"({"port":.5})",
      R"({"port":+1})",
      R"({"port":-})",
      R"({"port":1e})",
      R"({"port":1,})",
      R"({"port":1 "add":"a"})",
      R"({"port":1}x)",
      R"({"port":1}{})",
      R"([1,2])",
      R"("text")",
      R"(42)",
      R"()",
      R"(   )",
      R"({"add":true,"port":false,"id":null,"ps":[],"net":{},"host":[1,"a",{"b":null}]})",
      R"({"add":tru})",
      R"({"add":nul})",
      R"({"add":"a","add":"b","port":1,"port":{"x":1}})",
      R"({"a\u0064d":"x","\u0070ort":"1","p\u0073":"\u00fc\u4e2d\ud83d\ude00"})",
      R"({"ps":"\"\\\/\b\f\n\r\t"})",
      R"({"ps":"\x"})",
      R"({"ps":"\u12"})",
      R"({"ps":"\u12G4"})",
      R"({"ps":"a\ud800b","add":"\udc00","id":"\ud800\ud800\udc00","host":"\ud800\u0041","path":"\ud800"})",
      R"({"ps":"\ud800\u12"})",
      R"({"ps":"\u0000x"})",
      std::string("{\"ps\":\"a\x01\"}"),
      std::string("{\"ps\":\"a\x7f\"}"),
      std::string("{\"ps\":\"a\xff\xfe b\",\"add\":\"\xc3\xa9\"}"),
      std::string("{\"p\xffs\":\"a\"}"),
      std::string("{\"ps\":\"a\"}\xff"),
      std::string("\xEF\xBB\xBF{\"ps\":\"a\"}"),
      std::string("{\"ps\":\"\xe3\x80\x80 wide space \xe3\x80\x80\",\"add\":\"\\u00a0x\\u00a0\"}"),
      std::string("{\"ps\":\"a\\\xc3\xa9\"}"),
      std::string("{\"ps\":\"unterminated"),
      std::string("{\"ps\":\"a\"") + std::string(1, '\0') + "}",
      "{\"x\":" + deep + "}",
      "{\"x\":" + tooDeep + "}",
      "{\"x\":" + std::string(600, '[') + "}",
      // Plain parts ending at every place of an eight-byte word, and at the
      // end of the payload.
      R"({"ps":"abcdefg","add":"abcdefgh","id":"abcdefghi","host":"abcdefghijklmnopq","path":""})",
      R"({"ps":"abcdefghijklmnop)",
      std::string("{\"ps\":\"abcdefghij\x01\"}"),
      std::string("{\"ps\":\"abcdefghijklmno\x1f\"}"),
      R"({"ps":"abcdefghijklmnopqrstuvwxyz\"quoted\" \\ tail        "})",
      // Non-ASCII texts, valid or not, with and without escapes; a key with
      // a non-ASCII byte names no field.
      std::string("{\"ps\":\"\xc3\xa9"
                  "abcdefghij\\n\",\"add\":\"0123456789\xe4\xb8\xad\"}"),
      std::string("{\"ps\":\"abcdefgh\\u00e9\xff\xfe ijklmnop\",\"id\":\"\xe2\x82\\u00ac\"}"),
      std::string("{\"host\":\"abcdefgh\xf0\x9f\\u0098 \",\"path\":\"\xed\xa0\x80/p\"}"),
      std::string("{\"p\xc3\xa9s\":\"x\",\"ps\":\"y\",\"add\":{\"\xff\":\"\xfe\"}}"),
      std::string("{\"ps\":\"\xc2\x85 x \xc2\xa0\",\"add\":\" \\t y\\u0085\"}"),
      // Keys that only start like a field's, and fields' keys at the end.
      R"({"adds":"x","add":"y","ps ":"z","portx":1,"Port":2,"allowInsecur":"1","skip-cert-verify2":"1"})",
      R"({"id":"u","allowInsecure":"1","skip-cert-verify":true,"tls":"tls","sni":"s","fp":"f"})",
      R"({"a":1,"fp":"x"})",
      // Integers written as they show, and the ones that do not.
      R"({"port":123456789012345,"aid":1234567890123456,"id":-123456789012345,"ps":-1234567890123456})",
      R"({"port":0,"aid":-1,"add":-0,"id":10,"ps":-0.0,"net":100000000000000000000})",
  };
  for (const std::string& p : payloads) expectSameAsTree(p);
}

// Every vmess link of the golden table and of the link fuzz corpus, and
// every JSON fuzz seed, read the same both ways.
TEST(VMessFieldsTest, CorporaReadAsTheJsonTreeDoes) {
  std::vector<std::string> payloads;
  auto addLink = [&](std::string_view link) {
    if (!link.starts_with("vmess://")) return;
    if (auto decoded = decodeBase64(link.substr(8))) payloads.push_back(*decoded);
  };
  const json rows = json::parse(corvane::testing::testdataFile("links.json"));
  for (const json& row : rows) addLink(row.at("link").get<std::string>());
  const auto corpus =
      corvane::testing::testdataPath("").parent_path().parent_path().parent_path().parent_path() / "fuzz/corpus";
  for (const char* dir : {"link", "json"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / dir)) {
      auto bytes = common::readFile(entry.path());
      ASSERT_TRUE(bytes.has_value()) << entry.path();
      if (std::string_view(dir) == "link") {
        addLink(common::trimSpace(*bytes));
      } else {
        payloads.push_back(*bytes);
      }
    }
  }
  ASSERT_GT(payloads.size(), 10u);
  for (const std::string& p : payloads) expectSameAsTree(p);
}

}  // namespace
}  // namespace corvane::link
