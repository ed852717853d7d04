// @ts-check
// {"name": "setRate", "params": {"seconds": 5}}: sends "$PDEV,RATE,<seconds>*<checksum>\r\n".
// Anything else is refused: a returned text is the command's error on the platform.

/** @type {TcpDriver.CommandHandler} */
function handler(client, serialNo, table, customId, command) {
  const name = command.name || command.id;
  if (name !== 'setRate') return 'unknown command: ' + name;
  const seconds = Number(command.params.seconds);
  if (!Number.isInteger(seconds) || seconds < 1 || seconds > 3600) return 'params.seconds must be 1 to 3600';
  const body = 'PDEV,RATE,' + seconds;
  let sum = 0;
  for (let i = 0; i < body.length; i++) sum ^= body.charCodeAt(i);
  return Buffer.from('$' + body + '*' + sum.toString(16).toUpperCase().padStart(2, '0') + '\r\n', 'ascii');
}
