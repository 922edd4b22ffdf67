/*
 * Checks the conversion from provider bytes to JSON text through its public function alone. A
 * helper folds success and failure into one string, and a single table pairs inputs with the exact
 * string expected, so accepted and refused inputs run through the same loop.
 */
#include "clash/provider_source.h"

#include <gtest/gtest.h>

namespace corvane::clash {
namespace {

// A failure becomes "error: " plus its message. No successful output can be mistaken for one,
// since a converted document begins with a brace.
std::string converted(std::string_view input) {
  auto out = ProviderToSource(input);
  if (!out) return "error: " + out.error().message();
  return *out;
}

// The note is shown when a row fails; the input is a view, so its length comes from the literal.
struct Case {
  const char* note;
  std::string_view input;
  const char* output;
};

// Both constants carry the "error: " prefix that converted() adds, and the messages must match the
// untranslated texts in the converter.
constexpr const char* kNoRules = "error: 规则源里没有能识别的规则";
constexpr const char* kMrs = "error: 不支持 Clash 的 mrs 格式";

// Outputs are compared as whole strings, so key order, the lack of spaces and the escaping of
// characters such as < and & are part of what is fixed here. A change in the JSON writer can
// therefore fail these rows even when the rules themselves are right.
TEST(ProviderToSourceTest, Conversions) {
  // The rows cover the entry shapes first, then quoting and the choice between YAML and lines,
  // then inputs that yield no rules, and last the mrs mark. In the fallback rows the YAML syntax
  // itself turns into domains, such as "- a.com", which shows that the text was really read by
  // lines.
  const Case cases[] = {
      {"payload list: kinds in their fixed order, not input order",
       "payload:\n  - '+.x.example'\n  - 10.0.0.0/8\n  - DOMAIN-KEYWORD,ads\n",
       R"({"rules":[{"domain_suffix":["x.example"]},{"domain_keyword":["ads"]},{"ip_cidr":["10.0.0.0/8"]}],"version":2})"},
      {"single addresses in canonical form, without prefix length",
       "192.168.1.1\n2001:db8::1\n2001:0DB8:0:0::0001\n::1.2.3.4\n",
       R"({"rules":[{"ip_cidr":["192.168.1.1","2001:db8::1","2001:db8::1","::102:304"]}],"version":2})"},
      {"address ranges kept as written", "10.0.0.1/8\n2001:0DB8::/32\n",
       R"({"rules":[{"ip_cidr":["10.0.0.1/8","2001:0DB8::/32"]}],"version":2})"},
      {"invalid ranges and addresses are names", "10.0.0.0/33\n1.2.3\n",
       R"({"rules":[{"domain":["10.0.0.0/33","1.2.3"]}],"version":2})"},
      {"+. and . alone passed over, * alone is a domain", "+.\n.\n*.\n*\n",
       R"({"rules":[{"domain":["*"]}],"version":2})"},
      {"suffix forms", "+.a.example\n*.b.example\n.c.example\n..d\n",
       R"({"rules":[{"domain_suffix":["a.example","b.example","c.example",".d"]}],"version":2})"},
      {"comment line first, one domain a line, CR LF endings, file order kept, duplicates kept",
       "# provider\r\nb.example\r\na.example\r\n\r\n// note\r\nb.example",
       R"({"rules":[{"domain":["b.example","a.example","b.example"]}],"version":2})"},
      {"classical lines: type trimmed and upper-cased, value trimmed, further parts ignored",
       " domain-suffix , x.com , Proxy\nIP-CIDR6,2001:db8::/32,no-resolve\nPROCESS-NAME,chrome.exe\n"
       "DOMAIN,a.com\nDOMAIN-REGEX,^a<b&\nIP-CIDR,1.2.3.4/32\nDOMAIN,,x\nDomain-Keyword,kw",
       R"({"rules":[{"domain":["a.com"]},{"domain_suffix":["x.com"]},{"domain_keyword":["kw"]},)"
       R"({"domain_regex":["^a\u003cb\u0026"]},{"ip_cidr":["2001:db8::/32","1.2.3.4/32"]},)"
       R"({"process_name":["chrome.exe"]}],"version":2})"},
      {"quotation marks trimmed after white space", " \"a.example\" \n'\"b.example\"'\n\"\"\n",
       R"({"rules":[{"domain":["a.example","b.example"]}],"version":2})"},
      {"payload items quoted inside their YAML quotes, null and number items",
       "payload:\n  - \"'+.y.example'\"\n  - ~\n  - 12345\n  - \"# not a rule\"\n",
       R"({"rules":[{"domain":["12345"]},{"domain_suffix":["y.example"]}],"version":2})"},
      {"payload: only in a comment: the YAML is no record, so lines", "# payload: generated\na.com\nb.com\n",
       R"({"rules":[{"domain":["a.com","b.com"]}],"version":2})"},
      {"payload that is not a list of texts: lines", "payload:\n  - a.com\n  - {x: 1}\n",
       R"({"rules":[{"domain":["payload:","- a.com","- {x: 1}"]}],"version":2})"},
      {"YAML that does not decode: lines", "payload: [a.com\n",
       R"({"rules":[{"domain":["payload: [a.com"]}],"version":2})"},
      {"unknown classical types contribute nothing", "GEOIP,CN\nDOMAIN-WILDCARD,*.x.com\nMATCH,DIRECT\n", kNoRules},
      {"empty file", "", kNoRules},
      {"white space and comments only", "  \n# a\n// b\n", kNoRules},
      {"empty payload", "payload:\n", kNoRules},
      {"empty payload list", "payload: []\n", kNoRules},
      {"mrs", "MRS\x01\x02", kMrs},
      {"mrs whatever follows", "MRSpayload:\n  - a.com\n", kMrs},
      {"mrs only as the first bytes", " MRS", R"({"rules":[{"domain":["MRS"]}],"version":2})"},
  };
  for (const Case& c : cases) {
    // The trace names the row, as all rows fail at the same statement below.
    SCOPED_TRACE(c.note);
    EXPECT_EQ(converted(c.input), c.output);
  }
}

}  // namespace
}  // namespace corvane::clash
