// Win32 file reading and writing behind common/files.h.
#include "common/file_io.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <string>

#include "common/win/os_error.h"

namespace corvane::common::detail {

Result<std::string> readWhole(const std::filesystem::path& p, std::size_t maxBytes, bool regularOnly) {
  FileHandle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // GetFileAttributesW looks at a link itself, not at its target.
    const DWORD attrs = GetFileAttributesW(p.c_str());
    if (regularOnly && isNotFound(err) && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return fail("open " + pathToUtf8(p) + ": symbolic link to a missing file");
    }
    // A folder does not open without backup semantics: it is refused as
    // what it is, not as an access failure.
    if (regularOnly && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(Error("read " + pathToUtf8(p) + ": not a regular file", kNotRegularCode));
    }
    return std::unexpected(pathError("open", p, err));
  }
  // Pipes and character devices are no data files.
  if (regularOnly && GetFileType(h.get()) != FILE_TYPE_DISK) {
    return fail(Error("read " + pathToUtf8(p) + ": not a regular file", kNotRegularCode));
  }
  auto tooLarge = [&] {
    return fail(
        Error("read " + pathToUtf8(p) + ": file larger than " + std::to_string(maxBytes) + " bytes", kTooLargeCode));
  };
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(h.get(), &size) != 0;
  if (sized && static_cast<unsigned long long>(size.QuadPart) > maxBytes) return tooLarge();
  try {
    std::string out;
    if (sized && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
        return std::unexpected(pathError("read", p, GetLastError()));
      if (n == 0) break;
      if (n > maxBytes - out.size()) return tooLarge();
      out.append(buf, n);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("read " + pathToUtf8(p) + ": out of memory");
  }
}

std::string writerTag() { return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetCurrentThreadId()); }

Status writeStream(const std::filesystem::path& p, const FileProducer& produce, int /*mode*/, bool exclusive,
                   bool durable) {
  // A new file is never made through a link or junction already at its
  // name: with the reparse point opened itself, CREATE_NEW finds it there.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (exclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  FileHandle h(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                           flags, nullptr));
  if (!h.valid()) return fail(pathError("open", p, GetLastError()));
  auto sink = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h.get(), data.data(), chunk, &n, nullptr)) return fail(pathError("write", p, GetLastError()));
      data.remove_prefix(n);
    }
    return ok();
  };
  if (auto st = produce(sink); !st) return st;
  if (durable && !FlushFileBuffers(h.get())) return fail(pathError("sync", p, GetLastError()));
  if (!h.close()) return fail(pathError("close", p, GetLastError()));
  return ok();
}

Status removeFileIfExists(const std::filesystem::path& p) {
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (isNotFound(err)) return ok();
    return fail(pathError("stat", p, err));
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // A directory link (symbolic link or junction) is removed itself; a
    // real folder is not ours to delete here.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return fail("remove " + pathToUtf8(p) + ": is a directory");
    if (!RemoveDirectoryW(p.c_str())) return fail(pathError("remove", p, GetLastError()));
    return ok();
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!DeleteFileW(p.c_str())) {
    DWORD err = GetLastError();
    if (!isNotFound(err)) return fail(pathError("remove", p, err));
  }
  return ok();
}

}  // namespace corvane::common::detail
