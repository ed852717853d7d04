// Errors of the script runtime that the platform knows by code.
//
// They are the platform's response errors: status 400, a numeric code and the message; whoever
// shows them shows the message.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tsd::script {

inline constexpr int64_t kCodeStateObject = 100040001;     // the _state object cannot be made
inline constexpr int64_t kCodeLibrary = 100040002;         // a library program fails to run
inline constexpr int64_t kCodeNotObject = 100040007;       // "参数格式非Object"
inline constexpr int64_t kCodeNoBuffer = 100040008;        // "未找到buffer"
inline constexpr int64_t kCodeNotArrayBuffer = 100040009;  // "参数格式非arrayBuffer"
inline constexpr int64_t kCodeOutOfRange = 100040010;      // "offset %d 或 length %d 超出 buffer 大小"
inline constexpr int64_t kCodeNoBufferGlobal = 100040011;  // "未加载Buffer"
inline constexpr int64_t kCodeNoBufferFrom = 100040012;    // "未加载Buffer from方法"
inline constexpr int64_t kCodeFromNotFunction = 100040013; // "Buffer from方法类型非FunctionCall"

// A coded platform error with the given message.
Error CodedError(int64_t code, std::string message, std::string data = "{}");
// A coded platform error that keeps `cause` and shows its text.
Error CodedWrap(int64_t code, const Error& cause);

}  // namespace tsd::script
