/*
 * Builds the OpenSSL side of the relay's TLS. One TlsClient holds the context with the protocol
 * floor, ALPN list and trust settings, and the streams made from it share them. The server name
 * belongs to a single connection, so prepareTls has to run on a stream after makeTlsStream and
 * before its handshake.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include "gost/system_roots.h"
#include "gost/tls.h"
#include "platform/openssl_error.h"

namespace corvane::gost {

class TlsClient {
 public:
  explicit TlsClient(bool insecure) : ctx_(asio::ssl::context::tls_client), insecure_(insecure) {}
  asio::ssl::context ctx_;
  bool insecure_;
};

common::Result<std::shared_ptr<TlsClient>> makeTlsClient(const TlsSettings& s) {
  try {
    auto c = std::make_shared<TlsClient>(s.insecure);
    auto& ctx = c->ctx_;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // ALPN wire form: a length byte, then the name. The 8 counts the characters of http/1.1.
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike the other OpenSSL setters used here, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn) != 0) {
      return common::fail(platform::opensslError("tls: setting ALPN"));
    }
    if (s.insecure) {
      ctx.set_verify_mode(asio::ssl::verify_none);
    } else {
      ctx.set_verify_mode(asio::ssl::verify_peer);
      if (s.trustPem.empty()) {
        if (auto st = trustSystemRoots(ctx); !st) return std::unexpected(st.error());
      } else {
        ctx.add_certificate_authority(asio::buffer(s.trustPem));
      }
    }
    return c;
  } catch (const boost::system::system_error& e) {
    return common::fail(std::string("tls: ") + e.what());
  }
}

TlsStream makeTlsStream(TlsClient& client, tcp::socket&& s) { return TlsStream(std::move(s), client.ctx_); }

common::Status prepareTls(TlsStream& stream, const TlsClient& client, std::string_view serverName) {
  SSL* ssl = stream.native_handle();
  std::string name(serverName);
  boost::system::error_code ec;
  // The error code overload keeps a host name from throwing; an error just means the name is no IP
  // literal.
  auto ip = asio::ip::make_address(name, ec);
  bool literal = !ec;
  if (!literal && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return common::fail(platform::opensslError("tls: setting the server name"));
  }
  if (client.insecure_) return common::ok();
  // OpenSSL drops its name check when given an empty host, so a valid certificate for any other
  // host would pass.
  if (name.empty()) return common::fail("tls: no server name to check");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill its whole label: *.example.com can match, w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int done = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str())
                     : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (done != 1) return common::fail(platform::opensslError("tls: setting the name to check"));
  return common::ok();
}

}  // namespace corvane::gost
