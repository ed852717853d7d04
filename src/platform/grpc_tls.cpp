/*
 * Turns TLS settings into gRPC channel credentials and, after a failed call, looks for the cause
 * with a separate OpenSSL handshake. GrpcTransport::New reads the configured files, checks them
 * and stops at the first problem, so a TLS transport it returns holds finished credentials plus
 * the settings that Apply and Explain use later. Explain opens its own socket, reads the files
 * again and drives a non-blocking handshake against a deadline. Both decrypt the client key
 * through PlainPrivateKey. OpenSSL reports errors through a per-thread queue, which is why the
 * code clears it around steps whose reason it reports.
 */
#include "platform/grpc_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace tsd::platform {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The BIO reads the string's own memory without copying it, so `text` has to outlive the returned
// BIO.
BioPtr MemoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), int(text.size())));
}

// The reason of OpenSSL's latest error ("bad decrypt"), emptying its queue for the next caller.
std::string OpensslReason() {
  // ERR_get_error removes the oldest entry first, so the loop leaves the newest one in `last`:
  // with two errors queued, the first is dropped and the second is named.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "error " + std::to_string(last);
}

// A decrypted key in a string that is wiped when it goes.
struct Secret {
  std::string text;
  // OPENSSL_cleanse rather than memset: the compiler may drop a memset of memory that is about to
  // be freed.
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Every certificate of a PEM text; the files are read whole so that a bundle of authorities works.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  // Certificates keep the order of the file, which callers rely on when they take the first as the
  // client's own. Reading stops at the first failure, so an empty result means that no certificate
  // could be read.
  std::vector<X509Ptr> out;
  auto bio = MemoryOf(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

}  // namespace

Result<std::string> PlainPrivateKey(const std::string& pem, const std::string& passphrase) {
  // Travels through OpenSSL's user pointer, because a C callback cannot capture. OpenSSL asks for
  // a passphrase only when the key is encrypted, so `asked` doubles as the test for encryption.
  struct Ask {
    const std::string* passphrase;
    bool asked = false;
  } ask{&passphrase};
  // A callback of our own even for keys that need none: without one OpenSSL asks the terminal.
  auto callback = [](char* buf, int size, int, void* u) -> int {
    auto* a = static_cast<Ask*>(u);
    a->asked = true;
    // Returning -1 makes the key read fail. A passphrase longer than OpenSSL's buffer is refused
    // here instead of being cut short.
    if (a->passphrase->empty() || int(a->passphrase->size()) > size) return -1;
    std::memcpy(buf, a->passphrase->data(), a->passphrase->size());
    return int(a->passphrase->size());
  };
  auto in = MemoryOf(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, callback, &ask));
  if (!key) {
    const std::string reason = OpensslReason();
    // The order separates three causes. An encrypted key with no passphrase sets `asked`, gets -1
    // from the callback and ends here; a wrong passphrase ends at the next test; text without a
    // usable key never sets `asked` and reaches the last return.
    if (ask.asked && passphrase.empty())
      return Fail("the key is encrypted and keyPassword is empty");
    if (ask.asked) return Fail("keyPassword does not decrypt the key (" + reason + ")");
    return Fail("no private key in PEM form (" + reason + ")");
  }
  // An unencrypted key goes back byte for byte, and a passphrase given with it has no effect.
  if (!ask.asked) return pem;
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher is what makes the written PEM unencrypted.
  if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return Fail("cannot write the decrypted key (" + OpensslReason() + ")");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied out before that buffer is
  // wiped and while `out` still exists.
  const long n = BIO_get_mem_data(out.get(), &data);
  std::string plain(data, size_t(n));
  // The memory BIO's buffer held the plain key too.
  OPENSSL_cleanse(data, size_t(n));
  return plain;
}

GrpcTransport::GrpcTransport() : credentials_(grpc::InsecureChannelCredentials()) {}

