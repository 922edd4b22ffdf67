#pragma once
// The country database (geoip.db): a MaxMind DB of type "sing-geoip" whose
// records are plain strings, the country code of each network.

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/ip.h"

namespace corvane::geo {

inline constexpr const char* kDatabaseType = "sing-geoip";

class DB {
 public:
  // Opens the file; a database of another type is closed again and refused
  // with "unexpected database type %q".
  [[nodiscard]] static common::Result<DB> Open(const std::filesystem::path& path);

  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  ~DB();

  // The code of the network holding ip (IPv4-mapped IPv6 addresses are
  // looked up as IPv4), normalised by Code; "" when the lookup fails or
  // finds nothing. Safe from several threads at once.
  std::string Country(const common::IpAddr& ip) const;
  // Closes the file; Country finds nothing afterwards.
  void Close();

 private:
  struct Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::geo
