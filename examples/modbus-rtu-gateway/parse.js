// @ts-check
// Energy meters on the RS-485 bus behind a gateway. The timer reads holding registers 0-5 of one
// meter per tick; the answer carries the meter's address but not the registers asked for, which
// are always the same block here:
//   0 voltage (0.1 V), 1 current (0.01 A), 2-3 active power (W, signed, high word first),
//   4-5 energy (0.01 kWh, high word first).
// Meters are named "<gateway IP>/<slave address>": set that as the customID of each device.

/** @type {TcpDriver.ParseHandler} */
function handler(client, frame) {
  const address = frame[0];
  const fc = frame[1];
  const id = client.getRemoteIp() + '/' + address;

  if (fc & 0x80) {
    logger.Warn(id, 'Modbus exception', frame[2], 'to function', fc & 0x7f);
    confirm(client, id, 'Failure', 'Modbus exception ' + frame[2]);
    return [{ table: 'meter', id: id, values: { lastException: frame[2] } }];
  }
  if (fc === 0x06) {
    confirm(client, id, 'Success', 'register ' + frame.readUInt16BE(2) + ' = ' + frame.readUInt16BE(4));
    return [];
  }
  if (fc !== 0x03 || frame[2] !== 12) {
    logger.Warn(id, 'unexpected answer, function', fc, 'bytes', frame[2]);
    return [];
  }
  const regs = frame.subarray(3, 15);
  return [{
    table: 'meter',
    id: id,
    values: {
      voltage: regs.readUInt16BE(0) / 10,
      current: regs.readUInt16BE(2) / 100,
      power: regs.readInt32BE(4),
      energy: regs.readUInt32BE(8) / 100,
    },
  }];
}

// A bus carries one request at a time, so a meter's write answer belongs to the last command sent
// to it (command.js leaves its serial number in the meter's shared context).
/**
 * @param {TcpDriver.Client} client
 * @param {string} id
 * @param {string} state
 * @param {string} result
 */
function confirm(client, id, state, result) {
  const pending = client.getDeviceContext(id).getAndRemove('command');
  if (!pending) return;
  const err = client.reportCommand(pending.serialNo, pending.table, id, state, result);
  if (err) logger.Warn(id, 'reporting the command failed:', err.message);
}
