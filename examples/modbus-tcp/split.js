// @ts-check
// Modbus TCP: every frame starts with the 7-byte MBAP header (transaction id, protocol id 0,
// length of what follows the length field, unit id) and is 6 + length bytes long. Anything that
// cannot be a header (a protocol id other than 0, an impossible length) is dropped one byte at a
// time until a header lines up again.

/** @type {TcpDriver.SplitHandler} */
function handler(client, data) {
  if (data.length < 7) return undefined;
  const protocol = data.readUInt16BE(2);
  const length = data.readUInt16BE(4);
  // The unit id and the function code at least; a PDU is at most 253 bytes.
  if (protocol !== 0 || length < 2 || length > 254) return { drop: 1 };
  const size = 6 + length;
  if (data.length < size) return undefined;
  return { package: { start: 0, length: size, next: size } };
}
