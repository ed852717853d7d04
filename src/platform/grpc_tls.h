// Transport security of the gRPC peers: etcd, the driver manager and the platform's services.
//
// A peer's `tls` block becomes channel credentials once, when its client is built, so that a
// missing file, a key that cannot be decrypted or a certificate that does not match its key is
// reported at start with the file's name, not as a failed handshake later. With TLS off (the
// default) channels are plain TCP, as inside the platform's own cluster.
//
// gRPC takes a client key only as unencrypted PEM: an encrypted key is decrypted in memory with
// its passphrase and never written anywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/tls.h"

namespace grpc {
class ChannelArguments;
class ChannelCredentials;
}  // namespace grpc

namespace tsd::platform {

class GrpcTransport {
 public:
  // Plain TCP.
  GrpcTransport();

  // Reads and checks the files `cfg` names and builds the credentials. `section` names the
  // settings block in errors ("etcd.tls").
  static Result<GrpcTransport> New(const TlsConfig& cfg, std::string_view section);

  bool Tls() const { return tls_; }
  const std::shared_ptr<grpc::ChannelCredentials>& Credentials() const { return credentials_; }
  // Adds what the credentials need on every channel: the name to verify, when it is overridden.
  void Apply(grpc::ChannelArguments& args) const;

  // The text of a failed call to `target` (host:port) that names the TLS problem behind it.
  // gRPC reports some failed handshakes only vaguely ("Endpoint read failed" for a server that
  // wants a client certificate, "Socket closed" for a plain client at a TLS port, "certificate
  // verify failed" without the reason); a handshake of our own with the same settings finds what
  // went wrong, and its finding is added to `message`. `message` comes back as it is when the
  // peer cannot be reached or that handshake finds nothing wrong. Blocks for a few seconds at
  // most: for failure paths only.
  std::string Explain(const std::string& target, const std::string& message) const;

 private:
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  TlsConfig cfg_;
  bool tls_ = false;
};

// The PEM text of a private key, decrypted with `passphrase` when the key is encrypted (the text
// is returned as it is when it is not). Errors say what is wrong without the passphrase:
// encrypted without a passphrase, a passphrase that does not open it, no key in the text.
Result<std::string> PlainPrivateKey(const std::string& pem, const std::string& passphrase);

}  // namespace tsd::platform
