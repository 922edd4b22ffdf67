/*
 * Turns the task tool's bytes into text and that text into a tree of XmlElement, and escapes text
 * for the way back. The usual path is decodeToolOutput, then parseXml, then parseXmlBool on the
 * text of single elements. The parser is a Reader that walks once through the document with a
 * single position and calls itself for each child element. The first error ends the parse and is
 * passed up unchanged.
 */
#include "sys/task_xml.h"

#include <cstdint>

#include "common/text.h"
#include "common/utf8.h"

namespace corvane::sys {
namespace {

// Bounds the recursion of element(). The root has depth 1, so 64 nested elements are read and the
// 65th is refused.
constexpr int kMaxDepth = 64;

// Names end at a delimiter rather than being checked letter by letter, so the bytes of non-ASCII
// letters pass, and so does the colon of a prefix. NUL needs its own test because the delimiter
// list does not contain it.
bool isNameChar(char c) { return c != '\0' && std::string_view(" \t\r\n/>=<\"'&").find(c) == std::string_view::npos; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Holds only a view, so the document must outlive the Reader. pos_ moves forward only and never
// passes the end of s_, which at() relies on because substr throws beyond the end.
class Reader {
 public:
  explicit Reader(std::string_view doc) : s_(doc) {}

  common::Result<XmlElement> document() {
    // Skip what comes before the first element: the declaration, comments,
    // a document type and blank text.
    for (;;) {
      // Text before the first element is stepped over whatever it holds; a document without any
      // '<' ends here.
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return bad("no element");
      pos_ = lt;
      if (at("<?")) {
        if (!skipPast("?>")) return bad("unclosed processing instruction");
      } else if (at("<!--")) {
        if (!skipPast("-->")) return bad("unclosed comment");
      } else if (at("<!")) {
        if (!skipDirective()) return bad("unclosed directive");
      } else {
        XmlElement root;
        if (auto s = element(root, 1); !s) return std::unexpected(std::move(s.error()));
        return root;
      }
    }
  }

 private:
  bool at(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  bool skipPast(std::string_view end) {
    const auto e = s_.find(end, pos_);
    if (e == std::string_view::npos) return false;
    pos_ = e + end.size();
    return true;
  }

  // <!DOCTYPE ...> with an internal subset in brackets.
  bool skipDirective() {
    // A '>' inside the brackets belongs to an inner declaration. In "<!DOCTYPE a [<!ENTITY b
    // 'c'>]>" the first '>' is met with brackets at 1 and passed over, the second at 0 and ends
    // the directive. Entities declared there are not learned, so using one is an error in
    // appendText.
    int brackets = 0;
    for (pos_ += 2; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (c == '>' && brackets <= 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }

  std::string_view name() {
    const auto start = pos_;
    while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  static std::string localName(std::string_view n) {
    // "t:Task" gives "Task"; a name without a colon is kept whole.
    const auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
  }

  std::unexpected<common::Error> bad(std::string_view what) const {
    // The byte is where pos_ stands. appendText does not move it, so for a faulty reference it is
    // the start of the text run or attribute value around it.
    return common::fail("XML syntax error at byte " + std::to_string(pos_) + ": " + std::string(what));
  }

  // At "<name": reads the element up to its end tag.
  common::Status element(XmlElement& out, int depth) {
    if (depth > kMaxDepth) return bad("elements nested too deep");
    ++pos_;
    // Kept with its prefix for comparison with the end tag; only out.name loses the prefix.
    const std::string_view tag = name();
    if (tag.empty()) return bad("expected an element name");
    out.name = localName(tag);
    // Attributes: read and dropped.
    for (;;) {
      skipBlanks();
      if (pos_ >= s_.size()) return bad("unexpected end in a tag");
      if (at("/>")) {
        pos_ += 2;
        return {};
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (name().empty()) return bad("expected an attribute name");
      skipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '=') return bad("expected = after an attribute name");
      ++pos_;
      skipBlanks();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return bad("unquoted attribute value");
      const char quote = s_[pos_++];
      const auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return bad("unclosed attribute value");
      // The value is resolved and thrown away, so that a broken reference in an attribute is still
      // an error.
      std::string ignored;
      if (auto s = appendText(s_.substr(pos_, end - pos_), ignored); !s) return s;
      pos_ = end + 1;
    }
    // Content.
    for (;;) {
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return bad("unclosed element " + std::string(tag));
      // Text around children is joined: "<a>x<b/>y</a>" gives a the text "xy".
      if (auto s = appendText(s_.substr(pos_, lt - pos_), out.text); !s) return s;
      pos_ = lt;
      if (at("</")) {
        pos_ += 2;
        // Prefixes must match too: "</Task>" does not close "<t:Task>".
        if (name() != tag) return bad("mismatched end tag, expected </" + std::string(tag) + ">");
        skipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != '>') return bad("unclosed end tag");
        ++pos_;
        return {};
      }
      // CDATA and comments also begin with "<!", so both must be tested before the general
      // directive, which is an error here.
      if (at("<![CDATA[")) {
        const auto start = pos_ + 9;
        if (!skipPast("]]>")) return bad("unclosed CDATA section");
        // Copied raw, without resolving references. For "<![CDATA[ab]]>" at position 0, start is 9
        // and pos_ is 14 afterwards, leaving 14 - 3 - 9 = 2 bytes.
        out.text.append(s_.substr(start, pos_ - 3 - start));
      } else if (at("<!--")) {
        if (!skipPast("-->")) return bad("unclosed comment");
      } else if (at("<?")) {
        if (!skipPast("?>")) return bad("unclosed processing instruction");
      } else if (at("<!")) {
        return bad("unexpected directive inside an element");
      } else {
        // The reference to the new child stays valid during the call, because the recursion adds
        // only to the child's own children.
        if (auto s = element(out.children.emplace_back(), depth + 1); !s) return s;
      }
    }
  }

  // Appends character data with its references resolved and "\r\n" and a
  // lone "\r" read as "\n".
  common::Status appendText(std::string_view raw, std::string& out) const {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      // Only literal carriage returns are changed; one written as "&#13;" is appended below as it
      // is.
      if (c == '\r') {
        out.push_back('\n');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        continue;
      }
      if (c != '&') {
        out.push_back(c);
        continue;
      }
      const auto semi = raw.find(';', i);
      if (semi == std::string_view::npos) return bad("unterminated character reference");
      const std::string_view ref = raw.substr(i + 1, semi - i - 1);
      // Leaves i on the semicolon, and the loop's increment steps past it.
      i = semi;
      if (ref == "lt") {
        out.push_back('<');
      } else if (ref == "gt") {
        out.push_back('>');
      } else if (ref == "amp") {
        out.push_back('&');
      } else if (ref == "apos") {
        out.push_back('\'');
      } else if (ref == "quot") {
        out.push_back('"');
      } else if (ref.size() >= 2 && ref[0] == '#') {
        // "&#x42;" has the digits "42" in base 16, which is 66, the letter B; "&#65;" is read in
        // base 10 and gives A.
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        auto n = common::parseUint(digits, hex ? 16 : 10, 32);
        // Zero, surrogates and values above 0x10FFFF are refused, as none of them can be written
        // as a character of the text.
        if (digits.empty() || !n.ok() || n.value == 0 || n.value > 0x10FFFF ||
            (n.value >= 0xD800 && n.value <= 0xDFFF)) {
          return bad("invalid character reference &" + std::string(ref) + ";");
        }
        common::appendRune(out, static_cast<char32_t>(n.value));
      } else {
        return bad("unknown entity &" + std::string(ref) + ";");
      }
    }
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool inCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string fromUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Stops before an odd last byte, which is dropped. The bytes DC 00 give 0x00DC in little-endian
  // order.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
  }
  return common::fromUtf16(units);
}

}  // namespace

common::Result<XmlElement> parseXml(std::string_view doc) { return Reader(doc).document(); }

std::string escapeXmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const common::Rune r = common::decodeRune(s, i);
    const std::string_view raw = s.substr(i, r.width);
    i += r.width;
    switch (r.value) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // A width of 1 tells a byte that failed to decode from a real U+FFFD, which takes three
        // bytes and is copied like other text.
        if (!inCharacterRange(r.value) || (r.value == common::kReplacementChar && r.width == 1)) {
          common::appendRune(out, common::kReplacementChar);
        } else {
          out.append(raw);
        }
    }
  }
  return out;
}

common::Result<bool> parseXmlBool(std::string_view s) {
  // Tested before trimming: an empty string is false, but one of blanks only trims to nothing,
  // matches no word and is an error.
  if (s.empty()) return false;
  const std::string_view t = common::trimSpace(s);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == no) return false;
  }
  return common::fail("strconv.ParseBool: parsing " + common::quote(t) + ": invalid syntax");
}

std::string decodeToolOutput(std::string_view bytes, const std::function<std::string(std::string_view)>& oem) {
  if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  // Must come before the UTF-8 test, because ASCII text in UTF-16 is also valid UTF-8 with zero
  // bytes in it. "<" is 3C 00 in little-endian and 00 3C in big-endian order.
  if (bytes.size() >= 2) {
    const bool zero0 = bytes[0] == '\0';
    const bool zero1 = bytes[1] == '\0';
    if (zero1 && !zero0) return fromUtf16(bytes, false);
    if (zero0 && !zero1) return fromUtf16(bytes, true);
  }
  // Without oem, bytes that are not valid UTF-8 are returned unchanged; FolderTaskTool calls it
  // that way.
  if (common::validUtf8(bytes) || !oem) return std::string(bytes);
  return oem(bytes);
}

}  // namespace corvane::sys
