#include "platform/rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace hl::rtc {

namespace {

constexpr int kMtu = 1200;
constexpr std::size_t kEarlyDatagrams = 8;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

std::optional<sdp::Fingerprint> fingerprint_of(X509* cert) {
  sdp::Fingerprint f;
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), f.sha256.data(), &len) != 1 || len != f.sha256.size()) return std::nullopt;
  return f;
}

// Starts the retransmission timer lower than OpenSSL's 1 s and doubles it up to 4 s.
unsigned int retransmit_timer(SSL*, unsigned int previous_us) {
  if (previous_us == 0) return 250000;
  return std::min(previous_us * 2, 4000000u);
}

int transport_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The certificate is self-signed by design: the peer is who the remote description's
// fingerprint names, so the leaf is checked against it and the chain is not.
int verify_against_fingerprint(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* expected = ssl ? static_cast<const sdp::Fingerprint*>(SSL_get_ex_data(ssl, transport_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!expected || !cert) return 0;
  auto f = fingerprint_of(cert);
  return f && CRYPTO_memcmp(f->sha256.data(), expected->sha256.data(), f->sha256.size()) == 0 ? 1 : 0;
}

}  // namespace

struct Certificate::Keys {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

Certificate::~Certificate() = default;

Result<std::shared_ptr<Certificate>> Certificate::generate() {
  auto keys = std::make_unique<Keys>();
  keys->key.reset(EVP_EC_gen("P-256"));
  if (!keys->key) return Error::other(openssl_error("Certificate key generation failed"));
  keys->cert.reset(X509_new());
  X509* x = keys->cert.get();
  std::uint64_t serial = 0;
  if (!x || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    return Error::other(openssl_error("Certificate creation failed"));
  serial &= 0x7fffffffffffffffull;
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -86400) && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) &&
            X509_set_pubkey(x, keys->key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("hearthline"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_sign(x, keys->key.get(), EVP_sha256()) > 0;
  if (!ok) return Error::other(openssl_error("Certificate creation failed"));
  auto f = fingerprint_of(x);
  if (!f) return Error::other(openssl_error("Certificate fingerprint failed"));
  std::shared_ptr<Certificate> c(new Certificate());
  c->keys_ = std::move(keys);
  c->fingerprint_ = *f;
  return c;
}

// --- the transport ---

struct DtlsTransport::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO_METHOD* out_method = nullptr;
  std::shared_ptr<Certificate> certificate;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (out_method) BIO_meth_free(out_method);
  }
};

namespace {

// Every write of the SSL object is one record; send it as one datagram.
int out_write(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsTransport::Callbacks*>(BIO_get_data(bio));
  if (self && self->send && len > 0)
    self->send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), std::size_t(len)));
  return len;
}

long out_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

int out_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

