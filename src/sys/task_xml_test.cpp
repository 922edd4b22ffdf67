/*
 * Checks the XML reading, escaping, truth values and output decoding on literal inputs, and then
 * readTaskQuery, which is given whole task documents. The helpers at the top make the bytes: two
 * encode UTF-16 in either order, and latin1 serves as the console's code page wherever a decoder
 * is needed. queried() builds a task document around the three parts that the cases vary, so a row
 * shows only what matters to it.
 */
#include "sys/task_xml.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "sys/autostart.h"

namespace corvane::sys {
namespace {

// Little-endian UTF-16 bytes of an ASCII-and-Latin-1 text.
std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    // Low byte first: U+20AC becomes AC 20.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string utf16be(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    // High byte first: U+20AC becomes 20 AC.
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  }
  return out;
}

// The console's code page of these tests: Latin-1.
std::string latin1(std::string_view s) {
  std::string out;
  // Latin-1 bytes equal their code points, so DC becomes U+00DC, or C3 9C in UTF-8. The unsigned
  // type keeps bytes from 80 up from turning negative.
  for (unsigned char c : s) common::appendRune(out, c);
  return out;
}

TEST(TaskXmlTest, ParseReadsElementsTextAndReferences) {
  // The unfinished "<" at the end would be an error if it were read, so a successful parse shows
  // that reading stops at the root's end tag.
  auto doc = parseXml(
      "<?xml version=\"1.0\"?><!-- c --><t:Task xmlns:t='x' a=\"1 &amp; 2\">"
      "<A>x &lt;&#65;&#x42;&quot;&apos;&gt; <![CDATA[<raw>&amp;]]>\r\ny</A><B/><!-- c --><?pi?></t:Task> trailing <");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->name, "Task");
  // The comment and the processing instruction leave no children, so only A and B count.
  ASSERT_EQ(doc->children.size(), 2u);
  // The references outside the CDATA section are resolved while "&amp;" inside it stays as
  // written, and "\r\n" arrives as a single line feed.
  EXPECT_EQ(doc->children[0].text, "x <AB\"'> <raw>&amp;\ny");
  EXPECT_EQ(doc->children[1].name, "B");

  for (const char* bad : {"", "text only", "<a>", "<a></b>", "<a>&nope;</a>", "<a>&#0;</a>", "<a>&#xD800;</a>",
                          "<a b=c></a>", "<a><![CDATA[x</a>", "<a>&amp</a>"}) {
    EXPECT_FALSE(parseXml(bad)) << bad;
  }
  std::string deep;
  // The 65th open tag is one past the depth limit and is refused before the missing end tags
  // matter.
  for (int i = 0; i < 65; ++i) deep += "<a>";
  EXPECT_FALSE(parseXml(deep));
}

