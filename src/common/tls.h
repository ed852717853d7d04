// TLS settings of one outside peer (broker, etcd, driver manager, platform API).
//
// Every peer takes a block of the same shape under its own section ("mq.mqtt.tls", "etcd.tls",
// ...). TLS is off unless enabled: inside the platform's own cluster the peers speak plain TCP.
#pragma once

#include <string>
#include <vector>

#include "common/gofmt.h"

namespace tsd {

struct TlsConfig {
  bool Enable = false;
  // PEM file of the authorities to trust; empty: the system's trust store.
  std::string CaFile;
  // PEM client certificate and its key, for peers that ask for one (mutual TLS).
  std::string CertFile;
  std::string KeyFile;
  // Passphrase of an encrypted KeyFile.
  std::string KeyPassword;
  // Name to verify in the peer's certificate instead of the host dialled.
  std::string ServerName;
  // Accepts any certificate. For tests against self-made certificates only.
  bool InsecureSkipVerify = false;

  // The record with its field names; the key passphrase is masked.
  GoValue ToGoValue() const;

  // Problems an operator should hear about at start, one text each (empty when there are none):
  // a key file the group or others can read, verification switched off. `peer` names the peer in
  // the texts ("mq.mqtt", "etcd", ...).
  std::vector<std::string> StartWarnings(std::string_view peer) const;
};

// Reads a whole PEM (or other) file; the error names the file and the reason.
Result<std::string> ReadTlsFile(const std::string& path);

}  // namespace tsd
