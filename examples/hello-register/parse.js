// @ts-check
// A cellular data logger that says who it is first: after connecting it sends a hello frame
// (type 0x01, its id in ASCII), and later frames carry no id. The id is its device's custom
// identifier.
//
// On hello the script checks that the id is a configured device, binds the device to this
// connection with client.register (so that commands for it come here even before its first
// reading) and answers 0x81 0x00 (accepted) or 0x81 0x01 (unknown id). The id is kept in a
// global: this connection's data-processing runtime is its own, so the global is this logger's.
//
// Frame types: 0x01 hello, 0x02 reading (temperature int16 0.1 °C, humidity uint16 0.1 %,
// battery uint8 %), 0x03 command acknowledgement (sequence, status 0 = done), 0x04 heartbeat.

/** @type {string | undefined} */
let loggerId;

/** @type {TcpDriver.ParseHandler} */
function handler(client, payload) {
  const type = payload[0];
  if (type === 0x01) return hello(client, payload.subarray(1).toString('ascii'));
  if (type === 0x04) return [];
  if (loggerId === undefined) {
    logger.Warn(client.getRemoteAddr(), 'frame type', type, 'before hello: dropped');
    return [];
  }
  if (type === 0x02 && payload.length === 6) {
    return [{
      table: 'logger',
      id: loggerId,
      values: {
        temperature: payload.readInt16BE(1) / 10,
        humidity: payload.readUInt16BE(3) / 10,
        battery: payload[5],
      },
    }];
  }
  if (type === 0x03 && payload.length === 3) {
    acknowledged(client, loggerId, payload[1], payload[2]);
    return [];
  }
  logger.Warn(loggerId, 'unknown frame type', type, 'length', payload.length);
  return [];
}

/**
 * @param {TcpDriver.Client} client
 * @param {string} id
 * @returns {TcpDriver.ParseRecord[]}
 */
function hello(client, id) {
  // getDeviceId: the platform id for a custom identifier; undefined when no table has it, an
  // Error when several tables do.
  const known = client.getDeviceId(id);
  if (typeof known !== 'string') {
    logger.Warn(client.getRemoteAddr(), 'hello from', id, 'refused:', known instanceof Error ? known.message : 'no such device');
    client.send(Buffer.from([0x00, 0x02, 0x81, 0x01]));
    return [];
  }
  // An array makes register report ids it does not know; a single text would be taken as is.
  const refused = client.register([id]);
  if (refused) logger.Warn(id, 'register:', refused);
  loggerId = id;
  client.send(Buffer.from([0x00, 0x02, 0x81, 0x00]));
  return [{ table: 'logger', id: id, values: { online: true } }];
}

// The command script left the serial number under the frame's sequence number in the device's
// shared context: report the outcome to the platform.
/**
 * @param {TcpDriver.Client} client
 * @param {string} id
 * @param {number} sequence
 * @param {number} status
 */
function acknowledged(client, id, sequence, status) {
  const pending = client.getDeviceContext(id).getAndRemove(String(sequence));
  if (!pending) {
    logger.Info(id, 'acknowledgement', sequence, 'matches no command');
    return;
  }
  const err = client.reportCommand(pending.serialNo, pending.table, id, status === 0 ? 'Success' : 'Failure',
    status === 0 ? 'done' : 'refused with status ' + status);
  if (err) logger.Warn(id, 'reporting the command failed:', err.message);
}
