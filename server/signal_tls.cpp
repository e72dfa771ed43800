#include "server/signal_tls.hpp"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "platform/os/files.hpp"
#include "server/signal_files.hpp"

namespace signal_tls {

namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Cert = std::unique_ptr<X509, Free>;
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Bio = std::unique_ptr<BIO, Free>;

constexpr long DAY = 86400;

hl::Error ssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return hl::Error::other("TLS setup failed (" + std::string(what) + "): " + text);
}

bool is_ipv4(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

hl::Result<std::string> pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return ssl_error("write certificate");
  return bio_text(bio.get());
}

hl::Result<std::string> pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ssl_error("write key");
  return bio_text(bio.get());
}

Cert read_cert(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

Key read_key(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

hl::Status extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return ssl_error("extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return ssl_error("extension");
  return {};
}

// A certificate for `key`, signed by `issuer_key` (self-signed when issuer is null).
hl::Result<Cert> issue(EVP_PKEY* key, const std::string& common_name, long days, X509* issuer,
                       EVP_PKEY* issuer_key, bool ca, const std::string& host) {
  Cert cert(X509_new());
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * DAY) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    return ssl_error("certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1)
    return ssl_error("name");
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return ssl_error("issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (ca) {
    HL_TRY(extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
    HL_TRY(extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    std::string names = "IP:127.0.0.1,DNS:localhost";
    if (host != "127.0.0.1" && host != "localhost") names += (is_ipv4(host) ? ",IP:" : ",DNS:") + host;
    HL_TRY(extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"));
    HL_TRY(extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature"));
    HL_TRY(extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"));
    HL_TRY(extension(cert.get(), &ctx, NID_subject_alt_name, names));
  }
  HL_TRY(extension(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  if (issuer) HL_TRY(extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"));
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return ssl_error("sign");
  return cert;
}

hl::Result<Key> new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return ssl_error("key");
  return key;
}

bool covers(X509* cert, const std::string& host) {
  if (is_ipv4(host)) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  return X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
}

bool valid_for_a_week(X509* cert) {
  std::time_t later = std::time(nullptr) + 7 * DAY;
  return X509_cmp_time(X509_get0_notAfter(cert), &later) > 0;
}

}  // namespace

hl::Result<Material> prepare(const std::string& data_dir, const std::string& host) {
  using signal_files::path;
  Material m{path(data_dir, signal_files::SERVER_CERT), path(data_dir, signal_files::SERVER_KEY),
             path(data_dir, signal_files::CA_CERT)};
  std::string ca_key_file = path(data_dir, signal_files::CA_KEY);

  Cert ca = read_cert(m.ca_file);
  Key ca_key = read_key(ca_key_file);
  if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1 || !valid_for_a_week(ca.get())) {
    ERR_clear_error();
    HL_TRY_ASSIGN(ca_key, new_key());
    HL_TRY_ASSIGN(ca, issue(ca_key.get(), "Hearthline signal local CA", 3650, nullptr, nullptr, true, host));
    HL_TRY_ASSIGN(std::string key_text, pem(ca_key.get()));
    HL_TRY(hl::os::replace_file(ca_key_file, key_text));
    HL_TRY_ASSIGN(std::string cert_text, pem(ca.get()));
    HL_TRY(hl::os::replace_file(m.ca_file, cert_text));
  }

  Cert server = read_cert(m.cert_file);
  Key server_key = read_key(m.key_file);
  bool usable = server && server_key && X509_check_private_key(server.get(), server_key.get()) == 1 &&
                X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1 && covers(server.get(), host) &&
                valid_for_a_week(server.get());
  ERR_clear_error();
  if (!usable) {
    HL_TRY_ASSIGN(server_key, new_key());
    HL_TRY_ASSIGN(server, issue(server_key.get(), "Hearthline signal", 825, ca.get(), ca_key.get(), false, host));
    HL_TRY_ASSIGN(std::string key_text, pem(server_key.get()));
    HL_TRY(hl::os::replace_file(m.key_file, key_text));
    HL_TRY_ASSIGN(std::string server_text, pem(server.get()));
    HL_TRY_ASSIGN(std::string ca_text, pem(ca.get()));
    HL_TRY(hl::os::replace_file(m.cert_file, server_text + ca_text));
  }
  return m;
}

hl::Result<Material> given(const std::string& cert_file, const std::string& key_file,
                           const std::string& ca_file) {
  Cert cert = read_cert(cert_file);
  if (!cert) return hl::Error::other("Cannot read the certificate " + cert_file);
  Key key = read_key(key_file);
  if (!key) return hl::Error::other("Cannot read the private key " + key_file);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return hl::Error::other("The private key does not match the certificate " + cert_file);
  }
  if (!ca_file.empty() && !read_cert(ca_file)) return hl::Error::other("Cannot read the CA file " + ca_file);
  return Material{cert_file, key_file, ca_file};
}

}  // namespace signal_tls
