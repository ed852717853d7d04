/*
 * Builds TLS server credentials from PEM files, with mutual TLS when a client CA file is named. A
 * file that cannot be read yields nullptr, which FakePlatformCore::Start turns into a failed start
 * of its own.
 */
#include "grpc_server_tls.h"

#include <grpcpp/security/server_credentials.h>

#include "common/tls.h"

namespace tsd::testsupport {

std::shared_ptr<grpc::ServerCredentials> GrpcServerCredentials(const ServerTls& tls) {
  grpc::SslServerCredentialsOptions opts(
      tls.clientCaFile.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                               : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  auto key = ReadTlsFile(tls.keyFile);
  auto cert = ReadTlsFile(tls.certFile);
  if (!key || !cert) return nullptr;
  opts.pem_key_cert_pairs.push_back({*key, *cert});
  if (!tls.clientCaFile.empty()) {
    auto ca = ReadTlsFile(tls.clientCaFile);
    if (!ca) return nullptr;
    opts.pem_root_certs = *ca;
  }
  return grpc::SslServerCredentials(opts);
}

}  // namespace tsd::testsupport
