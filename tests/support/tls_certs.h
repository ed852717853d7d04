// A certificate authority for one test, made with the openssl command line at test time in a
// private temporary directory, and the certificates it issues: server certificates for chosen
// names and client certificates, with keys that may be encrypted. Nothing is committed and nothing
// outlives the object (its directory goes with it).
//
//   auto ca = TestCa::Create("broker CA", &why);
//   auto server = ca->Server("broker", {"DNS:localhost", "IP:127.0.0.1"}, &why);
//   auto client = ca->Client("driver", "key passphrase", &why);
//   // ca->cert(), server->cert, server->key, client->cert, client->key: file paths (PEM)
//
// TestCa::Make() issues a standard set at once (a server certificate for 127.0.0.1 and localhost,
// one for another host, a client certificate with its key plain and encrypted, and a second
// authority that signed none of them) for tests that need the usual cases side by side.
//
// Keys are P-256 (quick to make), written readable by their owner only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker_process.h"

namespace tsd::testsupport {

class TestCa {
 public:
  // Paths of a certificate and its private key.
  struct Issued {
    std::string cert;
    std::string key;
  };

  // The passphrase of ClientKeyEncrypted() and ClientKeyLegacyEncrypted().
  static constexpr const char* kKeyPassphrase = "client-key-passphrase-5d1c";

  // A new authority with `name` as its common name; nullptr (with `why`) when openssl fails.
  static std::unique_ptr<TestCa> Create(const std::string& name = "tsd test CA",
                                        std::string* why = nullptr);
  // A new authority with the standard set below issued; nullptr (with `why`) when openssl fails.
  static std::unique_ptr<TestCa> Make(std::string* why = nullptr);

  // The authority's certificate (PEM): what a peer puts in its caFile.
  const std::string& cert() const { return cert_; }
  // The directory everything is written to.
  const std::string& dir() const { return dir_.path(); }

  // A server certificate (serverAuth) for the subject alternative names given, each written as
  // openssl takes them: "DNS:localhost", "IP:127.0.0.1".
  std::optional<Issued> Server(const std::string& name, const std::vector<std::string>& sans,
                               std::string* why = nullptr);
  // A client certificate (clientAuth). With a passphrase the key is encrypted (AES-256).
  std::optional<Issued> Client(const std::string& name, const std::string& passphrase = "",
                               std::string* why = nullptr);

  // The standard set (after Make only).
  const std::string& Dir() const { return dir_.path(); }
  const std::string& CaFile() const { return cert_; }
  // An authority that signed nothing here: trusting it alone, no certificate of this one verifies.
  const std::string& OtherCaFile() const { return other_->cert(); }
  // Subject alternative names IP:127.0.0.1 and DNS:localhost; good for serving and for clients.
  const std::string& ServerCert() const { return server_.cert; }
  const std::string& ServerKey() const { return server_.key; }
  // For the name wrong.example only.
  const std::string& WrongHostCert() const { return wrongHost_.cert; }
  const std::string& WrongHostKey() const { return wrongHost_.key; }
  // A client certificate (CN tsd-driver) and its key, plain and encrypted with kKeyPassphrase.
  const std::string& ClientCert() const { return client_.cert; }
  const std::string& ClientKey() const { return client_.key; }
  const std::string& ClientKeyEncrypted() const { return clientEncrypted_; }
  // The same in the older OpenSSL form ("Proc-Type: 4,ENCRYPTED"), same passphrase.
  const std::string& ClientKeyLegacyEncrypted() const { return clientLegacy_; }
  // Another encrypted copy of the client key, `name` in Dir(), under its own passphrase; the
  // path, or empty when openssl fails.
  std::string EncryptClientKey(const std::string& name, const std::string& passphrase);

  // The content of a file (PEM text), empty when it cannot be read.
  static std::string Read(const std::string& path);

 private:
  TestCa() : dir_("tsd-ca-") {}
  std::optional<Issued> Issue(const std::string& name, const std::string& extensions,
                              const std::string& passphrase, std::string* why);
  // Encrypts the key at `in` into `out` with `passphrase`; `legacy` writes the older form.
  bool Encrypt(const std::string& in, const std::string& out, const std::string& passphrase,
               bool legacy, std::string* why);
  bool Run(const std::vector<std::string>& args, std::string* why,
           const std::map<std::string, std::string>& env = {});

  TempDir dir_;
  std::string cert_;
  std::string key_;
  int issued_ = 0;
  std::unique_ptr<TestCa> other_;
  Issued server_, wrongHost_, client_;
  std::string clientEncrypted_, clientLegacy_;
};

}  // namespace tsd::testsupport
