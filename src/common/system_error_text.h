#pragma once
// How a Windows system error code becomes text, kept apart from the Win32
// calls so that the rules are tested everywhere.

#include <functional>
#include <optional>
#include <string>

namespace corvane::common {

// The system's message for code: in English when the system has that
// language, else in the user's language, else "winapi error #<code>".
// lookup(true) asks for the English message, lookup(false) for the user's
// language; nothing when there is none. Trailing line ends, blanks and the
// final period are dropped, so the text reads well after a colon.
std::string windowsErrorText(unsigned long code, const std::function<std::optional<std::string>(bool english)>& lookup);

// The text of a Windows system error code on this system: windowsErrorText
// with the system's messages on Windows; "winapi error #<code>" elsewhere,
// where there are no such messages.
std::string systemErrorText(unsigned long code);

}  // namespace corvane::common
