/*
 * Creates log files and folders through Win32 calls and keeps the HANDLE as an integer in handle_.
 * A failed open leaves handle_ at kNone, the one state that isOpen, write and close test for.
 */
#include <windows.h>

#include <system_error>

#include "logfile/os_file.h"

namespace corvane::logfile {

AppendFile::Open AppendFile::createNew(const std::filesystem::path& p) {
  close();
  // FILE_APPEND_DATA alone makes every write go to the end of the file.
  HANDLE h = ::CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read at once, since a later API call may replace the thread's last error.
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ? Open::Exists : Open::Failed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return Open::Ok;
}

bool AppendFile::write(std::string_view data) {
  if (!isOpen()) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so a longer text goes out in pieces of at most 1 GiB; 2.5
    // GiB takes three calls.
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

void AppendFile::close() {
  if (!isOpen()) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

bool createFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  // create_directories returns false for a folder that already exists, so its result is ignored
  // and is_directory gives the answer.
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace corvane::logfile
