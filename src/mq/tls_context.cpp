/*
 * Prepares an OpenSSL client context from TLS settings and turns what happens in its handshakes
 * into readable error text. Configure attaches a Notes object to the context, installs the
 * callbacks, then loads trust, certificate and key and sets the name to check. During a handshake
 * VerifyCallback and InfoCallback find the Notes through the context and write to them under their
 * mutex; TakeFailure reads and clears them. Notes belong to the context, not to one connection, so
 * handshakes that overlap on a context share them.
 */
#include "mq/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/thread_annotations.h"

namespace tsd::mq::tls {
namespace {

// What the handshakes of one context told us. Handshakes run on the client libraries' threads
// while the texts are read on ours.
struct Notes {
  Mutex mu;
  std::string verify GUARDED_BY(mu);  // the first reason a certificate of the chain was refused
  std::string alert GUARDED_BY(mu);   // the last fatal alert the peer sent
};

// OpenSSL calls this when a context is freed, which ends the life of its Notes. The pointer is
// null for a context that never got any, and delete accepts that.
void FreeNotes(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Notes*>(ptr);
}

// The slot is registered once per process, on first use; C++ runs the static initialiser once even
// when threads race for it.
int NotesIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeNotes);
  return index;
}

Notes* NotesOf(const SSL_CTX* ctx) {
  return ctx ? static_cast<Notes*>(SSL_CTX_get_ex_data(ctx, NotesIndex())) : nullptr;
}

// Only takes a note: returning `ok` unchanged leaves OpenSSL's verdict as it is, while returning 1
// here would accept the refused certificate.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (Notes* n = ssl ? NotesOf(SSL_get_SSL_CTX(ssl)) : nullptr) {
    MutexLock lock(n->mu);
    if (n->verify.empty())
      n->verify = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

constexpr int kCertificateRequired = 116;

// `ret` holds the alert's level in its high byte and its description in the low one: 0x0274 is
// level 2 (fatal), description 116. SSL_CB_READ_ALERT is made of two bits, so both must be set;
// testing for just one of them would also let through alerts we write.
void InfoCallback(const SSL* ssl, int where, int ret) {
  // Alerts we send ourselves (refusing the peer's certificate) are told by the verify notes.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret >> 8) != SSL3_AL_FATAL) return;
  if (Notes* n = NotesOf(SSL_get_SSL_CTX(ssl))) {
    MutexLock lock(n->mu);
    // TLS 1.3's "certificate required" is newer than OpenSSL 3.0's table of names.
    const int desc = ret & 0xff;
    n->alert = desc == kCertificateRequired ? "certificate required"
                                            : std::string(SSL_alert_desc_string_long(ret));
    // OpenSSL names a description it does not know "unknown"; the number tells more, for example
    // "alert 200".
    if (n->alert == "unknown") n->alert = fmt::format("alert {}", desc);
  }
}

// Hands the key's passphrase to OpenSSL. Always installed while the key is read, so that an
// encrypted key without a passphrase fails instead of OpenSSL asking on a terminal.
int Passphrase(char* buf, int size, int, void* userdata) {
  const auto* pw = static_cast<const std::string*>(userdata);
  if (!pw || pw->empty() || size <= 0) return 0;
  // OpenSSL takes the length from the return value, so no terminator is copied; a passphrase
  // longer than its buffer is cut to `size`.
  const int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

// The file must be readable by us; OpenSSL's own errors for a missing file are obscure.
Status Readable(const std::string& what, const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0)
    return Fail(fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno)));
  return Ok();
}

Status Loaded(int rc, const std::string& what, const std::string& path) {
  if (rc == 1) return Ok();
  std::string why = TakeOpenSslErrors();
  return Fail(fmt::format("cannot load {} {}: {}", what, path, why.empty() ? "invalid" : why));
}

}  // namespace

Status CheckFiles(const TlsConfig& cfg) {
  if (!cfg.CaFile.empty()) {
    if (auto st = Readable("CA file", cfg.CaFile); !st) return st;
  }
  // True when exactly one of the two is set; with neither set there is simply no client
  // certificate.
  if (cfg.CertFile.empty() != cfg.KeyFile.empty())
    return Fail("a client certificate needs both certFile and keyFile");
  if (!cfg.CertFile.empty()) {
    if (auto st = Readable("client certificate", cfg.CertFile); !st) return st;
    if (auto st = Readable("client key", cfg.KeyFile); !st) return st;
  }
  return Ok();
}

