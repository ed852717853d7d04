// @ts-check
// Frames: 0x68, total length (1 byte), address (2), counter (2), value (2), CRC-16/MODBUS of
// everything before it (2, low byte first). Bytes before a header, and frames whose length or CRC
// is wrong, are dropped one byte at a time so that the next header is found.
/** @type {TcpDriver.SplitHandler} */
function handler(client, buf) {
  var start = buf.indexOf(0x68);
  if (start < 0) return { drop: buf.length };
  if (start > 0) return { drop: start };
  if (buf.length < 2) return undefined;
  var len = buf[1];
  if (len < 4 || len > 64) return { drop: 1 };
  if (buf.length < len) return undefined;
  var sum = crc.checksumModbus(buf.slice(0, len - 2));
  if (buf.readUInt16LE(len - 2) !== sum) return { drop: 1 };
  return { package: { start: 0, length: len, next: len } };
}