std::string profile_list(const std::vector<SrtpProfile>& profiles) {
  std::string s;
  for (auto p : profiles) {
    if (!s.empty()) s += ':';
    s += p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
  }
  return s;
}

}  // namespace

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<Certificate> certificate,
                                                             std::vector<SrtpProfile> profiles,
                                                             Callbacks callbacks) {
  if (!certificate) return Error::other("DTLS needs a certificate");
  if (profiles.empty()) return Error::other("DTLS needs an SRTP profile");
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->callbacks_ = std::move(callbacks);
  t->impl_ = std::make_unique<Impl>();
  auto& i = *t->impl_;
  i.certificate = certificate;
  ERR_clear_error();
  i.ctx = SSL_CTX_new(DTLS_method());
  if (!i.ctx) return Error::other(openssl_error("DTLS context failed"));
  const auto& k = certificate->keys();
  bool ok = SSL_CTX_set_min_proto_version(i.ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(i.ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(i.ctx, k.cert.get()) == 1 && SSL_CTX_use_PrivateKey(i.ctx, k.key.get()) == 1 &&
            SSL_CTX_check_private_key(i.ctx) == 1 &&
            SSL_CTX_set_cipher_list(i.ctx,
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
            SSL_CTX_set1_groups_list(i.ctx, "X25519:P-256:P-384") == 1 &&
            SSL_CTX_set_tlsext_use_srtp(i.ctx, profile_list(profiles).c_str()) == 0;
  if (!ok) return Error::other(openssl_error("DTLS configuration failed"));
  SSL_CTX_set_verify(i.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_against_fingerprint);
  SSL_CTX_set_options(i.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  i.ssl = SSL_new(i.ctx);
  i.rbio = BIO_new(BIO_s_mem());
  i.out_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hearthline dtls out");
  if (!i.ssl || !i.rbio || !i.out_method) {
    if (i.rbio) BIO_free(i.rbio);
    return Error::other(openssl_error("DTLS setup failed"));
  }
  BIO_meth_set_write(i.out_method, out_write);
  BIO_meth_set_ctrl(i.out_method, out_ctrl);
  BIO_meth_set_create(i.out_method, out_create);
  BIO* wbio = BIO_new(i.out_method);
  if (!wbio) {
    BIO_free(i.rbio);
    return Error::other(openssl_error("DTLS setup failed"));
  }
  BIO_set_data(wbio, &t->callbacks_);
  BIO_set_mem_eof_return(i.rbio, -1);
  SSL_set_bio(i.ssl, i.rbio, wbio);
  SSL_set_mtu(i.ssl, kMtu);
  DTLS_set_link_mtu(i.ssl, kMtu);
  DTLS_set_timer_cb(i.ssl, retransmit_timer);
  return t;
}

void DtlsTransport::set_state(State s) {
  if (state_ == s) return;
  state_ = s;
  if (callbacks_.state) callbacks_.state(s);
}

void DtlsTransport::fail(std::string why) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  failure_ = std::move(why);
  set_state(State::Failed);
}

void DtlsTransport::start(Role role, sdp::Fingerprint remote) {
  if (started_ || state_ != State::New) return;
  started_ = true;
  role_ = role;
  remote_ = remote;
  SSL_set_ex_data(impl_->ssl, transport_index(), &remote_);
  if (role == Role::Client) SSL_set_connect_state(impl_->ssl);
  else SSL_set_accept_state(impl_->ssl);
  set_state(State::Connecting);
  advance();
  auto early = std::move(early_);
  early_.clear();
  for (const auto& d : early) incoming(d);
}

void DtlsTransport::incoming(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > 4096) return;
  if (!started_) {
    if (early_.size() < kEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (state_ != State::Connecting && state_ != State::Connected) return;
  if (BIO_write(impl_->rbio, datagram.data(), static_cast<int>(datagram.size())) <= 0) return;
  if (state_ == State::Connecting) advance();
  else drain_application_data();
}

void DtlsTransport::advance() {
  ERR_clear_error();
  int r = SSL_do_handshake(impl_->ssl);
  if (r == 1) {
    finish_handshake();
    return;
  }
  int err = SSL_get_error(impl_->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  fail(openssl_error("DTLS handshake failed"));
}

void DtlsTransport::finish_handshake() {
  X509* peer = SSL_get1_peer_certificate(impl_->ssl);
  if (!peer) return fail("DTLS peer sent no certificate");
  auto f = fingerprint_of(peer);
  X509_free(peer);
  if (!f || CRYPTO_memcmp(f->sha256.data(), remote_.sha256.data(), f->sha256.size()) != 0)
    return fail("DTLS peer certificate does not match the fingerprint");
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl);
  if (!p) return fail("DTLS peer negotiated no SRTP profile");
  if (p->id == SRTP_AEAD_AES_128_GCM) profile_ = SrtpProfile::AeadAes128Gcm;
  else if (p->id == SRTP_AES128_CM_SHA1_80) profile_ = SrtpProfile::Aes128CmSha1_80;
  else return fail("DTLS peer negotiated an unsupported SRTP profile");
  std::size_t key = srtp_key_length(profile_), salt = srtp_salt_length(profile_);
  std::vector<std::uint8_t> material(2 * (key + salt));
  if (SSL_export_keying_material(impl_->ssl, material.data(), material.size(), kExporterLabel,
                                 sizeof kExporterLabel - 1, nullptr, 0, 0) != 1)
    return fail(openssl_error("DTLS keying material export failed"));
  auto slice = [&](std::size_t at, std::size_t n) {
    return std::vector<std::uint8_t>(material.begin() + at, material.begin() + at + n);
  };
  SrtpKeys client{slice(0, key), slice(2 * key, salt)};
  SrtpKeys server{slice(key, key), slice(2 * key + salt, salt)};
  std::fill(material.begin(), material.end(), 0);
  local_keys_ = role_ == Role::Client ? client : server;
  remote_keys_ = role_ == Role::Client ? server : client;
  set_state(State::Connected);
  drain_application_data();
}

void DtlsTransport::drain_application_data() {
  std::uint8_t buf[2048];
  while (state_ == State::Connected) {
    ERR_clear_error();
    int r = SSL_read(impl_->ssl, buf, sizeof buf);
    if (r > 0) continue;  // no application data is carried; discard it
    int err = SSL_get_error(impl_->ssl, r);
    // Both BIOs are in memory, so a "system" error without a queued one is a record
    // OpenSSL discarded (one too short to decrypt): invalid records are dropped, not
    // fatal (RFC 6347, 4.1.2.7).
    const bool discarded = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0;
    if (err == SSL_ERROR_ZERO_RETURN) {
      set_state(State::Closed);
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && !discarded) {
      fail(openssl_error("DTLS failed"));
    }
    return;
  }
}

std::optional<std::chrono::milliseconds> DtlsTransport::next_timeout() {
  if (!started_ || !impl_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsTransport::handle_timeout() {
  if (!started_ || (state_ != State::Connecting && state_ != State::Connected)) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) fail(openssl_error("DTLS handshake timed out"));
}

void DtlsTransport::close() {
  if (started_ && (state_ == State::Connected || state_ == State::Connecting)) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
  if (state_ != State::Failed) set_state(State::Closed);
}

}  // namespace hl::rtc
