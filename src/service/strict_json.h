#pragma once
// The service's own JSON reader for what arrives on its pipe. The core reads
// its configuration with Go's rules: keys match without regard to case, and
// also after Unicode folding (the long s "ſ" matches "s", the Kelvin sign
// "K" matches "k"). A document whose keys repeat under those rules means one
// thing to the gate and another to the core, so such a document is refused
// here instead of being resolved one way or the other.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::service {

// Deepest nesting of objects and lists accepted on the pipe.
inline constexpr int kMaxJsonDepth = 512;

// The key as Go's JSON reader compares keys: ASCII letters folded to lower
// case, and the four non-ASCII letters that fold onto ASCII letters
// (U+017F, U+212A, U+0130, U+0131) replaced by them.
std::string foldKey(std::string_view key);

// True when the key holds a non-ASCII letter that folds onto an ASCII one.
bool hasFoldingLetter(std::string_view key);

// Parses text (RFC 8259, valid UTF-8 only, no byte-order mark) into a tree.
// Refused: invalid syntax or UTF-8, nesting deeper than maxDepth, and an
// object whose keys repeat after folding (exact repeats included).
[[nodiscard]] common::Result<common::json> readStrictJson(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace corvane::service
