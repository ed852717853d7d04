// Libraries that require('buffer') get the runtime's own Buffer class, so that the Buffers they
// return are the same class scripts and the driver use (instanceof, Buffer.isBuffer, offset).
'use strict';
var B = globalThis.Buffer;
module.exports = {
  Buffer: B,
  SlowBuffer: B,
  INSPECT_MAX_BYTES: 50,
  kMaxLength: 0x7fffffff,
  kStringMaxLength: 0x1fffffe8,
  constants: { MAX_LENGTH: 0x7fffffff, MAX_STRING_LENGTH: 0x1fffffe8 },
};
