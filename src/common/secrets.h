// Keeping secrets out of logs and error texts.
//
// Settings trees and instance configurations are logged whole, so secrets are recognised by the
// name of the key that holds them, wherever it sits. A name is compared in lower case with '_',
// '-' and '.' removed, so `secretKey`, `SECRET_KEY` and `secret-key` are one name:
//
//   the whole name is    sk, pwd, pass, passwd, apikey, privatekey, authorization
//   the name contains    password, secret, token, credential, passphrase
//
// Access key ids (`ak`, `accessKey`, `accessKeyId`) and user names name an account and stay
// readable: an operator needs them to see which account a process uses.
#pragma once

#include <string>
#include <string_view>

#include "common/gofmt.h"
#include "common/json.h"

namespace tsd {

// kSecretMask, IsSecretKey, MaskSecrets and MaskSecret are declared with the value printing in
// common/gofmt.h and defined here. IsSecretKey follows the names above; MaskSecrets replaces the
// value of every secret key of a settings tree, at any depth and whatever its type, by the mask;
// empty values (null, "", {} and []) are kept, as they show that the setting is not set.

// The same for JSON text, which is logged as it arrived: only the values of secret keys change,
// everything else stays byte for byte. Text that is not valid JSON is masked as far as it can be
// read (a key in quotes, a colon, a value), never passed through unread.
std::string MaskSecretsInJsonText(std::string_view text);

}  // namespace tsd
