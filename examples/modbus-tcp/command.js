// @ts-check
// Register writes:
//   {"name": "writeRegister",  "params": {"address": 0, "value": 215}}       function 0x06
//   {"name": "writeRegisters", "params": {"address": 0, "values": [215, 1]}}  function 0x10
// The device's answer arrives in parse.js, which reports the outcome with client.reportCommand:
// the serial number waits for it in the device's shared context, under the transaction id.

let sequence = 0;

/** @type {TcpDriver.CommandHandler} */
function handler(client, serialNo, table, customId, command) {
  const unit = Number(customId.split('/')[1]);
  if (!(unit >= 1 && unit <= 247)) return 'the custom identifier must be "<ip>/<unit id>": ' + customId;
  const name = command.name || command.id;
  const params = command.params;
  const address = Number(params.address);
  if (!isRegister(address)) return 'params.address must be a register number from 0 to 65535';

  /** @type {Buffer} */
  let pdu;
  if (name === 'writeRegister') {
    const value = Number(params.value);
    if (!isRegister(value)) return 'params.value must be a number from 0 to 65535';
    pdu = Buffer.alloc(5);
    pdu[0] = 0x06;
    pdu.writeUInt16BE(address, 1);
    pdu.writeUInt16BE(value, 3);
  } else if (name === 'writeRegisters') {
    const values = params.values;
    if (!Array.isArray(values) || values.length < 1 || values.length > 123 || !values.every(isRegister)) {
      return 'params.values must be 1 to 123 numbers from 0 to 65535';
    }
    pdu = Buffer.alloc(6 + 2 * values.length);
    pdu[0] = 0x10;
    pdu.writeUInt16BE(address, 1);
    pdu.writeUInt16BE(values.length, 3);
    pdu[5] = 2 * values.length;
    values.forEach((v, i) => pdu.writeUInt16BE(v, 6 + 2 * i));
  } else {
    return 'unknown command: ' + name;
  }

  sequence = (sequence + 1) & 0x7fff;
  const tid = 0x8000 | sequence;
  const header = Buffer.alloc(7);
  header.writeUInt16BE(tid, 0);
  header.writeUInt16BE(0, 2);
  header.writeUInt16BE(pdu.length + 1, 4);
  header[6] = unit;
  client.getDeviceContext(customId).put(String(tid), { serialNo: serialNo, table: table });
  return Buffer.concat([header, pdu]);
}

/** @param {any} n */
function isRegister(n) {
  return Number.isInteger(n) && n >= 0 && n <= 0xffff;
}
