/*
 * Supports the TLS settings of a peer: a printable form with the key passphrase masked, start-up
 * warnings about weak settings, and reading certificate or key files whole.
 */
#include "common/tls.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tsd {

GoValue TlsConfig::ToGoValue() const {
  return GoStruct({{"Enable", Enable},
                   {"CaFile", CaFile},
                   {"CertFile", CertFile},
                   {"KeyFile", KeyFile},
                   {"KeyPassword", MaskSecret(KeyPassword)},
                   {"ServerName", ServerName},
                   {"InsecureSkipVerify", InsecureSkipVerify}});
}

std::vector<std::string> TlsConfig::StartWarnings(std::string_view peer) const {
  std::vector<std::string> out;
  // With TLS off, the other settings have no effect worth a warning.
  if (!Enable) return out;
  if (InsecureSkipVerify)
    out.push_back(fmt::format("{}: TLS certificate verification is off (insecureSkipVerify); "
                              "anyone on the path can impersonate the peer",
                              peer));
  if (!KeyFile.empty()) {
    struct stat st{};
    // Mode 0640 leaves 040 under the mask and warns, 0600 does not. A key file that stat cannot
    // reach gives no warning here.
    if (::stat(KeyFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      out.push_back(fmt::format("{}: TLS key file {} can be read by its group or others "
                                "(mode {:04o}); make it readable by the driver's user only",
                                peer, KeyFile, st.st_mode & 07777));
  }
  return out;
}

Result<std::string> ReadTlsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  // An empty file yields an empty string, not an error, since only opening is checked.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tsd
