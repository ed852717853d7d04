#include "grpc_server_tls.h"

#include <fstream>
#include <sstream>

#include <grpcpp/security/server_credentials.h>

namespace tsd::testsupport {

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

std::shared_ptr<grpc::ServerCredentials> GrpcServerCredentials(const ServerTls& tls) {
  grpc::SslServerCredentialsOptions opts(
      tls.clientCaFile.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                               : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadFile(tls.keyFile, pair.private_key) || !ReadFile(tls.certFile, pair.cert_chain))
    return nullptr;
  if (!tls.clientCaFile.empty() && !ReadFile(tls.clientCaFile, opts.pem_root_certs)) return nullptr;
  opts.pem_key_cert_pairs.push_back(std::move(pair));
  return grpc::SslServerCredentials(opts);
}

}  // namespace tsd::testsupport
