// @ts-check
// The logger speaks first (its hello frame). The driver releases a device's binding to a
// connection when the connection ends; calling client.unregister here would also release a
// binding that a new connection of the same logger has made in the meantime.

/** @type {TcpDriver.ConnectionHandler} */
function handler(client, state) {
  console.log('logger ' + client.getRemoteAddr() + (state ? ' connected' : ' disconnected'));
}
