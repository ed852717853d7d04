// A small StringDecoder for libraries that decode Buffers piecewise (iconv-lite's internal
// codecs). Multi-byte characters split across writes are held back until they are complete.
'use strict';

function StringDecoder(encoding) {
  var enc = String(encoding || 'utf8').toLowerCase().replace(/[-_]/g, '');
  if (enc === 'ucs2' || enc === 'utf16le') enc = 'utf16le';
  this.encoding = enc;
  this.pending = null;
}

// Number of bytes at the end of buf that start a UTF-8 sequence not yet complete.
function incompleteUtf8Tail(buf) {
  for (var back = 1; back <= 3 && back <= buf.length; back++) {
    var b = buf[buf.length - back];
    if ((b & 0xc0) === 0x80) continue; // continuation byte: look further back
    var need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

StringDecoder.prototype.write = function (buf) {
  var B = globalThis.Buffer;
  if (!B.isBuffer(buf)) buf = B.from(buf);
  if (this.pending) {
    buf = B.concat([this.pending, buf]);
    this.pending = null;
  }
  var keep = 0;
  if (this.encoding === 'utf8') keep = incompleteUtf8Tail(buf);
  else if (this.encoding === 'utf16le') keep = buf.length % 2;
  else if (this.encoding === 'base64') keep = buf.length % 3;
  if (keep > 0) {
    this.pending = B.from(buf.slice(buf.length - keep));
    buf = buf.slice(0, buf.length - keep);
  }
  return buf.toString(this.encoding);
};

StringDecoder.prototype.end = function (buf) {
  var out = buf ? this.write(buf) : '';
  if (this.pending) {
    out += this.pending.toString(this.encoding);
    this.pending = null;
  }
  return out;
};

StringDecoder.prototype.text = function (buf, offset) {
  return this.write(buf.slice(offset || 0));
};

module.exports = { StringDecoder: StringDecoder };
