#include "platform/grpc_tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

BioPtr MemoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), int(text.size())));
}

// The reason of OpenSSL's latest error ("bad decrypt"), emptying its queue for the next caller.
std::string OpensslReason() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "error " + std::to_string(last);
}

// A decrypted key in a string that is wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Every certificate of a PEM text; the files are read whole so that a bundle of authorities works.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = MemoryOf(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

}  // namespace

Result<std::string> PlainPrivateKey(const std::string& pem, const std::string& passphrase) {
  struct Ask {
    const std::string* passphrase;
    bool asked = false;
  } ask{&passphrase};
  // A callback of our own even for keys that need none: without one OpenSSL asks the terminal.
  auto callback = [](char* buf, int size, int, void* u) -> int {
    auto* a = static_cast<Ask*>(u);
    a->asked = true;
    if (a->passphrase->empty() || int(a->passphrase->size()) > size) return -1;
    std::memcpy(buf, a->passphrase->data(), a->passphrase->size());
    return int(a->passphrase->size());
  };
  auto in = MemoryOf(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, callback, &ask));
  if (!key) {
    const std::string reason = OpensslReason();
    if (ask.asked && passphrase.empty())
      return Fail("the key is encrypted and keyPassword is empty");
    if (ask.asked) return Fail("keyPassword does not decrypt the key (" + reason + ")");
    return Fail("no private key in PEM form (" + reason + ")");
  }
  if (!ask.asked) return pem;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return Fail("cannot write the decrypted key (" + OpensslReason() + ")");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  std::string plain(data, size_t(n));
  // The memory BIO's buffer held the plain key too.
  OPENSSL_cleanse(data, size_t(n));
  return plain;
}

GrpcTransport::GrpcTransport() : credentials_(grpc::InsecureChannelCredentials()) {}

Result<GrpcTransport> GrpcTransport::New(const TlsConfig& cfg, std::string_view section) {
  GrpcTransport t;
  if (!cfg.Enable) return t;
  auto fail = [&](const std::string& what) { return Fail(fmt::format("{}: {}", section, what)); };

  std::string roots;
  if (!cfg.CaFile.empty()) {
    auto pem = ReadTlsFile(cfg.CaFile);
    if (!pem) return fail("caFile: " + pem.error().Text());
    if (Certificates(*pem).empty())
      return fail("caFile " + cfg.CaFile + " holds no PEM certificate");
    roots = std::move(*pem);
  }
  if (cfg.CertFile.empty() != cfg.KeyFile.empty())
    return fail("certFile and keyFile go together: set both for a client certificate, or neither");
  std::string chain;
  Secret key;
  if (!cfg.CertFile.empty()) {
    auto pem = ReadTlsFile(cfg.CertFile);
    if (!pem) return fail("certFile: " + pem.error().Text());
    auto certs = Certificates(*pem);
    if (certs.empty()) return fail("certFile " + cfg.CertFile + " holds no PEM certificate");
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
    if (!pkey || X509_check_private_key(certs.front().get(), pkey.get()) != 1) {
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
    opts.pem_cert_chain = chain;
    opts.pem_private_key = key.text;
    t.credentials_ = grpc::SslCredentials(opts);
    OPENSSL_cleanse(opts.pem_private_key.data(), opts.pem_private_key.size());
  }
  if (!t.credentials_) return fail("gRPC refused the TLS settings");
  t.serverName_ = cfg.ServerName;
  t.tls_ = true;
  return t;
}

void GrpcTransport::Apply(grpc::ChannelArguments& args) const {
  if (tls_ && !serverName_.empty()) args.SetSslTargetNameOverride(serverName_);
}

}  // namespace tsd::platform
