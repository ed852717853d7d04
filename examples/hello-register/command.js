// @ts-check
// {"name": "setInterval", "params": {"seconds": 60}}: frame type 0x10 with a sequence number and
// the reporting interval. The logger answers with an acknowledgement (type 0x03) carrying the
// same sequence number; parse.js then reports the outcome with client.reportCommand.
// A command reaches this connection once the logger has said hello (client.register in parse.js)
// or has reported data here.

let sequence = 0;

/** @type {TcpDriver.CommandHandler} */
function handler(client, serialNo, table, customId, command) {
  const name = command.name || command.id;
  if (name !== 'setInterval') return 'unknown command: ' + name;
  const seconds = Number(command.params.seconds);
  if (!Number.isInteger(seconds) || seconds < 10 || seconds > 86400) return 'params.seconds must be 10 to 86400';
  sequence = (sequence + 1) & 0xff;
  const frame = Buffer.alloc(8);
  frame.writeUInt16BE(6, 0);
  frame[2] = 0x10;
  frame[3] = sequence;
  frame.writeUInt32BE(seconds, 4);
  client.getDeviceContext(customId).put(String(sequence), { serialNo: serialNo, table: table });
  return frame;
}
