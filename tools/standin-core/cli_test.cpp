// The one-shot commands: version and rule-set compile / match.

#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace standin::testing {
namespace {

// Binary mode keeps the bytes as they are on disk, which matters for compiled rule sets. A file
// that can't be opened gives an empty string, so a missing output fails the caller's prefix check
// instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is closed when the function returns, so a command
// run afterwards sees the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Looks for a substring in each output line, so callers need not know which line carries the text
// or what precedes it. No output counts as no match.
bool anyLineContains(const RunResult& r, const std::string& text) {
  for (const auto& line : r.lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(VersionCommand, PrintsTheLinesTheCoreInformationReads) {
  TempDir dir;
  auto r = runOnce(dir, {"version"});
  ASSERT_EQ(r.code, 0);
  // Stops the test here, because indexing an empty vector on the next line would be undefined.
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0], "sing-box version 1.14.0");
  for (const char* key : {"Environment: ", "Tags: ", "Revision: ", "CGO: "}) {
    EXPECT_TRUE(anyLineContains(r, key)) << key;
  }
}

TEST(VersionCommand, TakesTheVersionFromTheSwitch) {
  TempDir dir;
  auto r = runOnce(dir, {"version"}, {{"STANDIN_VERSION", "1.13.0-beta.2"}});
  ASSERT_EQ(r.code, 0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0], "sing-box version 1.13.0-beta.2");
}

TEST(Commands, UnknownCommandIsAStartError) {
  TempDir dir;
  auto r = runOnce(dir, {"frobnicate"});
  EXPECT_EQ(r.code, 1);
  // Exactly one line is expected: the failure is reported once, with nothing before or after it.
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with("FATAL[0000] ")) << r.lines[0];
}

const char* kSource = R"({"version":2,"rules":[
  {"domain":["exact.example"]},
  {"domain_suffix":["suffix.example"]},
  {"domain_suffix":[".dot.example"]},
  {"domain_keyword":["kw"]},
  {"domain_regex":["^re[0-9]+\\.example$"]},
  {"ip_cidr":["10.0.0.0/8","192.168.1.1","2001:db8::/32"]},
  {"process_name":["never.exe"]}
]})";

TEST(RuleSetCommand, CompiledFileStartsWithSrsAndMatchFindsTheRules) {
  TempDir dir;
  writeFile(dir.file("src.json"), kSource);
  auto compiled = runOnce(dir, {"rule-set", "compile", "--output", dir.file("out.srs"), dir.file("src.json")});
  ASSERT_EQ(compiled.code, 0);
  // An assertion rather than an expectation, since every match below reads this file.
  ASSERT_TRUE(readFile(dir.file("out.srs")).starts_with("SRS"));

  struct Case {
    const char* text;
    bool hit;
  };
  for (auto [text, hit] : std::vector<Case>{
           {"exact.example", true},
           {"sub.exact.example", false},  // domain is exact
           {"suffix.example", true},
           {"a.b.suffix.example", true},
           {"xsuffix.example", false},  // a longer label is not a subdomain
           {"dot.example", false},      // a leading dot wants a subdomain
           {"a.dot.example", true},
           {"has-kw-inside.test", true},
           {"re42.example", true},
           {"re.example", false},
           {"10.20.30.40", true},
           {"192.168.1.1", true},
           {"192.168.1.2", false},
           {"2001:db8::7", true},
           {"never.exe", false},     // process names never match a text
           {"EXACT.Example", true},  // names compare without case
           {"plain.test", false},
       }) {
    // The exit code is 0 for a hit and a miss alike; only the "match rules" line in the output
    // tells them apart.
    auto r = runOnce(dir, {"rule-set", "match", "-f", "binary", dir.file("out.srs"), text});
    EXPECT_EQ(r.code, 0) << text;
    EXPECT_EQ(anyLineContains(r, "match rules"), hit) << text;
  }
}

