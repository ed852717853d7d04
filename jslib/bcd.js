// Packed BCD for device protocols: every byte holds two decimal digits, high nibble first.
var bcd = (function () {
  'use strict';

  // encode(num, length): num as an unsigned 32-bit integer, written as BCD pairs with the most
  // significant pair first. `length` may be a Buffer to write into, a byte count, or absent (as
  // many bytes as there are digit pairs). Missing leading pairs are 00; when the target is too
  // short the most significant pairs are dropped.
  function encode(num, length) {
    var n = num >>> 0;
    var pairs = [];
    while (n > 0) {
      var p = n % 100;
      pairs.push(((p / 10) | 0) * 16 + (p % 10));
      n = Math.floor(n / 100);
    }
    var out;
    if (Buffer.isBuffer(length)) {
      out = length;
    } else {
      out = Buffer.alloc(length === undefined || length === null ? pairs.length : length);
    }
    var size = out.length;
    for (var i = 0; i < size; i++) {
      // pairs[0] is the least significant pair and goes into the last byte.
      var k = size - 1 - i;
      out[k] = i < pairs.length ? pairs[i] : 0;
    }
    return out;
  }

  // decode(buffer): the decimal number held by the BCD bytes; throws on a nibble above 9.
  function decode(buffer) {
    var num = 0;
    for (var i = 0; i < buffer.length; i++) {
      var b = buffer[i];
      var hi = (b >> 4) & 0x0f;
      var lo = b & 0x0f;
      if (hi > 9 || lo > 9) {
        throw new Error('wrong buffer');
      }
      num = num * 10 + hi;
      num = num * 10 + lo;
    }
    return num;
  }

  return { encode: encode, decode: decode };
})();
