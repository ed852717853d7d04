// @ts-check
// {"name": "writeRegister", "params": {"address": 40, "value": 100}}: function 0x06 to the meter.
// The meter's echo arrives in parse.js, which reports the outcome (see confirm there).

/** @type {TcpDriver.CommandHandler} */
function handler(client, serialNo, table, customId, command) {
  const name = command.name || command.id;
  if (name !== 'writeRegister') return 'unknown command: ' + name;
  const slave = Number(customId.split('/')[1]);
  const address = Number(command.params.address);
  const value = Number(command.params.value);
  if (!(slave >= 1 && slave <= 247)) return 'the custom identifier must be "<gateway ip>/<slave address>": ' + customId;
  if (!Number.isInteger(address) || address < 0 || address > 0xffff) return 'params.address must be 0 to 65535';
  if (!Number.isInteger(value) || value < 0 || value > 0xffff) return 'params.value must be 0 to 65535';
  const frame = Buffer.alloc(8);
  frame[0] = slave;
  frame[1] = 0x06;
  frame.writeUInt16BE(address, 2);
  frame.writeUInt16BE(value, 4);
  frame.writeUInt16LE(crc.checksumModbus(frame.subarray(0, 6)), 6);
  client.getDeviceContext(customId).put('command', { serialNo: serialNo, table: table });
  return frame;
}
