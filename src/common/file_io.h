#pragma once
// Operating-system steps behind common/files.h, one implementation per
// platform (linux/, win/). Error texts name the operation, the path and the
// system's reason, like Go's *PathError ("open /x: No such file or
// directory"); a missing file carries common::kNotExistCode.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/files.h"

namespace corvane::common::detail {

// Code of the error when an exclusive create finds the file there.
inline constexpr char kExistsCode[] = "exists";

// Reads p whole. regularOnly: anything but a regular file (a FIFO, a
// device, a folder) is refused with kNotRegularCode without blocking, and a
// link whose target is missing is an error without kNotExistCode. A file
// longer than maxBytes is refused with kTooLargeCode. Running out of memory
// is an error, never an exception.
[[nodiscard]] Result<std::string> readWhole(const std::filesystem::path& p, std::size_t maxBytes, bool regularOnly);

// "<pid>-<thread id>": the part of a temporary file's name that no other
// live writer (process or thread) shares.
std::string writerTag();

// Writes what produce hands its sink, piece by piece in order, to p. The
// first failed write or a failing produce ends it with that error.
// exclusive: the file must not exist yet (O_EXCL / CREATE_NEW), and a link
// at p counts as existing, never followed; otherwise it is created or
// truncated. durable: flushed to the disk before closing. mode applies on
// POSIX when the file is created.
[[nodiscard]] Status writeStream(const std::filesystem::path& p, const FileProducer& produce, int mode, bool exclusive,
                                 bool durable);

// The same with the bytes at hand.
[[nodiscard]] inline Status writeWhole(const std::filesystem::path& p, std::string_view data, int mode, bool exclusive,
                                       bool durable) {
  return writeStream(
      p, [data](const FileSink& sink) { return sink(data); }, mode, exclusive, durable);
}

// Removes a file or a link; a missing path is fine; a real directory is an
// error and is left alone.
[[nodiscard]] Status removeFileIfExists(const std::filesystem::path& p);

}  // namespace corvane::common::detail