Result<GrpcTransport> GrpcTransport::New(const TlsConfig& cfg, std::string_view section) {
  // Starts as a plain TCP transport, which is also the result when TLS is off; in that case no
  // file is read.
  GrpcTransport t;
  if (!cfg.Enable) return t;
  auto fail = [&](const std::string& what) { return Fail(fmt::format("{}: {}", section, what)); };

  std::string roots;
  if (!cfg.CaFile.empty()) {
    auto pem = ReadTlsFile(cfg.CaFile);
    if (!pem) return fail("caFile: " + pem.error().Text());
    // Parsed only as a check; gRPC receives the PEM text itself.
    if (Certificates(*pem).empty())
      return fail("caFile " + cfg.CaFile + " holds no PEM certificate");
    roots = std::move(*pem);
  }
  // True when exactly one of the two is set; both set or both empty passes.
  if (cfg.CertFile.empty() != cfg.KeyFile.empty())
    return fail("certFile and keyFile go together: set both for a client certificate, or neither");
  std::string chain;
  Secret key;
  if (!cfg.CertFile.empty()) {
    auto pem = ReadTlsFile(cfg.CertFile);
    if (!pem) return fail("certFile: " + pem.error().Text());
    auto certs = Certificates(*pem);
    if (certs.empty()) return fail("certFile " + cfg.CertFile + " holds no PEM certificate");
    // Holds the key as read from disk, which may already be unencrypted, so it is wiped at the end
    // of this block like the decrypted one.
    Secret raw;
    auto keyText = ReadTlsFile(cfg.KeyFile);
    if (!keyText) return fail("keyFile: " + keyText.error().Text());
    raw.text = std::move(*keyText);
    auto plain = PlainPrivateKey(raw.text, cfg.KeyPassword);
    if (!plain) return fail("keyFile " + cfg.KeyFile + ": " + plain.error().Text());
    key.text = std::move(*plain);
    // A mismatched pair would only show as a handshake the peer refuses.
    auto kb = MemoryOf(key.text);
    PkeyPtr pkey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    // Only the first certificate is compared with the key: the client's own certificate must lead
    // the file, with any intermediates after it.
    if (!pkey || X509_check_private_key(certs.front().get(), pkey.get()) != 1) {
      // Leftover errors would otherwise show up as the reason of a later, unrelated OpenSSL
      // failure on this thread.
      ERR_clear_error();
      return fail("keyFile " + cfg.KeyFile + " is not the key of certFile " + cfg.CertFile);
    }
    chain = std::move(*pem);
  }

  if (cfg.InsecureSkipVerify) {
    // Neither the chain nor the name is checked: the experimental TLS options are the only way
    // this gRPC offers to switch both off.
    grpc::experimental::TlsChannelCredentialsOptions opts;
    std::vector<grpc::experimental::IdentityKeyCertPair> identity;
    if (!chain.empty()) identity.push_back({key.text, chain});
    if (!roots.empty() || !identity.empty()) {
      opts.set_certificate_provider(
          std::make_shared<grpc::experimental::StaticDataCertificateProvider>(roots, identity));
    }
    // These calls tell gRPC to ask the provider for roots or an identity, so each is made only
    // when the provider was given that item.
    if (!roots.empty()) opts.watch_root_certs();
    if (!identity.empty()) opts.watch_identity_key_cert_pairs();
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    t.credentials_ = grpc::experimental::TlsCredentials(opts);
  } else {
    grpc::SslCredentialsOptions opts;
    // Empty roots: gRPC reads the system's trust store.
    opts.pem_root_certs = roots;
    // Chain and key are both empty when no client certificate is configured.
    opts.pem_cert_chain = chain;
    opts.pem_private_key = key.text;
    t.credentials_ = grpc::SslCredentials(opts);
    // The options hold their own copy of the key, which the Secret destructor does not reach, so
    // it is wiped once the credentials are built.
    OPENSSL_cleanse(opts.pem_private_key.data(), opts.pem_private_key.size());
  }
  if (!t.credentials_) return fail("gRPC refused the TLS settings");
  t.cfg_ = cfg;
  t.tls_ = true;
  return t;
}

void GrpcTransport::Apply(grpc::ChannelArguments& args) const {
  // Without an override gRPC checks the certificate against the host of the channel's target.
  if (tls_ && !cfg_.ServerName.empty()) args.SetSslTargetNameOverride(cfg_.ServerName);
}

