/*
 * Makes a randomly named folder when the object is built and deletes the tree when it is
 * destroyed. The constructor throws if it gets no folder, so a finished object has its own path_,
 * which file() extends.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/files.h"

namespace corvane::testing {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  std::random_device rd;
  // Two draws form the 64-bit seed, the first in the upper half.
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = base / ("corvane-test-" + std::to_string(gen() % 1000000000000ULL));
    // create_directory reports false when the name is taken: try another.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    // A set ec is a real error, such as a missing base folder, which another name would not cure.
    if (ec) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name under " + base.string());
}

TempDir::~TempDir() {
  // A destructor should not throw, so a failed removal is recorded as a test failure.
  if (auto st = common::removeAll(path_); !st) ADD_FAILURE() << "TempDir clean-up: " << st.error().message();
}

std::filesystem::path TempDir::file(std::string_view name) const { return path_ / common::pathFromUtf8(name); }

}  // namespace corvane::testing
