// The client object handed to every handler: one TCP connection as a script sees it.
//
// Its functions answer with return values and never throw: undefined for success, a text for
// register/unregister problems, an error object for the others.
#pragma once

#include <memory>

#include "common/error.h"
#include "script/script_vm.h"
#include "script/value.h"

namespace tsd::driver {

class TcpClient;

// Builds the object for `client` in `vm`'s runtime: the context functions, then send, register,
// unregister, getRemoteAddr, getRemoteIp, getDeviceId and reportCommand, in that order. The
// functions hold the client weakly, so the object never keeps an ended connection alive.
Result<script::Value> newJsClient(script::ScriptVM& vm, const std::shared_ptr<TcpClient>& client);

// newJsClient, then makes the object the runtime's global `client`.
Status SetClient(script::ScriptVM& vm, const std::shared_ptr<TcpClient>& client);

}  // namespace tsd::driver
