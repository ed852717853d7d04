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

  // A new authority with `name` as its common name; nullptr (with `why`) when openssl fails.
  static std::unique_ptr<TestCa> Create(const std::string& name = "tsd test CA",
                                        std::string* why = nullptr);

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

 private:
  TestCa() : dir_("tsd-ca-") {}
  std::optional<Issued> Issue(const std::string& name, const std::string& extensions,
                              const std::string& passphrase, std::string* why);
  bool Run(const std::vector<std::string>& args, std::string* why,
           const std::map<std::string, std::string>& env = {});

  TempDir dir_;
  std::string cert_;
  std::string key_;
  int issued_ = 0;
};

}  // namespace tsd::testsupport
