/*
 * Creates certificate authorities and issues certificates from them by running openssl on files in
 * a temporary directory. Create makes the self-signed authority; Server and Client only choose
 * extensions and hand over to Issue, which makes a key and a request, signs it and encrypts the
 * key if asked. Make builds on these to fill the members behind the standard set, so the accessors
 * of that set and EncryptClientKey need an object that came from Make. All openssl runs pass
 * through Run, which reports a failure through `why`.
 */
#include "tls_certs.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

namespace tsd::testsupport {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Names become file names; anything but letters and digits is replaced.
std::string FileName(const std::string& name) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values, which bytes of
  // non-ASCII names can have. "wrong.example" becomes "wrong-example".
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  return out;
}

}  // namespace

// `args` must not be empty: its first element, the subcommand, names the failure. `env` carries
// values that should stay off the command line, such as a passphrase.
bool TestCa::Run(const std::vector<std::string>& args, std::string* why,
                 const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_.path() + "/openssl.log";
  if (RunCommand(argv, env, std::chrono::seconds(30), log) == 0) return true;
  if (why) *why = "openssl " + args[0] + " failed: " + TailOfFile(log);
  return false;
}

std::unique_ptr<TestCa> TestCa::Create(const std::string& name, std::string* why) {
  std::unique_ptr<TestCa> ca(new TestCa());
  if (ca->dir_.path().empty()) {
    if (why) *why = "cannot create a temporary directory";
    return nullptr;
  }
  // Both paths are set before the run because its arguments use them, and Issue later signs with
  // the same two files.
  ca->cert_ = ca->dir_.path() + "/ca.pem";
  ca->key_ = ca->dir_.path() + "/ca.key";
  if (!ca->Run(
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca->key_, "-out", ca->cert_, "-days", "2", "-subj", "/CN=" + name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          why)) {
    return nullptr;
  }
  return ca;
}

std::optional<TestCa::Issued> TestCa::Server(const std::string& name,
                                             const std::vector<std::string>& sans,
                                             std::string* why) {
  std::string alt;
  for (const auto& s : sans) alt += (alt.empty() ? "" : ",") + s;
  std::string ext =
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n";
  if (!alt.empty()) ext += "subjectAltName=" + alt + "\n";
  return Issue(name, ext, "", why);
}

std::optional<TestCa::Issued> TestCa::Client(const std::string& name, const std::string& passphrase,
                                             std::string* why) {
  return Issue(name,
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=clientAuth\n",
               passphrase, why);
}

std::optional<TestCa::Issued> TestCa::Issue(const std::string& name, const std::string& extensions,
                                            const std::string& passphrase, std::string* why) {
  // The counter keeps files apart when names collide: "a.b" and "a-b" both turn into "a-b", but
  // are written as "1-a-b" and "2-a-b" if issued in that order. It advances even when openssl then
  // fails.
  const std::string base = dir_.path() + "/" + std::to_string(++issued_) + "-" + FileName(name);
  const std::string key = base + ".key";
  const std::string csr = base + ".csr";
  const std::string ext = base + ".ext";
  Issued out{base + ".pem", key};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << extensions;
  if (!Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            key, "-out", csr, "-subj", "/CN=" + name},
           why) ||
      !Run({"x509", "-req", "-in", csr, "-CA", cert_, "-CAkey", key_, "-CAcreateserial", "-out",
            out.cert, "-days", "2", "-extfile", ext},
           why)) {
    return std::nullopt;
  }
  ::chmod(key.c_str(), 0600);
  if (!passphrase.empty()) {
    // From here the caller gets the path of the encrypted copy; the plain key remains in the
    // directory as the input of Encrypt.
    out.key = base + ".enc.key";
    if (!Encrypt(key, out.key, passphrase, false, why)) return std::nullopt;
  }
  return out;
}

bool TestCa::Encrypt(const std::string& in, const std::string& out, const std::string& passphrase,
                     bool legacy, std::string* why) {
  // The passphrase goes through the environment, not the command line.
  if (!Run({legacy ? "ec" : "pkey", "-in", in, "-out", out, "-aes256", "-passout",
            "env:TSD_KEY_PASS"},
           why, {{"TSD_KEY_PASS", passphrase}})) {
    return false;
  }
  ::chmod(out.c_str(), 0600);
  return true;
}

std::unique_ptr<TestCa> TestCa::Make(std::string* why) {
  auto ca = Create("tsd test ca", why);
  if (!ca) return nullptr;
  // The second authority is a full TestCa with its own directory, and is destroyed together with
  // this one.
  ca->other_ = Create("tsd test other-ca", why);
  if (!ca->other_) return nullptr;
  // Calls Issue directly because Server would grant serverAuth alone, and this certificate must
  // also serve as a client's.
  auto server = ca->Issue("localhost",
                          "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                          "extendedKeyUsage=serverAuth,clientAuth\n",
                          "", why);
  auto wrong = ca->Issue("wrong.example",
                         "basicConstraints=CA:FALSE\nsubjectAltName=DNS:wrong.example\n"
                         "extendedKeyUsage=serverAuth\n",
                         "", why);
  auto client = ca->Client("tsd-driver", "", why);
  // All three are attempted before the check, so if several fail `why` holds the reason of the
  // last one.
  if (!server || !wrong || !client) return nullptr;
  ca->server_ = *server;
  ca->wrongHost_ = *wrong;
  ca->client_ = *client;
  ca->clientEncrypted_ = ca->dir() + "/client-enc.key";
  ca->clientLegacy_ = ca->dir() + "/client-legacy-enc.key";
  // Needs client_ filled in above; its key is plain because Client was given an empty passphrase.
  if (!ca->Encrypt(ca->client_.key, ca->clientEncrypted_, kKeyPassphrase, false, why) ||
      !ca->Encrypt(ca->client_.key, ca->clientLegacy_, kKeyPassphrase, true, why)) {
    return nullptr;
  }
  return ca;
}

std::string TestCa::EncryptClientKey(const std::string& name, const std::string& passphrase) {
  // Unlike in Issue, the name is used unchanged and without a counter, so repeating a name targets
  // the same file.
  const std::string path = dir() + "/" + name;
  return Encrypt(client_.key, path, passphrase, false, nullptr) ? path : "";
}

std::string TestCa::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tsd::testsupport
