// @ts-check
// Polls every connected device: 0x68, 5, 0x01 (read), CRC-16/MODBUS.
/** @type {TcpDriver.TimerHandler} */
function handler(clients) {
  var frame = Buffer.from([0x68, 5, 0x01]);
  var sum = crc.checksumModbus(frame);
  var poll = Buffer.concat([frame, Buffer.from([sum & 0xff, sum >> 8])]);
  for (var i = 0; i < clients.length; i++) clients[i].send(poll);
}
