// A throwaway CA and one server certificate, made with the OpenSSL 3 API so
// that tests need no files and no `openssl` program.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakehub/fakehub.h"

namespace orv::testbed {

namespace {

// One deleter serves all the OpenSSL types here: the overload is picked by the pointer type, so
// each unique_ptr calls the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

constexpr long kSecondsPerDay = 86400;

bool isIp(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are thrown
  // away.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates the value refers to: "hash" is computed from the
  // subject's public key and "keyid" is copied from the issuer's key identifier. For the CA,
  // issuer and subject are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext is still freed here. The -1 appends it after the extensions
  // already present.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A v3 certificate for `key`, valid from a day ago for thirty days, with a
// random serial; the caller adds extensions and signs.
Cert newCert(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive serial
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return nullptr;
  // Both offsets count from now: the start is 86400 seconds back, which tolerates a client clock
  // that runs a little slow, and the end is 30 * 86400 = 2592000 seconds ahead.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kSecondsPerDay)) return nullptr;
  if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * kSecondsPerDay)) return nullptr;
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  // This pointer belongs to the certificate, so the entries are added in place and it must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Orvane testbed"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) != 1) {
    return nullptr;
  }
  return cert;
}

// Runs write against a memory BIO and copies the text out, since the data pointer dies with the
// BIO. Failure gives an empty string, which makeTestPki checks for.
std::string pemOf(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

base::Result<TestPki> makeTestPki(const std::vector<std::string>& names) {
  // names.front() becomes the server's common name below, so an empty list has to be refused
  // first.
  if (names.empty()) return base::Error("pki: no server names");
  // The CA key is not part of the result. It is freed on return, after which this CA can sign
  // nothing more.
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return base::Error("pki: key generation failed");

  Cert ca = newCert(ca_key.get(), "Orvane testbed CA");
  // Issuer equal to subject makes the CA self-signed, and pathlen:0 lets it sign server
  // certificates but no further CA. Signing comes last because the signature covers every field
  // and extension set before it. X509_sign returns the signature length, so 0 is the failure.
  if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
      !addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Error("pki: CA certificate failed");
  }

  std::string sans;
  for (const std::string& n : names) {
    if (!sans.empty()) sans += ",";
    sans += (isIp(n) ? "IP:" : "DNS:") + n;
  }
  Cert leaf = newCert(leaf_key.get(), names.front());
  // The issuer name must equal the CA's subject for the chain to build. The authority key
  // identifier is copied from the CA's subject key identifier, so the CA must be complete by now.
  if (!leaf || X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) != 1 ||
      !addExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(leaf.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExt(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !addExt(leaf.get(), ca.get(), NID_subject_alt_name, sans) ||
      X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Error("pki: server certificate failed");
  }

  TestPki pki;
  pki.ca_pem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  pki.cert_pem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  // No cipher and no passphrase are given, so the key is written unencrypted.
  pki.key_pem =
      pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (pki.ca_pem.empty() || pki.cert_pem.empty() || pki.key_pem.empty()) return base::Error("pki: PEM output failed");
  return pki;
}

}  // namespace orv::testbed
