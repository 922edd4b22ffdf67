#include "platform/winpath.h"

#include <vector>

namespace corvane::platform {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalAsciiUpper(std::string_view s, std::string_view upperWord) {
  if (s.size() != upperWord.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (upper(s[i]) != upperWord[i]) return false;
  }
  return true;
}

// The index of the separator that ends the element starting at from.
std::size_t elementEnd(std::string_view p, std::size_t from) {
  while (from < p.size() && !isSep(p[from])) ++from;
  return from;
}

bool isReservedBase(std::string_view base) {
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalAsciiUpper(base, word)) return true;
  }
  if (base.size() < 4) return false;
  if (!equalAsciiUpper(base.substr(0, 3), "COM") && !equalAsciiUpper(base.substr(0, 3), "LPT")) return false;
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Windows counts the superscript digits one to three as digits too.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

std::size_t windowsVolumeNameLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() < 3 || !isSep(p[0]) || !isSep(p[1])) return 0;
  // Device paths: \\.\X and \\?\X, with \\?\UNC\host\share as a UNC path.
  if ((p[2] == '.' || p[2] == '?') && (p.size() == 3 || isSep(p[3]))) {
    if (p.size() <= 4) return p.size();
    std::size_t end = elementEnd(p, 4);
    if (equalAsciiUpper(p.substr(4, end - 4), "UNC") && end < p.size()) {
      std::size_t host = elementEnd(p, end + 1);
      return host < p.size() ? elementEnd(p, host + 1) : host;
    }
    return end;
  }
  // \\host\share
  std::size_t host = elementEnd(p, 2);
  if (host == 2) return 0;
  if (host >= p.size()) return host;
  return elementEnd(p, host + 1);
}

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t volLen = windowsVolumeNameLength(path);
  std::string volume(path.substr(0, volLen));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A UNC volume stands alone; a drive or nothing becomes "C:." or ".".
    if (volLen > 2) return volume;
    return volume + ".";
  }
  const bool rooted = isSep(rest[0]);
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t end = elementEnd(rest, i);
    std::string_view part = rest.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "\\" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  // "a:b" alone would read as a drive once the volume is gone.
  if (volLen == 0 && !rooted && !parts.empty() && parts.front().find(':') != std::string_view::npos) {
    out = ".\\" + out;
  }
  return volume + out;
}

bool isReservedWindowsName(std::string_view name) {
  std::string_view base = name.substr(0, name.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return isReservedBase(base);
}

bool isLocalWindowsPath(std::string_view path) {
  if (path.empty() || isSep(path[0])) return false;
  if (path.find(':') != std::string_view::npos) return false;
  bool hasDots = false;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = elementEnd(path, i);
    std::string_view part = path.substr(i, end - i);
    if (part == "." || part == "..") hasDots = true;
    if (isReservedWindowsName(part)) return false;
    i = end + 1;
  }
  if (hasDots) {
    std::string clean = cleanWindowsPath(path);
    if (clean == ".." || clean.starts_with("..\\")) return false;
  }
  return true;
}

}  // namespace corvane::platform