TEST(RuleSetCommand, InvertedRuleHoldsForWhatItDoesNotName) {
  TempDir dir;
  writeFile(dir.file("src.json"),
            R"({"version":2,"rules":[{"domain":["a.example"],"ip_cidr":["10.0.0.0/8"],"invert":true}]})");
  ASSERT_EQ(runOnce(dir, {"rule-set", "compile", "--output", dir.file("out.srs"), dir.file("src.json")}).code, 0);
  for (auto [text, hit] : std::vector<std::pair<const char*, bool>>{
           {"a.example", false}, {"10.1.1.1", false}, {"b.example", true}, {"11.1.1.1", true}}) {
    auto r = runOnce(dir, {"rule-set", "match", "-f", "binary", dir.file("out.srs"), text});
    EXPECT_EQ(anyLineContains(r, "match rules"), hit) << text;
  }
}

TEST(RuleSetCommand, MatchReadsTheSourceFormatToo) {
  TempDir dir;
  writeFile(dir.file("src.json"), R"({"version":1,"rules":[{"domain":["a.example"]}]})");
  auto r = runOnce(dir, {"rule-set", "match", "-f", "source", dir.file("src.json"), "a.example"});
  EXPECT_EQ(r.code, 0);
  // The line names the position of the rule in the list, counted from 0, and the condition that
  // matched.
  EXPECT_TRUE(anyLineContains(r, "match rules.[0]: domain=a.example"));
}

TEST(RuleSetCommand, CompileRefusesWhatIsNotASourceRuleSet) {
  TempDir dir;
  // In order: a web page, a YAML list, a misspelled key, an unsupported version, no version, a
  // broken regex, an IPv4 prefix over 32 and numbers where names belong.
  for (const char* text : {
           "<html><body>not found</body></html>",
           "payload:\n  - '+.example.com'\n",
           R"({"version":2,"rules":[{"domian":["typo.example"]}]})",
           R"({"version":9,"rules":[]})",
           R"({"rules":[]})",
           R"({"version":2,"rules":[{"domain_regex":["(unclosed"]}]})",
           R"({"version":2,"rules":[{"ip_cidr":["10.0.0.0/33"]}]})",
           R"({"version":2,"rules":[{"domain":[1,2]}]})",
       }) {
    writeFile(dir.file("bad.json"), text);
    // Clears any output of an earlier round, so the existence check below speaks for this input
    // alone. Removing a file that is not there is no error.
    std::filesystem::remove(dir.file("bad.srs"));
    auto r = runOnce(dir, {"rule-set", "compile", "--output", dir.file("bad.srs"), dir.file("bad.json")});
    EXPECT_EQ(r.code, 1) << text;
    ASSERT_FALSE(r.lines.empty()) << text;
    EXPECT_TRUE(r.lines.back().starts_with("FATAL[0000] ")) << text;
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.srs"))) << text;
  }
}

TEST(RuleSetCommand, MatchFailsOnAFileThatIsNotCompiled) {
  TempDir dir;
  writeFile(dir.file("src.json"), R"({"version":2,"rules":[{"domain":["a.example"]}]})");
  // The source itself is valid; it fails only because it is read as binary.
  auto r = runOnce(dir, {"rule-set", "match", "-f", "binary", dir.file("src.json"), "a.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(anyLineContains(r, "match rules"));
  auto missing = runOnce(dir, {"rule-set", "match", "-f", "binary", dir.file("missing.srs"), "a.example"});
  EXPECT_EQ(missing.code, 1);
  // Three further bytes follow the same "SRS" prefix, so the prefix alone must not be enough for a
  // file to be accepted.
  writeFile(dir.file("foreign.srs"), std::string("SRS\x03\x78\x9c", 6));  // the real core's form
  auto foreign = runOnce(dir, {"rule-set", "match", "-f", "binary", dir.file("foreign.srs"), "a.example"});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_FALSE(anyLineContains(foreign, "match rules"));
}

}  // namespace
}  // namespace standin::testing
