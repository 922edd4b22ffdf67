#include "service/strict_json.h"

#include <unordered_set>
#include <vector>

#include "common/text.h"

namespace corvane::service {
namespace {

using common::json;

// A refusal found while the parser runs; it leaves the parser through its
// callback and never leaves this file.
struct Refusal {
  std::string text;
};

// The non-ASCII letters whose Go fold (upper case of the lower case) is an
// ASCII letter, with that letter in lower case.
struct FoldingLetter {
  std::string_view utf8;
  char ascii;
};
constexpr FoldingLetter kFoldingLetters[] = {
    {"\u017F", 's'},  // LATIN SMALL LETTER LONG S
    {"\u212A", 'k'},  // KELVIN SIGN
    {"\u0130", 'i'},  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    {"\u0131", 'i'},  // LATIN SMALL LETTER DOTLESS I
};

}  // namespace

std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    bool folded = false;
    for (const auto& f : kFoldingLetters) {
      if (key.substr(i, f.utf8.size()) == f.utf8) {
        out.push_back(f.ascii);
        i += f.utf8.size();
        folded = true;
        break;
      }
    }
    if (!folded) out.push_back(key[i++]);
  }
  return out;
}

bool hasFoldingLetter(std::string_view key) {
  for (const auto& f : kFoldingLetters) {
    if (key.find(f.utf8) != std::string_view::npos) return true;
  }
  return false;
}

common::Result<json> readStrictJson(std::string_view text, int maxDepth) {
  if (text.starts_with("\xEF\xBB\xBF")) return common::fail("invalid JSON: byte-order mark");
  // The folded keys of every object being read, innermost last.
  std::vector<std::unordered_set<std::string>> keys;
  int depth = 0;
  auto check = [&](int, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (++depth > maxDepth) throw Refusal{"JSON nested deeper than " + std::to_string(maxDepth) + " levels"};
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        --depth;
        break;
      case json::parse_event_t::array_end: --depth; break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const json::string_t&>();
        if (!keys.back().insert(foldKey(key)).second) throw Refusal{"duplicate key " + common::quote(key)};
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const Refusal& r) {
    return common::fail(r.text);
  } catch (const json::parse_error& e) {
    // No excerpt of the text: it may hold credentials.
    return common::fail("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const json::out_of_range&) {
    return common::fail("invalid JSON: number out of range");
  } catch (const std::bad_alloc&) {
    return common::fail("invalid JSON: out of memory");
  } catch (const std::exception&) {
    return common::fail("invalid JSON");
  }
}

}  // namespace corvane::service
