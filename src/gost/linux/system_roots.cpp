/*
 * Points a TLS context at OpenSSL's default certificate locations and reports a failure as a
 * status, not an exception.
 */
#include "gost/system_roots.h"

#include <boost/system/system_error.hpp>

namespace corvane::gost {

common::Status trustSystemRoots(boost::asio::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return common::fail("tls: loading the system's root certificates: " + ec.message());
  return common::ok();
}

}  // namespace corvane::gost
