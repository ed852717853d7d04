// Server credentials for the test's stand-ins of the platform's gRPC services (the fake driver
// manager, the fake core service), from PEM files such as those of TestCa.
#pragma once

#include <memory>
#include <string>

namespace grpc {
class ServerCredentials;
}

namespace tsd::testsupport {

struct ServerTls {
  std::string certFile;
  std::string keyFile;
  // Authorities for client certificates; when set, a client must present a certificate they
  // signed (mutual TLS).
  std::string clientCaFile;
};

// TLS server credentials; nullptr when a file cannot be read.
std::shared_ptr<grpc::ServerCredentials> GrpcServerCredentials(const ServerTls& tls);

}  // namespace tsd::testsupport
