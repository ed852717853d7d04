// @ts-check
// Frames: a 2-byte big-endian length, then that many payload bytes; the payload's first byte is
// the frame type. The built-in length-header splitter cuts them and hands on the payload without
// the header. Two cases it leaves to the script: a length of 0 (an empty packet, which the driver
// takes as "need more data", so the stream would stall) and a length no frame of this device
// has (the stream is out of step: drop a byte and look again).

const frames = createFixedLengthSplitFn(2, 'big');

/** @type {TcpDriver.SplitHandler} */
function handler(client, data) {
  if (data.length >= 2) {
    const length = data.readUInt16BE(0);
    if (length === 0) return { drop: 2 };
    if (length > 64) return { drop: 1 };
  }
  return frames(client, data);
}
