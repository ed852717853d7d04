// @ts-check
// Nothing to set up: the timer polls the connection's units. Logged for the operator.

/** @type {TcpDriver.ConnectionHandler} */
function handler(client, state) {
  console.log('Modbus TCP ' + client.getRemoteAddr() + (state ? ' connected' : ' disconnected'));
}
