/*
 * Makes throwaway keys and X.509 certificates with OpenSSL and hands them out as PEM text. The
 * public functions create a key, let build fill in and sign the certificate, and convert both with
 * pem_of; make_leaf first turns the CA's PEM back into objects to sign with. OpenSSL objects thus
 * stay inside this code, and callers hold plain strings.
 */
#include "fetch/testing/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace fetch::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!k) throw std::runtime_error("EC key generation failed");
  return k;
}

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own buffer, so the text must be copied before the BIO is
  // freed.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read back without a
  // passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

Key read_key(const std::string& pem) {
  // The BIO reads the string in place, so it must not outlive it. Text that doesn't parse gives an
  // empty Key.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(b);
  return k;
}

Cert read_cert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), X509_free);
  BIO_free(b);
  return c;
}

void add_ext(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject because some values are computed from them: "hash" needs
  // the subject's public key.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!e) throw std::runtime_error("bad certificate extension " + value);
  // The certificate takes a copy, so the extension is still ours to free.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// build: a certificate for `key`, issued by `issuer` (itself when null).
Cert build(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, const LeafOptions* leaf) {
  Cert x(X509_new(), X509_free);
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the number fits its eight bytes as a positive DER integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  const bool expired = leaf && leaf->expired;
  // Normally valid from an hour ago to 30 days ahead; an expired one ran from 30 days ago to
  // yesterday, so it was valid once.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), expired ? -86400L * 30 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), expired ? -86400L : 86400L * 30);
  // Has to come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x.get();
  if (ca) {
    add_ext(x.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    std::string san;
    if (!leaf->ip.empty()) san = "IP:" + leaf->ip;
    if (!leaf->dns.empty()) san += (san.empty() ? "" : ",") + std::string("DNS:") + leaf->dns;
    if (!san.empty()) add_ext(x.get(), iss, NID_subject_alt_name, san);
    add_ext(x.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return x;
}

}  // namespace

Pem make_ca(const std::string& name) {
  Key key = new_key();
  Cert x = build(name, key.get(), nullptr, nullptr, true, nullptr);
  return {pem_of(x.get()), pem_of(key.get())};
}

Pem make_leaf(const Pem& ca, const LeafOptions& options) {
  Key key = new_key();
  Cert issuer = read_cert(ca.cert);
  Key issuer_key = read_key(ca.key);
  Cert x = build("test leaf", key.get(), issuer.get(), issuer_key.get(), false, &options);
  return {pem_of(x.get()), pem_of(key.get())};
}

Pem make_self_signed(const LeafOptions& options) {
  Key key = new_key();
  Cert x = build("self-signed leaf", key.get(), nullptr, nullptr, false, &options);
  return {pem_of(x.get()), pem_of(key.get())};
}

const Pki& pki() {
  // The static is initialised once even when threads race for it, and the leaf is made second
  // because the CA signs it.
  static const Pki p = [] {
    Pki made;
    made.ca = make_ca("Test CA");
    made.leaf = make_leaf(made.ca, {});
    return made;
  }();
  return p;
}

}  // namespace fetch::testing
