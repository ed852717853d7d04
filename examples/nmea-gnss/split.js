// @ts-check
// NMEA 0183 sentences, one per line: "$<talker+type>,<fields>*<checksum>\r\n". The built-in
// delimiter splitter cuts the lines. It answers an empty line (two line ends in a row) with a
// packet of length 0, which the driver takes as "need more data": the stream would stall there
// until the receive buffer filled up and the connection were closed. So empty lines are dropped
// here.

const lines = createDelimiterSplitFn('\r\n');

/** @type {TcpDriver.SplitHandler} */
function handler(client, data) {
  const result = lines(client, data);
  if (result && result.package && result.package.length === 0) return { drop: result.package.next };
  return result;
}
