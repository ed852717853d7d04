// @ts-check
// Polls every configured unit behind every connection: "read holding registers" and "read input
// registers". POLLS must stay the same list as in parse.js, which finds the request again by its
// index in the high byte of the transaction id.

// index → [function code, first register, register count]
const POLLS = [
  [0x03, 0, 4],
  [0x04, 0, 2],
];
// Unit ids to look for behind each connection; only those configured as devices are polled.
const UNITS = [1, 2, 3, 4];

let sequence = 0;

/** @type {TcpDriver.TimerHandler} */
function handler(clients) {
  for (const client of clients) {
    const ip = client.getRemoteIp();
    for (const unit of UNITS) {
      if (typeof client.getDeviceId(ip + '/' + unit) !== 'string') continue;
      for (let i = 0; i < POLLS.length; i++) {
        sequence = (sequence + 1) & 0xff;
        const [fc, first, count] = POLLS[i];
        const frame = Buffer.alloc(12);
        frame.writeUInt16BE((i << 8) | sequence, 0); // transaction id
        frame.writeUInt16BE(0, 2); // protocol id
        frame.writeUInt16BE(6, 4); // unit id + PDU
        frame[6] = unit;
        frame[7] = fc;
        frame.writeUInt16BE(first, 8);
        frame.writeUInt16BE(count, 10);
        const err = client.send(frame);
        if (err) logger.Warn(ip, 'poll not sent:', err.message);
      }
    }
  }
}
