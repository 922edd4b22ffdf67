#pragma once
// Windows path rules as pure functions, so that names from outside (rule-set
// values, backup entries, dropped files) are judged the way Windows will
// read them, on every system. Paths are UTF-8; both '\\' and '/' separate.

#include <string>
#include <string_view>

namespace corvane::platform {

// The length of the leading volume name: "C:" (2), "\\\\host\\share",
// "\\\\?\\C:", "\\\\.\\pipe", "\\\\?\\UNC\\host\\share"; 0 when there is none.
std::size_t windowsVolumeNameLength(std::string_view path);

// The shortest path naming the same file by lexical processing alone:
// separators become '\\' and runs of them one, "." elements go, ".." removes
// the element before it (a ".." at the root goes, leading ".." of a relative
// path stay), the volume name is kept, an empty result is ".". A relative
// path whose first element holds a colon gets ".\\" in front so that it is
// not read as a drive.
std::string cleanWindowsPath(std::string_view path);

// True when name, one path element, is a reserved device name: CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9 (also with the superscript digits ¹ ² ³),
// CONIN$ and CONOUT$, in any letter case, also followed by an extension or a
// colon and by trailing blanks ("nul.txt", "CON ", "com1:x").
bool isReservedWindowsName(std::string_view name);

// True when path stays inside the folder it is taken relative to: not
// empty, no volume, no leading separator, no colon anywhere, no reserved
// device name as any element, and not escaping upwards through "..".
bool isLocalWindowsPath(std::string_view path);

}  // namespace corvane::platform