TEST(TaskXmlTest, EscapeTextAsXmlCharacterData) {
  EXPECT_EQ(escapeXmlText("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  // The control character is valid UTF-8 but not allowed in XML, while FF is not UTF-8 at all;
  // both come out as U+FFFD, and the letters around them are copied.
  EXPECT_EQ(escapeXmlText("Ünï \x01 \xff"), "Ünï \xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(TaskXmlTest, BooleansReadAsTheTaskDocumentWritesThem) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True", " true\n"}) EXPECT_EQ(parseXmlBool(yes), true) << yes;
  for (const char* no : {"", "0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseXmlBool(no), false) << no;
  // The result itself is tested, not its value, so these must be errors; a text read as false
  // would not pass.
  for (const char* bad : {"yes", "tRUE", "2", "on"}) EXPECT_FALSE(parseXmlBool(bad)) << bad;
}

TEST(TaskXmlTest, ToolOutputDecodedWhateverItsEncoding) {
  // "<X>Ü</X>" with a non-ASCII letter.
  const std::u16string text = u"<X>\u00DC\u20AC</X>";
  // The text starts with an ASCII "<", whose zero byte lets the two UTF-16 rows without a mark be
  // recognised. In the code page row, DC is followed by "<" and so is not valid UTF-8, which sends
  // it to latin1.
  const std::string utf8 = "<X>\xC3\x9C\xE2\x82\xAC</X>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"utf-16le with mark", "\xFF\xFE" + utf16le(text), utf8},
      {"utf-16be with mark", "\xFE\xFF" + utf16be(text), utf8},
      {"utf-16le", utf16le(text), utf8},
      {"utf-16be", utf16be(text), utf8},
      {"utf-8 with mark", "\xEF\xBB\xBF" + utf8, utf8},
      {"utf-8", utf8, utf8},
      {"code page", "<X>\xDC</X>", "<X>\xC3\x9C</X>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeToolOutput(c.bytes, latin1), c.want);
  }
}

// A queried task as the tool prints it, around the parts that differ.
std::string queried(std::string_view settingsEnabled, std::string_view triggers, std::string_view actions) {
  // The declaration names UTF-16 whatever the bytes are; the parser skips it, so it has no effect
  // on decoding.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <Triggers>" +
         std::string(triggers) + "</Triggers>\r\n  <Settings>" + std::string(settingsEnabled) +
         "<Priority>4</Priority></Settings>\r\n  <Actions Context=\"Author\">" + std::string(actions) +
         "</Actions>\r\n</Task>\r\n";
}

TEST(TaskXmlTest, QueriedTaskRead) {
  // The command is quoted in the document, but the cases expect the path without its quotes.
  const std::string exec = "<Exec><Command>\"C:\\A b\\corvane.exe\"</Command><Arguments>--minimized</Arguments></Exec>";
  const std::string on = "<LogonTrigger><Enabled>true</Enabled><UserId>PC\\alice</UserId></LogonTrigger>";
  struct Case {
    const char* name;
    std::string output;
    std::optional<AutoStartEntry> want;
  };
  // The third field of the expected entry is true when either the settings or the logon trigger is
  // off, and an empty truth value counts as off. With several triggers the last user that is not
  // empty wins: alice, bob and an empty one give bob. A missing program, a text that is no truth
  // value and a broken document all give no entry.
  const Case cases[] = {
      {"enabled", queried("<Enabled>true</Enabled>", on, exec),
       AutoStartEntry{"task", "C:\\A b\\corvane.exe", false, "PC\\alice"}},
      {"settings off", queried("<Enabled>false</Enabled>", on, exec),
       AutoStartEntry{"task", "C:\\A b\\corvane.exe", true, "PC\\alice"}},
      {"only trigger off",
       queried("<Enabled>True</Enabled>", "<LogonTrigger><Enabled> 0 </Enabled></LogonTrigger>", exec),
       AutoStartEntry{"task", "C:\\A b\\corvane.exe", true, ""}},
      {"empty truth value is false", queried("<Enabled></Enabled>", on, exec),
       AutoStartEntry{"task", "C:\\A b\\corvane.exe", true, "PC\\alice"}},
      {"last non-empty user",
       queried(
           "",
           on + "<LogonTrigger><UserId>PC\\bob</UserId></LogonTrigger><LogonTrigger><UserId></UserId></LogonTrigger>",
           exec),
       AutoStartEntry{"task", "C:\\A b\\corvane.exe", false, "PC\\bob"}},
      {"first program of several", queried("", "", exec + "<Exec><Command>D:\\other.exe</Command></Exec>"),
       AutoStartEntry{"task", "C:\\A b\\corvane.exe", false, ""}},
      {"no program", queried("", on, ""), std::nullopt},
      {"no truth value", queried("<Enabled>yes</Enabled>", on, exec), std::nullopt},
      {"broken", "<?xml?><Task><Actions>" + exec, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readTaskQuery(c.output, latin1), c.want);
  }
}

TEST(TaskXmlTest, QueriedTaskWithNonAsciiPathInAnyEncoding) {
  // The tool's output in the console's code page must not read as "no
  // task": the folder's letters come back as the code page has them.
  const std::string doc = queried("", "", "<Exec><Command>C:\\Pr\xDC\\corvane.exe</Command></Exec>");
  // DC followed by a backslash is not valid UTF-8, so the document goes through latin1 before it
  // is parsed.
  auto got = readTaskQuery(doc, latin1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command, "C:\\Pr\xC3\x9C\\corvane.exe");
}

}  // namespace
}  // namespace corvane::sys
