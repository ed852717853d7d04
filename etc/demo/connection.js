// @ts-check
// Logs every connection that opens or ends.
/** @type {TcpDriver.ConnectionHandler} */
function handler(client, state) {
  console.log('连接 ' + client.getRemoteAddr() + (state ? ' 已接入' : ' 已断开'));
}
