// The test certificate authority and server certificates of the stand-in.
#include "object_storage.hpp"

#include "cos_signature.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace dubloom::object_storage {

namespace {

// Lets unique_ptr release the OpenSSL key, also when require throws halfway through; CertFree does
// the same for certificates.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL or file step into an exception, so a half-made certificate never reaches
// the caller.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "cannot make a key");
  return key;
}

// The context names issuer and subject because some values are computed from them: "hash" takes
// the subject's public key, "keyid" copies the issuer's key identifier. The issuer must therefore
// already carry that identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(extension != nullptr, "bad extension");
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// Makes a certificate without signing it. The caller adds the extensions first and calls sign
// last, because the signature covers them.
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                        long serial) {
  CertPtr cert(X509_new());
  require(cert != nullptr, "cannot make a certificate");
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a client whose clock runs a little behind accepts it, and until
  // seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, which is how the authority's own
  // certificate is made.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

// Signs the certificate with a signature whose two numbers each fill 32 bytes. Wine's
// crypt32 (8.0) refuses a valid P-256 signature whose r or s is shorter (one in 128
// signatures), which made a Windows client under Wine refuse a certificate now and then; an
// ECDSA signature is random, so signing again gives another.
void sign(X509* cert, EVP_PKEY* key) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    require(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign");
    const ASN1_BIT_STRING* signature = nullptr;
    // The signature still belongs to the certificate; only the parsed numbers below are freed
    // here.
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* numbers = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    require(numbers != nullptr, "not an ECDSA signature");
    // BN_num_bytes leaves out leading zero bytes: a number whose top byte is 0 counts as 31 bytes
    // and leads to another attempt.
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(numbers)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(numbers)) == 32;
    ECDSA_SIG_free(numbers);
    if (full) return;
  }
  require(false, "no full-length signature");
}

void write_pem(const fs::path& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "cannot write a file");
  const int ok = write(file);
  // The file is closed first, whatever the write returned, and a failed close counts as well,
  // since buffered data may only reach the disk then.
  require(std::fclose(file) == 0 && ok == 1, "cannot write a file");
}

bool is_ip_address(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
  });
}

}  // namespace

// A wildcard stands for one label, so the name for a region covers each bucket directly under it.
// The last two names serve clients that connect to the local machine without a bucket host.
std::vector<std::string> default_host_names() {
  std::vector<std::string> names;
  for (const char* region : {"ap-guangzhou", "ap-shanghai", "ap-beijing", "ap-chengdu", "ap-chongqing", "ap-nanjing",
                             "ap-hongkong"}) {
    names.push_back(std::string("*.cos.") + region + COS_SUFFIX);
  }
  names.push_back("localhost");
  names.push_back("127.0.0.1");
  return names;
}

// Each call makes a new authority and overwrites the files, so clients must load the ca.pem of the
// latest call. The authority's private key is not written out: nothing more can be signed with it
// once this returns.
Certificates make_test_certificates(const fs::path& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  KeyPtr ca_key = new_key();
  CertPtr ca = new_certificate(ca_key.get(), "DubLoom Object Storage Test CA", nullptr, nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be there before the server certificate is made, whose authority key identifier is copied
  // from it.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), ca_key.get());

  KeyPtr key = new_key();
  // The serial comes from the clock, so certificates of different runs differ; the mask keeps it
  // within 31 bits and not negative.
  CertPtr cert = new_certificate(key.get(), names.empty() ? "localhost" : names.front(), ca.get(), ca_key.get(),
                                 static_cast<long>(std::time(nullptr) & 0x7fffffff));
  std::string alt;
  for (const auto& name : names) {
    if (!alt.empty()) alt += ',';
    alt += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  if (!alt.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  sign(cert.get(), ca_key.get());

  Certificates files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(files.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(files.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write_pem(files.key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // The key is written without a passphrase, so the file is limited to its owner.
  fs::permissions(files.key_file, fs::perms::owner_read | fs::perms::owner_write);
  return files;
}

}  // namespace dubloom::object_storage