namespace {

// Shared by connecting and shaking hands, not granted to each; the read after a finished handshake
// has its own 500 ms.
constexpr auto kProbeTimeout = std::chrono::seconds(3);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

struct Fd {
  // -1 stands for no socket. SSL_set_fd does not take over the descriptor, so closing it stays
  // with this holder.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms left counts as expired. Returning early also keeps a
  // negative timeout from poll, which would take it as waiting forever.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  // poll also reports errors and hang-ups as ready, so true means only that the next call will not
  // block; Dial therefore still reads SO_ERROR.
  return ::poll(&p, 1, int(left.count())) > 0;
}

// A TCP connection to host:port ("[v6]:port" too), or -1.
int Dial(const std::string& target, std::string& host, Clock::time_point deadline) {
  // The last colon separates the port, so "[::1]:2379" splits into "[::1]" and "2379", and the
  // brackets then come off to give "::1" for the lookup.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return -1;
  int fd = -1;
  // Tries the addresses in resolver order until one connects; all attempts draw on the same
  // deadline.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect usually returns EINPROGRESS; the socket turns writable when the
    // attempt ends either way, and SO_ERROR tells success from failure.
    const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
                           (errno == EINPROGRESS && WaitFd(fd, POLLOUT, deadline) &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
    if (!connected) {
      ::close(fd);
      // The loop runs on only while `fd` is negative, so a closed descriptor left here would be
      // returned as a connection.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Runs one step of the handshake (or of a read) until it is done, fails or the time is up.
// Returns SSL_ERROR_NONE on success, the SSL error otherwise (SSL_ERROR_WANT_READ: timed out).
template <typename Step>
int Drive(SSL* ssl, int fd, Clock::time_point deadline, Step step) {
  while (true) {
    const int r = step();
    if (r > 0) return SSL_ERROR_NONE;
    // SSL_get_error also consults the thread's error queue: a stale entry could turn a plain "try
    // again" into SSL_ERROR_SSL, so Explain clears the queue before its handshakes.
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!WaitFd(fd, POLLIN, deadline)) return e;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd, POLLOUT, deadline)) return e;
    } else {
      return e;
    }
  }
}

