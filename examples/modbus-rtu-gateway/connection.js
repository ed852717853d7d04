// @ts-check
// A gateway connects once and carries every meter of its bus. Logged for the operator.

/** @type {TcpDriver.ConnectionHandler} */
function handler(client, state) {
  console.log('RTU gateway ' + client.getRemoteAddr() + (state ? ' connected' : ' disconnected'));
}
