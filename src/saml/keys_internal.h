// The OpenSSL side of a key pair, and signing with it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "saml/saml.h"

namespace zk::saml {

struct KeyPair::impl {
  std::string cert_pem;
  std::string cert_der;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// A DER certificate read as X.509 ("x509: malformed certificate").
base::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der);

// The PKCS #1 v1.5 RSA-SHA256 signature of data with the pair's key.
base::Result<std::string> signRSASHA256(const KeyPair& pair, std::string_view data);

}  // namespace zk::saml
