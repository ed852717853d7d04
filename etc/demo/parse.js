// @ts-check
// Addresses 1 and 2 are meters, 3 is a temperature sensor. Each record names the device by its
// custom identifier and the table it belongs to.
/** @type {TcpDriver.ParseHandler} */
function handler(client, buf) {
  var addr = buf.readUInt16BE(2);
  var counter = buf.readUInt16BE(4);
  var value = buf.readUInt16BE(6);
  if (addr === 3) {
    return [{ table: 'sensor', id: 'S3', values: { temp: value / 100 } }];
  }
  return [{ table: 'meter', id: 'M' + addr, values: { reading: value / 10, counter: counter } }];
}
