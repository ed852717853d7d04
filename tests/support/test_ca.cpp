/*
 * Builds a throwaway certificate authority by running the openssl command line and leaving the
 * results as files in one temporary directory. Make creates the two self-signed authorities first,
 * because Issue signs with ca.pem and ca.key, then issues the leaf certificates, and last encrypts
 * the client key that Issue wrote. Each openssl run goes through Openssl and writes to the same
 * log file. The first failure ends the sequence, with its reason in `why`.
 */
#include "test_ca.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tsd::testsupport {

namespace {

const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

// `args` starts with the openssl subcommand, which also names the failure in `why`, so it must not
// be empty. `why` may be null.
bool TestCa::Openssl(const std::vector<std::string>& args, std::string* why) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = Path("openssl.log");
  if (RunCommand(argv, {}, std::chrono::seconds(30), log) == 0) return true;
  if (why) *why = "openssl " + args.front() + " failed: " + TailOfFile(log);
  return false;
}

bool TestCa::Issue(const std::string& name, const std::string& cn, const std::string& extensions,
                   std::string* why) {
  const std::string key = Path(name + ".key");
  const std::string csr = Path(name + ".csr");
  const std::string ext = Path(name + ".ext");
  // The line added here makes each issued certificate a leaf. The newline in front of it ends the
  // caller's last extension line, which comes without one.
  dir_.Write(name + ".ext", extensions + "\nbasicConstraints=CA:FALSE\n");
  std::vector<std::string> req{"req", "-new"};
  req.insert(req.end(), kEcKey.begin(), kEcKey.end());
  req.insert(req.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
  if (!Openssl(req, why)) return false;
  ::chmod(key.c_str(), 0600);
  // -CAcreateserial lets openssl make the serial file when there is none, so the first certificate
  // needs no preparation.
  return Openssl({"x509", "-req", "-in", csr, "-CA", CaFile(), "-CAkey", Path("ca.key"),
                  "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", Path(name + ".pem")},
                 why);
}

std::unique_ptr<TestCa> TestCa::Make(std::string* why) {
  std::unique_ptr<TestCa> ca(new TestCa());
  if (ca->Dir().empty()) {
    if (why) *why = "cannot create a temporary directory";
    return nullptr;
  }
  for (const char* name : {"ca", "other-ca"}) {
    std::vector<std::string> req{"req", "-x509"};
    req.insert(req.end(), kEcKey.begin(), kEcKey.end());
    req.insert(req.end(), {"-keyout", ca->Path(std::string(name) + ".key"), "-out",
                           ca->Path(std::string(name) + ".pem"), "-days", "2", "-subj",
                           std::string("/CN=tsd test ") + name});
    if (!ca->Openssl(req, why)) return nullptr;
  }
  // The || chain stops at the first failure, so no later run overwrites the reason in `why`.
  if (!ca->Issue(
          "server", "localhost",
          "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth",
          why) ||
      !ca->Issue("wrong-host", "wrong.example",
                 "subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth", why) ||
      !ca->Issue("client", "tsd-driver", "extendedKeyUsage=clientAuth", why)) {
    return nullptr;
  }
  if (!ca->Openssl({"pkey", "-in", ca->ClientKey(), "-aes256", "-passout",
                    std::string("pass:") + kKeyPassphrase, "-out", ca->ClientKeyEncrypted()},
                   why)) {
    return nullptr;
  }
  // `ec` writes the traditional PEM form where `pkey` above writes PKCS#8, hence two commands for
  // the same key and passphrase.
  if (!ca->Openssl({"ec", "-in", ca->ClientKey(), "-aes256", "-passout",
                    std::string("pass:") + kKeyPassphrase, "-out", ca->ClientKeyLegacyEncrypted()},
                   why)) {
    return nullptr;
  }
  ::chmod(ca->ClientKeyEncrypted().c_str(), 0600);
  ::chmod(ca->ClientKeyLegacyEncrypted().c_str(), 0600);
  return ca;
}

std::string TestCa::EncryptClientKey(const std::string& name, const std::string& passphrase) {
  const std::string path = Path(name);
  if (!Openssl(
          {"pkey", "-in", ClientKey(), "-aes256", "-passout", "pass:" + passphrase, "-out", path},
          nullptr)) {
    return "";
  }
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string TestCa::Read(const std::string& path) {
  // A file that does not open gives the stream nothing to copy, so the result is the empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tsd::testsupport
