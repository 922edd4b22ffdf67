#pragma once
// Error values for failed Win32 file calls, in Go's *PathError form.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/file_io.h"
#include "common/win/win_text.h"

namespace corvane::common::detail {

// "<op> <path>: <system text>", with kNotExistCode / kExistsCode for the
// errors that callers test for and "win32:<n>" otherwise.
inline Error pathError(std::string_view op, const std::filesystem::path& p, DWORD err) {
  std::string code = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? std::string(kNotExistCode)
                     : (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)  ? std::string(kExistsCode)
                                                                                  : "win32:" + std::to_string(err);
  return Error(std::string(op) + " " + pathToUtf8(p) + ": " + win::errorText(err), std::move(code));
}

inline bool isNotFound(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// An owned HANDLE from CreateFileW.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Hands the handle to a new owner.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  // Closes now so that the caller sees the error of CloseHandle.
  bool close() {
    BOOL r = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return r != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace corvane::common::detail
