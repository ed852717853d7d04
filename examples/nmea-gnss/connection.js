// @ts-check
// The receiver sends on its own; nothing to ask for. Logged for the operator.

/** @type {TcpDriver.ConnectionHandler} */
function handler(client, state) {
  console.log('GNSS station ' + client.getRemoteAddr() + (state ? ' connected' : ' disconnected'));
}
