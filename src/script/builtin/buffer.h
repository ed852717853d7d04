// The script-visible `Buffer` class, made natively.
//
// Scripts see the same class as the bundled buffer 6.0.3 library: Buffer.prototype inherits from
// Uint8Array.prototype and Buffer from Uint8Array, every Buffer is a Uint8Array whose prototype is
// Buffer.prototype, and the static and prototype methods take the same arguments, coerce them the
// same way and throw the same error types with the same texts. Running the library costs every
// runtime that touches Buffer about 180 KB and a couple of milliseconds (it builds hundreds of
// functions and their compiled code); this class costs one native function object per method and
// nothing else.
//
// What a script can still tell apart (none of it shows in what a handler computes):
// - methods are native functions: fn.toString() shows "[native code]", fn.length is 0, and the
//   error stacks have no library frames; function names are the library's source names (the
//   bundled, minified library's Buffer.name is "h", here it is "Buffer");
// - the library calls its own methods through the receiver (`this.subarray`, `buf.copy`,
//   `Buffer.from`, ...), so a script that replaced one of those saw the replacement used inside
//   the others; here the others keep their own behaviour;
// - methods called on something that is not a Uint8Array (Buffer.prototype.readUInt8.call([1]))
//   throw a TypeError instead of treating the receiver as an array-like list; the same goes for
//   objects that only claim to be Buffers (`_isBuffer: true`) where a Buffer's bytes are needed;
// - the errors with a code (ERR_OUT_OF_RANGE, ERR_INVALID_ARG_TYPE, ERR_BUFFER_OUT_OF_BOUNDS) are
//   RangeError/TypeError objects with the same name, message, `code` and toString(), but their
//   constructor is RangeError/TypeError rather than the library's NodeError subclass;
// - `write` with a first argument that is not a string: the library's behaviour depends on the
//   encoding (0 bytes written for some, a TypeError from deep inside for others, whose text names
//   the library's minified variables); here a value without a usable `length` writes nothing and
//   anything else throws a TypeError;
// - Buffer.from(symbol): the library recurses through Symbol.prototype[Symbol.toPrimitive] until
//   the stack overflows (a RangeError); here it is the TypeError for a value of the wrong type;
// - errors the engine raises inside the library for absurd arguments (a null list element in
//   Buffer.concat, BigInt offsets) carry the engine's text for this code, not the library's.
#pragma once

#include "common/error.h"
#include "script/engine/runtime.h"

namespace tsd::script::builtin {

// Defines the global `Buffer` of rt as the native class (a plain writable, enumerable,
// configurable property, as the library leaves it).
// A class made ahead by PrepareBuffer is used when the globals it was made from are still the
// same; otherwise the class is made now.
Status InstallBuffer(Runtime& rt);
// Makes the class ahead of its first use (a runtime built ahead for a split or data-processing
// script, which always gets Buffers) without defining anything a script could see: InstallBuffer
// then only has to define the global.
Status PrepareBuffer(Runtime& rt);
// Drops a class made ahead that the runtime has not made its global `Buffer` (a runtime that did
// not need it in its first run), so that its objects can be collected; a later first use makes
// the class then. Under the runtime's engine lock.
void DropPreparedBuffer(Runtime& rt);
// Whether a class made ahead waits in rt, not yet its global `Buffer` (for tests and figures).
bool BufferPrepared(Runtime& rt);

}  // namespace tsd::script::builtin
