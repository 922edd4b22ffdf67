#pragma once
// Test packages: zip archives written with libzip from (name, content)
// pairs, in the given order, names stored as given (raw bytes).

#include <zip.h>

#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::selfupdate::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the archive; a name ending in "/" becomes a folder entry.
inline void writeZip(const std::filesystem::path& file, const Entries& entries) {
  int err = 0;
  std::filesystem::remove(file);
  zip_t* z = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open " << err;
  // The archive reads the bytes when it is closed: they stay until then.
  std::list<std::string> bytes;
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW), 0) << zip_strerror(z);
      continue;
    }
    const std::string& kept = bytes.emplace_back(content);
    zip_source_t* src = zip_source_buffer(z, kept.data(), kept.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name << ": " << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

}  // namespace corvane::selfupdate::testing
