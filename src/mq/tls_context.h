// OpenSSL client contexts for the brokers that speak TLS through a context we prepare (MQTT,
// RabbitMQ), and the texts that name why a handshake failed.
//
// Both client libraries run the handshake themselves and report a failure only as "TLS error" or
// "SSL connection failed". The context therefore keeps notes of its own handshakes - the reason
// the peer's certificate was refused, an alert the peer sent - so that the error an operator reads
// names the problem: "certificate verify failed (unable to get local issuer certificate)".
#pragma once

#include <string>

#include "common/error.h"
#include "common/tls.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tsd::mq::tls {

// The files a peer's settings name can be read by us, and a client certificate comes with its
// key. Errors name the file and the reason ("cannot read CA file /x: No such file or directory").
Status CheckFiles(const TlsConfig& cfg);

// Prepares a client context from a peer's settings: trust (caFile, else the system's store), the
// client certificate and its key (decrypted with keyPassword), TLS 1.2 or later, and verification
// of the peer's chain and of its name - serverName, else `host` (an IP address is checked against
// the certificate's IP entries). insecureSkipVerify turns both checks off. Errors name the file
// or setting at fault.
Status Configure(SSL_CTX* ctx, const TlsConfig& cfg, const std::string& host);

// Why the last handshake on `ctx` failed, as far as the notes tell, and forgets it: a refused
// certificate ("certificate verify failed (hostname mismatch)"), an alert from the peer ("the
// peer refused the handshake: certificate required"); else `fallback`.
std::string TakeFailure(SSL_CTX* ctx, const std::string& fallback);

// Clears the notes of `ctx` before a new handshake.
void ClearNotes(SSL_CTX* ctx);

// The reasons in this thread's OpenSSL error queue, joined with "; " (empty when there are none);
// the queue is emptied.
std::string TakeOpenSslErrors();

}  // namespace tsd::mq::tls
