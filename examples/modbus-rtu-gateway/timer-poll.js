// @ts-check
// Reads one meter per tick on each gateway, in turn: an RS-485 bus is half duplex, and a second
// request sent before the first answer would collide with it. Choose a period longer than a
// meter takes to answer (a few hundred milliseconds at 9600 baud).

// Slave addresses to look for behind each gateway; only those configured as devices are read.
const ADDRESSES = [1, 2, 3, 4, 5, 6, 7, 8];

let tick = 0;

/** @type {TcpDriver.TimerHandler} */
function handler(clients) {
  tick++;
  for (const client of clients) {
    const ip = client.getRemoteIp();
    const present = ADDRESSES.filter((a) => typeof client.getDeviceId(ip + '/' + a) === 'string');
    if (present.length === 0) continue;
    const address = present[tick % present.length];
    const request = Buffer.from([address, 0x03, 0x00, 0x00, 0x00, 0x06]);
    const sum = crc.checksumModbus(request);
    const err = client.send(Buffer.concat([request, Buffer.from([sum & 0xff, sum >> 8])]));
    if (err) logger.Warn(ip, 'request not sent:', err.message);
  }
}
