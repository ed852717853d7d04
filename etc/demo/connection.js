// Logs every connection that opens or ends.
function handler(client, state) {
  console.log('连接 ' + client.getRemoteAddr() + (state ? ' 已接入' : ' 已断开'));
}