bool IsIpAddress(const std::string& host) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms; the parsed value itself is not
  // used.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string GrpcTransport::Explain(const std::string& target, const std::string& message) const {
  // Nothing is verified with insecureSkipVerify, so there is nothing to find.
  if (tls_ && cfg_.InsecureSkipVerify) return message;
  const auto deadline = Clock::now() + kProbeTimeout;
  std::string host;
  Fd fd{Dial(target, host, deadline)};
  if (fd.fd < 0) return message;  // not reachable at all: the message says so already

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return message;
  // gRPC servers take only HTTP/2 connections.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  // ALPN names are length-prefixed: the 2 counts the bytes of "h2".
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  if (!tls_) {
    // A plain client that cannot talk to its peer: a peer that answers a TLS handshake (or
    // refuses it with a TLS alert) wants TLS.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return message;
    SSL_set_fd(ssl.get(), fd.fd);
    ERR_clear_error();
    const int shake = Drive(ssl.get(), fd.fd, deadline, [&] { return SSL_connect(ssl.get()); });
    // No certificate check is set up in this branch, so a peer with an untrusted certificate still
    // counts as speaking TLS. A peer that answers with other bytes fails without an alert, and the
    // message stays unchanged.
    const bool alert = shake == SSL_ERROR_SSL && OpensslReason().find("alert") != std::string::npos;
    ERR_clear_error();
    if (shake != SSL_ERROR_NONE && !alert) return message;
    return fmt::format("{} ({} speaks TLS: enable tls in the settings of this peer)", message,
                       target);
  }
  // Makes a bad certificate fail the handshake, with the cause kept in the verify result read
  // below.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (cfg_.CaFile.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else if (auto pem = ReadTlsFile(cfg_.CaFile)) {
    // The store takes its own reference to each certificate, so they outlive this temporary
    // vector.
    for (auto& c : Certificates(*pem))
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), c.get());
  }
  // Set only by the callback installed when no client certificate is configured, so true means
  // that the server asked for one and there was none to send.
  struct Asked {
    bool certificate = false;
  } asked;
  const bool haveCert = !cfg_.CertFile.empty();
  if (haveCert) {
    auto chain = ReadTlsFile(cfg_.CertFile);
    auto keyText = ReadTlsFile(cfg_.KeyFile);
    if (!chain || !keyText) return message;
    Secret raw{std::move(*keyText)};
    auto plain = PlainPrivateKey(raw.text, cfg_.KeyPassword);
    if (!plain) return message;
    Secret key{std::move(*plain)};
    auto certs = Certificates(*chain);
    auto kb = MemoryOf(key.text);
    PkeyPtr pkey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (certs.empty() || !pkey) return message;
    SSL_CTX_use_certificate(ctx.get(), certs.front().get());
    // The extra chain takes ownership, hence release(); the first certificate is only referenced
    // by the context and stays with `certs`.
    for (size_t i = 1; i < certs.size(); ++i)
      SSL_CTX_add_extra_chain_cert(ctx.get(), certs[i].release());
    SSL_CTX_use_PrivateKey(ctx.get(), pkey.get());
  } else {
    SSL_CTX_set_app_data(ctx.get(), &asked);
    SSL_CTX_set_client_cert_cb(ctx.get(), [](SSL* s, X509**, EVP_PKEY**) -> int {
      static_cast<Asked*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)))->certificate = true;
      // 0 means no certificate to offer: the handshake goes on without one, and the server's
      // reaction can be observed.
      return 0;
    });
  }

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return message;
  SSL_set_fd(ssl.get(), fd.fd);
  const std::string name = cfg_.ServerName.empty() ? host : cfg_.ServerName;
  // An IP address is matched against the certificate's IP entries and must not be sent as a server
  // name (SNI), so it takes a separate path from a host name.
  if (IsIpAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }

  ERR_clear_error();
  std::string finding;
  const int shake = Drive(ssl.get(), fd.fd, deadline, [&] { return SSL_connect(ssl.get()); });
  const long verify = SSL_get_verify_result(ssl.get());
  // Looked at before the general SSL error, because the verify result names the exact cause.
  if (shake != SSL_ERROR_NONE && verify != X509_V_OK) {
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      finding = "the server's certificate is not valid for " + name;
    } else {
      finding =
          std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
    }
  } else if (shake == SSL_ERROR_SSL) {
    const std::string reason = OpensslReason();
    // Up to TLS 1.2 a server refuses a missing client certificate within the handshake, so a
    // request followed by a failure is read as that refusal.
    if (asked.certificate) {
      finding = "the server requires a client certificate and none is set (certFile, keyFile)";
    } else {
      finding = "TLS handshake failed (" + reason + ")";
      // Plain bytes get parsed as a TLS record header. A reply that starts with "HTTP/" has 'T'
      // (0x54) where the major version 3 belongs, which gives "wrong version number".
      if (reason == "wrong version number" || reason == "packet length too long")
        finding += ": the server does not speak TLS on this port";
    }
  } else if (shake == SSL_ERROR_NONE && (haveCert || asked.certificate)) {
    // With TLS 1.3 a server refuses a client certificate (or its absence) after the client's side
    // of the handshake is done: its alert arrives with the first read.
    char byte;
    // A fresh limit, as the handshake may have used up most of the first one. A silent server ends
    // in a timeout, which is not SSL_ERROR_SSL and so adds no finding.
    const int read = Drive(ssl.get(), fd.fd, Clock::now() + std::chrono::milliseconds(500),
                           [&] { return SSL_read(ssl.get(), &byte, 1); });
    if (read == SSL_ERROR_SSL) {
      const std::string reason = OpensslReason();
      finding = asked.certificate
                    ? "the server requires a client certificate and none is set (certFile, keyFile)"
                    : "the server refused the client certificate (" + reason + ")";
    }
  }
  ERR_clear_error();
  if (finding.empty()) return message;
  return fmt::format("{} (TLS to {}: {})", message, target, finding);
}

}  // namespace tsd::platform
