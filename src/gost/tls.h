#pragma once
// TLS under the WebSocket, in one place so that the backend can differ per
// platform: on Linux Asio's OpenSSL stream (linux/tls_openssl.cpp). Another
// backend supplies TlsStream (an Asio-style stream with a client
// async_handshake and a lowest layer of tcp::socket) and the three
// functions below with the same meaning.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/stream.hpp>

#include "common/error.h"
#include "gost/upstream.h"

namespace corvane::gost {

using TlsStream = asio::ssl::stream<tcp::socket>;

struct TlsSettings {
  bool insecure = false;  // skip certificate checks
  // PEM certificates to trust instead of the system's (tests).
  std::string trustPem{};
};

// Settings shared by every connection of one relay.
class TlsClient;

[[nodiscard]] common::Result<std::shared_ptr<TlsClient>> makeTlsClient(const TlsSettings& s);

// A stream over s that speaks TLS with the client's settings.
TlsStream makeTlsStream(TlsClient& client, tcp::socket&& s);

// Sets the server name before the handshake: sent as SNI (not for IP
// literals) and checked against the certificate unless checks are
// skipped; the ALPN list is exactly "http/1.1".
[[nodiscard]] common::Status prepareTls(TlsStream& stream, const TlsClient& client, std::string_view serverName);

}  // namespace corvane::gost
