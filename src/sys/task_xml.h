#pragma once
// The little XML the scheduled-task tool speaks: a task document read back
// into a tree of elements, text escaped as XML character data, and the
// tool's output turned into UTF-8 whatever encoding it chose.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::sys {

struct XmlElement {
  std::string name;  // the local name: a namespace prefix is dropped
  std::string text;  // the element's own character data (CDATA included)
  std::vector<XmlElement> children;
};

// Reads the first element of an XML document and everything inside it;
// what follows it is not read. Strict about what it reads: unknown
// entities, unclosed or mismatched tags and nesting deeper than 64 levels
// are errors. Line ends in text read as "\n".
[[nodiscard]] common::Result<XmlElement> parseXml(std::string_view doc);

// Text escaped as XML character data: & < > " ' and tab, line feed and
// carriage return as character references; characters XML cannot hold
// (and invalid UTF-8) as U+FFFD.
std::string escapeXmlText(std::string_view s);

// A truth value as the task document writes it: 1 t T TRUE true True, 0 f
// F FALSE false False (blanks around it ignored; empty is false). Other
// texts are errors.
[[nodiscard]] common::Result<bool> parseXmlBool(std::string_view s);

// A tool's output as UTF-8: by its byte-order mark (UTF-16 LE or BE,
// UTF-8), else UTF-16 LE or BE when its first character has a zero byte,
// else as it is when it is valid UTF-8, else through oem (the console's
// code page).
std::string decodeToolOutput(std::string_view bytes, const std::function<std::string(std::string_view)>& oem);

}  // namespace corvane::sys