std::string TakeOpenSslErrors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    const std::string text = reason ? reason : fmt::format("error {:#x}", e);
    // A reason whose text already stands in `out` is skipped, but its entry has left the queue all
    // the same.
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

Status Configure(SSL_CTX* ctx, const TlsConfig& cfg, const std::string& host) {
  // Errors left in this thread's queue by earlier calls would otherwise turn up in the texts built
  // below.
  ERR_clear_error();
  // A context configured a second time keeps its Notes; a new object would replace the only
  // pointer to the old one.
  if (!SSL_CTX_get_ex_data(ctx, NotesIndex())) SSL_CTX_set_ex_data(ctx, NotesIndex(), new Notes);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  if (auto st = CheckFiles(cfg); !st) return st;

  if (!cfg.CaFile.empty()) {
    if (auto st = Loaded(SSL_CTX_load_verify_locations(ctx, cfg.CaFile.c_str(), nullptr), "CA file",
                         cfg.CaFile);
        !st)
      return st;
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail("cannot load the system's trusted certificates: " + TakeOpenSslErrors());
  }

  if (!cfg.CertFile.empty()) {
    if (auto st = Loaded(SSL_CTX_use_certificate_chain_file(ctx, cfg.CertFile.c_str()),
                         "client certificate", cfg.CertFile);
        !st)
      return st;
    // The callback and its passphrase must be in place before the key file is read. The const_cast
    // only meets OpenSSL's signature, since Passphrase does not write through the pointer.
    SSL_CTX_set_default_passwd_cb(ctx, Passphrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&cfg.KeyPassword));
    const int rc = SSL_CTX_use_PrivateKey_file(ctx, cfg.KeyFile.c_str(), SSL_FILETYPE_PEM);
    // The passphrase is not needed once the key is read; nothing keeps pointing at it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (rc != 1) {
      std::string why = TakeOpenSslErrors();
      if (why.find("bad decrypt") != std::string::npos ||
          why.find("bad password read") != std::string::npos) {
        why = "wrong or missing keyPassword (" + why + ")";
      }
      return Fail(fmt::format("cannot load client key {}: {}", cfg.KeyFile, why));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return Fail(fmt::format("client key {} does not belong to certificate {}", cfg.KeyFile,
                              cfg.CertFile));
    }
  }

  // Configuration ends here without a name to check. As VerifyCallback is not installed,
  // TakeFailure can then report only an alert or its fallback.
  if (cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return Ok();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  const std::string& name = cfg.ServerName.empty() ? host : cfg.ServerName;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  in6_addr addr{};
  const bool ip = ::inet_pton(AF_INET, name.c_str(), &addr) == 1 ||
                  ::inet_pton(AF_INET6, name.c_str(), &addr) == 1;
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return Fail(fmt::format("cannot verify against address {}", name));
  } else {
    // "*.example.com" still matches "mq.example.com", but a pattern such as "m*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
      return Fail(fmt::format("cannot verify against host name {}", name));
  }
  return Ok();
}

void ClearNotes(SSL_CTX* ctx) {
  if (Notes* n = NotesOf(ctx)) {
    MutexLock lock(n->mu);
    n->verify.clear();
    n->alert.clear();
  }
}

std::string TakeFailure(SSL_CTX* ctx, const std::string& fallback) {
  Notes* n = NotesOf(ctx);
  if (!n) return fallback;
  MutexLock lock(n->mu);
  std::string out = fallback;
  // Our own refusal of the certificate goes before an alert from the peer when both were noted.
  // Both are cleared below, so the next failure is not explained by this one.
  if (!n->verify.empty()) {
    out = fmt::format("certificate verify failed ({})", n->verify);
  } else if (!n->alert.empty()) {
    out = fmt::format("the broker ended the TLS handshake: {}", n->alert);
  }
  n->verify.clear();
  n->alert.clear();
  return out;
}

}  // namespace tsd::mq::tls
