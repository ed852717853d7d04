// @ts-check
// A GNSS receiver that reports position (RMC) and fix quality (GGA) sentences. It names itself once
// after connecting with the proprietary sentence "$PDEV,ID,<station id>"; that id is the custom
// identifier of its device. Every sentence carries a checksum: the XOR of the characters between
// "$" and "*", as two hex digits.
//
// The station id is kept in a global of this script: each connection has runtimes of its own, so
// the global belongs to this connection alone and lasts as long as it does.

/** @type {string | undefined} */
let station;

/** @type {TcpDriver.ParseHandler} */
function handler(client, line) {
  const text = line.toString('ascii');
  const m = /^\$([^*]+)\*([0-9A-Fa-f]{2})$/.exec(text);
  if (!m) {
    logger.Warn(client.getRemoteAddr(), 'not an NMEA sentence:', text);
    return [];
  }
  if (checksum(m[1]) !== parseInt(m[2], 16)) {
    logger.Warn(client.getRemoteAddr(), 'checksum mismatch, sentence dropped:', text);
    return [];
  }
  const f = m[1].split(',');
  if (f[0] === 'PDEV' && f[1] === 'ID') {
    station = f[2];
    return [];
  }
  if (station === undefined) {
    logger.Warn(client.getRemoteAddr(), 'sentence before the station named itself:', f[0]);
    return [];
  }
  // The talker (GP, GN, GL, ...) does not matter: the sentence type does.
  switch (f[0].slice(2)) {
    case 'RMC': {
      if (f[2] !== 'A') return []; // "V": no valid fix yet
      /** @type {{ [tag: string]: number }} */
      const values = { latitude: degrees(f[3], f[4]), longitude: degrees(f[5], f[6]) };
      // Speed and course are empty when the receiver does not know them: leave them out.
      if (f[7] !== '') values.speed = Number(f[7]) * 1.852; // knots to km/h
      if (f[8] !== '') values.course = Number(f[8]);
      return [{ table: 'gnss', id: station, time: utc(f[9], f[1]), values: values }];
    }
    case 'GGA':
      return [{
        table: 'gnss',
        id: station,
        values: { fix: Number(f[6]), satellites: Number(f[7]), altitude: Number(f[9]) },
      }];
    default:
      return []; // GSV, GSA, VTG, ...: not reported
  }
}

/** @param {string} body */
function checksum(body) {
  let sum = 0;
  for (let i = 0; i < body.length; i++) sum ^= body.charCodeAt(i);
  return sum;
}

// "ddmm.mmmm" or "dddmm.mmmm" and a hemisphere letter, as signed decimal degrees.
/**
 * @param {string} value
 * @param {string} hemisphere
 */
function degrees(value, hemisphere) {
  const dot = value.indexOf('.');
  const whole = Number(value.slice(0, dot - 2));
  const minutes = Number(value.slice(dot - 2));
  const d = whole + minutes / 60;
  return hemisphere === 'S' || hemisphere === 'W' ? -d : d;
}

// RMC's date "ddmmyy" and time "hhmmss.ss" (UTC) as milliseconds since the epoch.
/**
 * @param {string} date
 * @param {string} time
 */
function utc(date, time) {
  return Date.UTC(2000 + Number(date.slice(4, 6)), Number(date.slice(2, 4)) - 1, Number(date.slice(0, 2)),
    Number(time.slice(0, 2)), Number(time.slice(2, 4)), 0) + Math.round(Number(time.slice(4)) * 1000);
}
