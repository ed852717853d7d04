// @ts-check
// Modbus RTU frames forwarded as they are by a serial-to-TCP gateway: slave address, function
// code, data, CRC-16/MODBUS (low byte first). RTU marks the end of a frame with silence on the
// serial line, which does not survive the trip over TCP, so the frame length is worked out from
// the function code (and the byte count of read answers). The CRC decides: a frame whose CRC does
// not match is line noise or a misread length, and one byte is dropped to look again.

/** @type {TcpDriver.SplitHandler} */
function handler(client, data) {
  if (data.length < 3) return undefined;
  const address = data[0];
  const fc = data[1];
  if (address < 1 || address > 247) return { drop: 1 };
  let size;
  if (fc & 0x80) size = 5; // exception: address, function | 0x80, code, CRC
  else if (fc === 0x03 || fc === 0x04) size = 5 + data[2]; // address, function, byte count, data, CRC
  else if (fc === 0x06 || fc === 0x10) size = 8; // write answers: address, function, 4 bytes, CRC
  else return { drop: 1 };
  if (data.length < size) return undefined;
  if (data.readUInt16LE(size - 2) !== crc.checksumModbus(data.subarray(0, size - 2))) return { drop: 1 };
  return { package: { start: 0, length: size, next: size } };
}
