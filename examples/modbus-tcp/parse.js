// @ts-check
// Answers of Modbus TCP devices: the responses to the timer's polls, exception responses, and the
// confirmations of register writes made by the command script.
//
// Responses to "read registers" do not repeat which registers were asked for, so the timer puts
// the index of its request in the high byte of the transaction id; POLLS here must stay the same
// list as in timer-poll.js. Writes use transaction ids with the top bit set.
//
// Devices are named by "<peer IP>/<unit id>": set that as the customID of each device.

// index → [function code, first register, register count]
const POLLS = [
  [0x03, 0, 4], // holding registers: setpoint (0.1 °C), mode, counter (32 bits, high word first)
  [0x04, 0, 2], // input registers: temperature (signed, 0.1 °C), pressure (0.01 bar)
];

/** @type {{ [code: number]: string }} */
const EXCEPTIONS = {
  1: 'illegal function',
  2: 'illegal data address',
  3: 'illegal data value',
  4: 'server device failure',
  6: 'server device busy',
  11: 'gateway target device failed to respond',
};

/** @type {TcpDriver.ParseHandler} */
function handler(client, packet) {
  const tid = packet.readUInt16BE(0);
  const unit = packet[6];
  const fc = packet[7];
  const id = client.getRemoteIp() + '/' + unit;

  if (fc & 0x80) {
    const code = packet[8];
    const why = 'Modbus exception ' + code + ' (' + (EXCEPTIONS[code] || 'unknown') + ') to function ' + (fc & 0x7f);
    logger.Warn(id, why);
    if (tid & 0x8000) confirm(client, id, tid, 'Failure', why);
    return [{ table: 'plc', id: id, values: { lastException: code } }];
  }

  if (tid & 0x8000) {
    // 0x06 echoes register and value, 0x10 the first register and the count written.
    if (fc === 0x06 || fc === 0x10) {
      confirm(client, id, tid, 'Success', 'register ' + packet.readUInt16BE(8) + ' written');
    }
    return [];
  }

  const poll = POLLS[tid >> 8];
  const count = packet[8];
  if (!poll || poll[0] !== fc || count !== poll[2] * 2 || packet.length !== 9 + count) {
    logger.Warn(id, 'unexpected response, transaction', tid, 'function', fc);
    return [];
  }
  const regs = packet.subarray(9);
  if (fc === 0x03) {
    return [{
      table: 'plc',
      id: id,
      values: {
        setpoint: regs.readUInt16BE(0) / 10,
        mode: regs.readUInt16BE(2),
        counter: regs.readUInt32BE(4),
      },
    }];
  }
  return [{
    table: 'plc',
    id: id,
    values: {
      temperature: regs.readInt16BE(0) / 10,
      pressure: regs.readUInt16BE(2) / 100,
    },
  }];
}

// Reports the outcome of a write to the platform, if the command script left its serial number
// for this transaction (see command.js).
/**
 * @param {TcpDriver.Client} client
 * @param {string} id
 * @param {number} tid
 * @param {string} state
 * @param {string} result
 */
function confirm(client, id, tid, state, result) {
  const pending = client.getDeviceContext(id).getAndRemove(String(tid));
  if (!pending) {
    logger.Info(id, 'no command waits for transaction', tid);
    return;
  }
  const err = client.reportCommand(pending.serialNo, pending.table, id, state, result);
  if (err) logger.Warn(id, 'reporting the command failed:', err.message);
}
