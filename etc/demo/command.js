// @ts-check
// "setRegister": ops[0].value is the register number, params.value the value to write.
// Frame: 0x68, 8, 0x06, register, value (2 bytes), CRC-16/MODBUS.
/** @type {TcpDriver.CommandHandler} */
function handler(client, serialNo, table, customId, command) {
  var reg = parseInt((command.ops && command.ops[0] && command.ops[0].value) || '0', 10);
  var value = (command.params && command.params.value) || 0;
  if (isNaN(reg) || reg < 0 || reg > 255) return '无效的寄存器: ' + reg;
  var frame = Buffer.from([0x68, 8, 0x06, reg, (value >> 8) & 0xff, value & 0xff]);
  var sum = crc.checksumModbus(frame);
  return Buffer.concat([frame, Buffer.from([sum & 0xff, sum >> 8])]);
}
