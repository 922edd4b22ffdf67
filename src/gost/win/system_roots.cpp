#include "gost/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/win/win_text.h"

namespace corvane::gost {

common::Status trustSystemRoots(boost::asio::ssl::context& ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return common::fail(common::win::lastError("tls: opening the root certificate store"));
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.native_handle());
  // A certificate OpenSSL cannot read is passed over, as the other roots
  // still serve.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(trusted, x);  // fails only for a duplicate
    X509_free(x);
  }
  ERR_clear_error();
  CertCloseStore(store, 0);
  return common::ok();
}

}  // namespace corvane::gost
