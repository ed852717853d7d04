// A certificate authority for one test, made with the openssl command line in a temporary
// directory that goes with the object: nothing of it is ever committed or reused.
//
// It holds a CA, a server certificate for 127.0.0.1 and localhost, a client certificate (with
// its key both plain and encrypted), a server certificate that names another host, and a second
// CA that signed none of them. Keys are EC P-256 (quick to make) and readable by the owner only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker_process.h"

namespace tsd::testsupport {

class TestCa {
 public:
  // The passphrase of ClientKeyEncrypted().
  static constexpr const char* kKeyPassphrase = "client-key-passphrase-5d1c";

  // Makes every file; nullptr (with `why`) when openssl fails.
  static std::unique_ptr<TestCa> Make(std::string* why = nullptr);

  const std::string& Dir() const { return dir_.path(); }
  std::string CaFile() const { return Path("ca.pem"); }
  // A CA that signed nothing here: trusting it alone, no certificate of this CA verifies.
  std::string OtherCaFile() const { return Path("other-ca.pem"); }
  // Subject alternative names IP:127.0.0.1 and DNS:localhost; good for serving and for clients.
  std::string ServerCert() const { return Path("server.pem"); }
  std::string ServerKey() const { return Path("server.key"); }
  // Signed by the CA for the name wrong.example only.
  std::string WrongHostCert() const { return Path("wrong-host.pem"); }
  std::string WrongHostKey() const { return Path("wrong-host.key"); }
  // A client certificate (CN tsd-driver) and its key, plain and encrypted with kKeyPassphrase.
  std::string ClientCert() const { return Path("client.pem"); }
  std::string ClientKey() const { return Path("client.key"); }
  std::string ClientKeyEncrypted() const { return Path("client-enc.key"); }
  // The same in the older OpenSSL form ("Proc-Type: 4,ENCRYPTED"), same passphrase.
  std::string ClientKeyLegacyEncrypted() const { return Path("client-legacy-enc.key"); }

  // Another encrypted copy of the client key, `name` in Dir(), under its own passphrase; the
  // path, or empty when openssl fails.
  std::string EncryptClientKey(const std::string& name, const std::string& passphrase);

  // The content of a file of this CA (PEM text), empty when it cannot be read.
  static std::string Read(const std::string& path);

 private:
  TestCa() : dir_("tsd-ca-") {}
  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  bool Openssl(const std::vector<std::string>& args, std::string* why);
  // A key and a certificate signed by ca.pem with the given extensions.
  bool Issue(const std::string& name, const std::string& cn, const std::string& extensions,
             std::string* why);

  TempDir dir_;
};

}  // namespace tsd::testsupport
