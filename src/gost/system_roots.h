#pragma once
// The system's trusted root certificates for the relay's TLS: OpenSSL's
// default paths on Linux, the "ROOT" certificate store on Windows (OpenSSL
// there knows no system folder of its own).

#include <boost/asio/ssl/context.hpp>

#include "common/error.h"

namespace corvane::gost {

[[nodiscard]] common::Status trustSystemRoots(boost::asio::ssl::context& ctx);

}  // namespace corvane::gost
