// Declarations of what the TCP-server driver gives its handler scripts: the handlers' signatures,
// the client object, and every global of a script runtime. They let an editor (or `tsc --checkJs`)
// check a plain JavaScript handler script:
//
//   // @ts-check
//   /** @type {TcpDriver.SplitHandler} */
//   function handler(client, data) { ... }
//
// Include this file in the editor's project (a jsconfig.json whose "files" or "include" names it,
// with "lib": ["es2023"] and no DOM), or add `/// <reference path=".../index.d.ts" />` to a
// script. docs/scripting.md is the reference these declarations summarise.
//
// Kept honest by a test that lists the globals and member names each runtime really has and
// compares them with this file both ways: a global that exists only in some runtimes carries a
// `@handlers` tag naming them; the bundled third-party libraries carry `@library` (their members
// are theirs, typed loosely here, and not compared).

declare namespace TcpDriver {
  // ---- handlers ------------------------------------------------------------------------------

  /**
   * The split script's `handler`: says where the next packet lies in the bytes received and not
   * yet consumed. Called again after every packet or drop, and once more when the device closes
   * the connection (with whatever is left, possibly nothing; that last call looks like any other,
   * and bytes it leaves are discarded). A throw, a time-out, or a result beyond `data` closes the
   * connection.
   *
   * Return `undefined` (or `null`) when more bytes are needed.
   */
  type SplitHandler = (client: Client, data: Buffer) => SplitResult | null | undefined | void;

  /**
   * What a split handler (or a built-in splitter) returns. A positive `drop` wins: those leading
   * bytes are discarded and the handler is called again, even when a package is given too.
   * A package needs all three fields; one with `length` 0 (or `next` 0) means "need more data".
   */
  interface SplitResult {
    package?: Package | null;
    drop?: number;
  }

  /** Where a packet lies in the data the split handler got. `next` bytes are consumed. */
  interface Package {
    /** position of the packet's first byte */
    start: number;
    /** number of bytes in the packet; must be above 0 */
    length: number;
    /** bytes consumed, counted from the start of the data; may be below start + length */
    next: number;
  }

  /** A built-in splitter, as made by `createDelimiterSplitFn` and the others. */
  type SplitFn = (client: Client, data: Buffer) => SplitResult | undefined;

  /**
   * The data-processing script's `handler`: turns one packet into records of platform devices.
   * `undefined` and `null` mean "nothing" and log a warning ("数据处理脚本未返回有效数据"); an
   * empty array means "nothing" silently. Anything else but an array of records fails the whole
   * packet. A throw or a time-out loses the packet; the connection stays.
   */
  type ParseHandler = (client: Client, packet: Buffer) => ParseRecord[] | null | undefined | void;

  /** One record of a data-processing result: values of one device. */
  interface ParseRecord {
    /** the device's custom identifier (its "customID", else its platform id); required */
    id: string;
    /** the table of the device; without it the identifier must be unique over all tables */
    table?: string;
    /** sub-device identifier, passed on unchanged */
    cid?: string;
    /** collection time in whole milliseconds since the epoch; absent or 0: now */
    time?: number;
    /**
     * tag id → value. Keys that are no tag of the device are dropped without a message; a record
     * with no key that is a tag is skipped with a warning.
     */
    values: { [tagId: string]: PointValue };
  }

  /** A value the platform's tag conversion takes: objects and arrays are refused when published. */
  type PointValue = number | string | boolean;

  /**
   * The command script's `handler`: turns a platform command into bytes for the device.
   * A `Buffer` is written to the connection (an empty one writes nothing); `undefined` or `null`
   * sends nothing and the command succeeds; any other value (a string above all, even an empty
   * one) fails the command with that value's text as the error. A throw or a time-out fails it
   * with "执行指令脚本失败, ...".
   *
   * @param customId the device's custom identifier (its "customID", else its platform id)
   */
  type CommandHandler = (
    client: Client,
    serialNo: string,
    table: string,
    customId: string,
    command: Command,
  ) => Buffer | string | null | undefined | void;

  /** A platform command as the command script gets it. */
  interface Command {
    /** the command's id; "" when the platform sent none */
    id: string;
    /** the command's name; "" when the platform sent none */
    name: string;
    /** the operations; null when there are none */
    ops: CommandOp[] | null;
    /** parameters filled in by the user; {} when there are none */
    params: { [name: string]: any };
  }

  interface CommandOp {
    value: string;
  }

  /**
   * The connection script's `handler` (required): runs with `true` when a device connects,
   * before any of its bytes are read, and with `false` after the connection has ended. Its
   * return value is ignored; a throw is logged and changes nothing.
   */
  type ConnectionHandler = (client: Client, state: boolean) => void;

  /**
   * A timer script's `handler`: runs on the timer's cron schedule with the client objects of all
   * open connections (never with an empty array: without connections it does not run). Its
   * return value is ignored; a throw is logged and the next tick runs normally.
   */
  type TimerHandler = (clients: Client[]) => void;

  // ---- the client object -----------------------------------------------------------------------

  /**
   * One TCP connection, as every handler gets it first (a timer gets one per open connection).
   * None of its functions throws: failures come back as return values.
   */
  interface Client {
    /** Queues bytes for the device. Returns an Error (not thrown) when they cannot be sent. */
    send(data: Buffer): Error | undefined;
    /**
     * Binds devices, by custom identifier, to this connection, so that their commands come here
     * even before they report data. Returns undefined, or a text describing what was refused.
     */
    register(customIds: string | string[]): string | undefined;
    /** Releases devices from whichever connection holds them. Returns undefined or a text. */
    unregister(customIds: string | string[]): string | undefined;
    /** The peer's address, "host:port" ("[v6]:port" for IPv6). */
    getRemoteAddr(): string;
    /** The peer's IP address. */
    getRemoteIp(): string;
    /** The platform id of the device with that custom identifier: undefined if none, an Error if several. */
    getDeviceId(customId: string): string | Error | undefined;
    /** Reports a command's outcome as a run log and a device log. Returns undefined or an Error. */
    reportCommand(serialNo: string, table: string, customId: string, state: string, result?: any): Error | undefined;

    /** The named shared context (created empty on first use), seen by every runtime of the process. */
    getContext(id: string): DataContext;
    removeContext(id: string): void;
    getContextIds(): string[];
    /** The shared context of a device (any text; not checked against the registry). */
    getDeviceContext(deviceId: string): DataContext;
    removeDeviceContext(deviceId: string): void;
    getDeviceContextIds(): string[];

    /** Inserts a row into a platform work table; `data` is the new row's id. Blocks the script. */
    saveWorkTableRow(table: string, row: object): WorkTableResult<any>;
    /** Changes fields of a work-table row; `code` is set when the platform refused. Blocks the script. */
    updateWorkTableRowById(table: string, rowId: string | number, fields: object): WorkTableResult<never>;
    /** Queries a work table; `data` is the rows found. Blocks the script. */
    queryWorkTable(table: string, query: object): WorkTableResult<Array<{ [column: string]: any }>>;
  }

  /** The outcome of a work-table call; never thrown. */
  interface WorkTableResult<T> {
    success: boolean;
    /** "OK" on success; a text, or an Error when the platform call itself failed */
    message: string | Error;
    data?: T;
    code?: any;
  }

  /**
   * A shared key/value store. Keys are taken as text ("1" and 1 are one key). A value read back
   * by the runtime that stored it is that very value; any other runtime gets a copy.
   */
  interface DataContext {
    /** Returns an Error (not thrown) for an invalid key or a missing value. */
    put(key: any, value: any): Error | undefined;
    containsKey(key: any): boolean;
    get(key: any): any;
    remove(key: any): void;
    getAndRemove(key: any): any;
    clear(): void;
  }

  // ---- built-in objects ------------------------------------------------------------------------

  interface Crc {
    /**
     * The driver's own 16-bit checksum (table built left-shifting, register shifted right, start
     * 0xFFFF, no final XOR); not a catalogued CRC-16. Use checksumModbus for CRC-16/MODBUS.
     */
    checksum16(data: Buffer, poly: number): number;
    /** Reflected CRC-32 for a polynomial in reversed bit order (0xEDB88320: the common CRC-32). */
    checksum32(data: Buffer, poly: number): number;
    /** Reflected CRC-64; polynomials at or above 2^63 are taken as 0x7FFFFFFFFFFFFFFF. */
    checksum64(data: Buffer, poly: number): number;
    /** CRC-16/MODBUS; a frame carries it low byte first. */
    checksumModbus(data: Buffer): number;
  }

  /** Unsigned integers in one byte order. Decoders read the first 2, 4 or 8 bytes. */
  interface ByteOrder {
    decodeUint16(data: Buffer): number;
    decodeUint32(data: Buffer): number;
    /** Values above 2^53 are rounded. */
    decodeUint64(data: Buffer): number;
    /** The low 16 bits of the value, as a new 2-byte Buffer. */
    encodeUint16(value: number): Buffer;
    encodeUint32(value: number): Buffer;
    encodeUint64(value: number): Buffer;
  }

  interface Bcd {
    /**
     * Packed BCD of `num` (taken as an unsigned 32-bit integer), most significant pair first.
     * `length`: the byte count (leading pairs 00, or the most significant pairs dropped), or a
     * Buffer to write into; absent: as many bytes as there are digit pairs (0 gives an empty Buffer).
     */
    encode(num: number, length?: number | Buffer): Buffer;
    /** The number held by BCD bytes; throws Error("wrong buffer") on a nibble above 9. */
    decode(buffer: ArrayLike<number>): number;
  }

  interface ApiLib {
    /** Blocks this runtime (and the connections sharing its engine group) for `ms` milliseconds. */
    SleepMill(ms: number): void;
  }

  /** Log records through the driver's log, with the runtime's module and group. */
  interface Logger {
    Debug(...args: any[]): void;
    Info(...args: any[]): void;
    Warn(...args: any[]): void;
    Error(...args: any[]): void;
  }

  /** Node-style console: arguments formatted like util.format. */
  interface Console {
    /** A plain line with date and time on standard output. */
    log(...args: any[]): void;
    info(...args: any[]): void;
    debug(...args: any[]): void;
    /** An info record in the driver's log. */
    warn(...args: any[]): void;
    error(...args: any[]): void;
  }

  /** The built-in "util" module. */
  interface Util {
    format(format?: any, ...args: any[]): string;
    inspect(value: any, options?: { depth?: number }): string;
    inherits(ctor: Function, superCtor: Function): void;
    isArray(v: any): v is any[];
    isBoolean(v: any): v is boolean;
    isNull(v: any): v is null;
    isNullOrUndefined(v: any): v is null | undefined;
    isNumber(v: any): v is number;
    isString(v: any): v is string;
    isSymbol(v: any): v is symbol;
    isUndefined(v: any): v is undefined;
    isObject(v: any): boolean;
    isFunction(v: any): v is Function;
    isPrimitive(v: any): boolean;
    isDate(v: any): v is Date;
    isRegExp(v: any): v is RegExp;
    isError(v: any): v is Error;
  }

  /** iconv-lite 0.6.3: character sets to and from Buffers. */
  interface Iconv {
    encode(content: string, encoding: string, options?: { addBOM?: boolean }): Buffer;
    decode(buffer: Uint8Array, encoding: string, options?: { stripBOM?: boolean }): string;
    encodingExists(encoding: string): boolean;
    [member: string]: any;
  }

  /** xml-js 1.6.11: XML to and from JavaScript objects and JSON. */
  interface XmlJs {
    xml2js(xml: string, options?: { compact?: boolean; [option: string]: any }): any;
    xml2json(xml: string, options?: { compact?: boolean; spaces?: number | string; [option: string]: any }): string;
    js2xml(obj: any, options?: { compact?: boolean; spaces?: number | string; [option: string]: any }): string;
    json2xml(json: string, options?: { compact?: boolean; spaces?: number | string; [option: string]: any }): string;
    [member: string]: any;
  }

  /** A bundled library's value; see the library's own documentation for its API. */
  type Library = any;

  type Encoding =
    | 'hex' | 'utf8' | 'utf-8' | 'ascii' | 'latin1' | 'binary' | 'base64'
    | 'ucs2' | 'ucs-2' | 'utf16le' | 'utf-16le';
}

// ---- Buffer (the API of the buffer 6.0.3 library) --------------------------------------------

/** Node-compatible bytes. Bytes the driver hands to a handler are a fresh copy for each call. */
interface Buffer extends Uint8Array<ArrayBuffer> {
  /** The byte offset of this view into its ArrayBuffer. */
  readonly offset: number;
  /** @deprecated the ArrayBuffer this view lies in; use `.buffer` */
  readonly parent: ArrayBuffer;
  readonly _isBuffer: true;

  toString(encoding?: TcpDriver.Encoding, start?: number, end?: number): string;
  toJSON(): { type: 'Buffer'; data: number[] };
  inspect(): string;
  equals(other: Uint8Array): boolean;
  compare(target: Uint8Array, targetStart?: number, targetEnd?: number, sourceStart?: number, sourceEnd?: number): -1 | 0 | 1;
  copy(target: Uint8Array, targetStart?: number, sourceStart?: number, sourceEnd?: number): number;
  /** A view of the same bytes (not a copy). */
  slice(start?: number, end?: number): Buffer;
  subarray(start?: number, end?: number): Buffer;
  write(string: string, encoding?: TcpDriver.Encoding): number;
  write(string: string, offset: number, encoding?: TcpDriver.Encoding): number;
  write(string: string, offset: number, length: number, encoding?: TcpDriver.Encoding): number;
  fill(value: string | number | Uint8Array, offset?: number, end?: number, encoding?: TcpDriver.Encoding): this;
  indexOf(value: string | number | Uint8Array, byteOffset?: number, encoding?: TcpDriver.Encoding): number;
  lastIndexOf(value: string | number | Uint8Array, byteOffset?: number, encoding?: TcpDriver.Encoding): number;
  includes(value: string | number | Uint8Array, byteOffset?: number, encoding?: TcpDriver.Encoding): boolean;
  swap16(): this;
  swap32(): this;
  swap64(): this;

  readUIntLE(offset: number, byteLength: number): number;
  readUintLE(offset: number, byteLength: number): number;
  readUIntBE(offset: number, byteLength: number): number;
  readUintBE(offset: number, byteLength: number): number;
  readIntLE(offset: number, byteLength: number): number;
  readIntBE(offset: number, byteLength: number): number;
  readUInt8(offset?: number): number;
  readUint8(offset?: number): number;
  readUInt16LE(offset?: number): number;
  readUint16LE(offset?: number): number;
  readUInt16BE(offset?: number): number;
  readUint16BE(offset?: number): number;
  readUInt32LE(offset?: number): number;
  readUint32LE(offset?: number): number;
  readUInt32BE(offset?: number): number;
  readUint32BE(offset?: number): number;
  readBigUInt64LE(offset?: number): bigint;
  readBigUInt64BE(offset?: number): bigint;
  readInt8(offset?: number): number;
  readInt16LE(offset?: number): number;
  readInt16BE(offset?: number): number;
  readInt32LE(offset?: number): number;
  readInt32BE(offset?: number): number;
  readBigInt64LE(offset?: number): bigint;
  readBigInt64BE(offset?: number): bigint;
  readFloatLE(offset?: number): number;
  readFloatBE(offset?: number): number;
  readDoubleLE(offset?: number): number;
  readDoubleBE(offset?: number): number;

  /** The write functions return the offset after the bytes written. */
  writeUIntLE(value: number, offset: number, byteLength: number): number;
  writeUintLE(value: number, offset: number, byteLength: number): number;
  writeUIntBE(value: number, offset: number, byteLength: number): number;
  writeUintBE(value: number, offset: number, byteLength: number): number;
  writeIntLE(value: number, offset: number, byteLength: number): number;
  writeIntBE(value: number, offset: number, byteLength: number): number;
  writeUInt8(value: number, offset?: number): number;
  writeUint8(value: number, offset?: number): number;
  writeUInt16LE(value: number, offset?: number): number;
  writeUint16LE(value: number, offset?: number): number;
  writeUInt16BE(value: number, offset?: number): number;
  writeUint16BE(value: number, offset?: number): number;
  writeUInt32LE(value: number, offset?: number): number;
  writeUint32LE(value: number, offset?: number): number;
  writeUInt32BE(value: number, offset?: number): number;
  writeUint32BE(value: number, offset?: number): number;
  writeBigUInt64LE(value: bigint, offset?: number): number;
  writeBigUInt64BE(value: bigint, offset?: number): number;
  writeInt8(value: number, offset?: number): number;
  writeInt16LE(value: number, offset?: number): number;
  writeInt16BE(value: number, offset?: number): number;
  writeInt32LE(value: number, offset?: number): number;
  writeInt32BE(value: number, offset?: number): number;
  writeBigInt64LE(value: bigint, offset?: number): number;
  writeBigInt64BE(value: bigint, offset?: number): number;
  writeFloatLE(value: number, offset?: number): number;
  writeFloatBE(value: number, offset?: number): number;
  writeDoubleLE(value: number, offset?: number): number;
  writeDoubleBE(value: number, offset?: number): number;
}

interface BufferConstructor {
  /** @deprecated use Buffer.from or Buffer.alloc */
  new (arg: number | string | ArrayLike<number> | ArrayBuffer, encodingOrOffset?: TcpDriver.Encoding | number, length?: number): Buffer;
  readonly prototype: Buffer;
  readonly TYPED_ARRAY_SUPPORT: boolean;
  poolSize: number;
  from(data: ArrayLike<number> | Iterable<number>): Buffer;
  from(arrayBuffer: ArrayBuffer | SharedArrayBuffer, byteOffset?: number, length?: number): Buffer;
  from(string: string, encoding?: TcpDriver.Encoding): Buffer;
  from(object: { valueOf(): string | object } | { [Symbol.toPrimitive](hint: 'string'): string }, encodingOrOffset?: TcpDriver.Encoding | number, length?: number): Buffer;
  alloc(size: number, fill?: string | number | Uint8Array, encoding?: TcpDriver.Encoding): Buffer;
  allocUnsafe(size: number): Buffer;
  allocUnsafeSlow(size: number): Buffer;
  isBuffer(value: any): value is Buffer;
  compare(a: Uint8Array, b: Uint8Array): -1 | 0 | 1;
  isEncoding(encoding: string): encoding is TcpDriver.Encoding;
  concat(list: ReadonlyArray<Uint8Array>, totalLength?: number): Buffer;
  byteLength(value: string | ArrayBufferView | ArrayBuffer | SharedArrayBuffer, encoding?: TcpDriver.Encoding): number;
}

/** The Buffer class. */
declare var Buffer: BufferConstructor;

// ---- globals of every runtime ------------------------------------------------------------------

/** The client object of this runtime's connection (a timer: the last one built). Absent while the
 * script's top level runs; prefer the handler's argument. */
declare var client: TcpDriver.Client;

/** This runtime's owner identifier in the shared contexts (internal; do not change it). */
declare var __owner_id__: string;

/** A scratch object of this runtime. Values are stored as copies: change one by assigning it again. */
declare var _state: { [key: string]: any };

/**
 * CommonJS modules: "console" and "util" are built in; other names are files under the setting
 * `script.moduleDir` (none by default: file modules are refused).
 */
declare function require(id: 'util'): TcpDriver.Util;
declare function require(id: 'console'): TcpDriver.Console;
declare function require(id: string): any;

declare var console: TcpDriver.Console;
declare var logger: TcpDriver.Logger;
declare var apilib: TcpDriver.ApiLib;
declare var crc: TcpDriver.Crc;
declare var bigEndian: TcpDriver.ByteOrder;
declare var littleEndian: TcpDriver.ByteOrder;
declare var bcd: TcpDriver.Bcd;

/**
 * lodash 4.17.21.
 * @library
 */
declare var lodash: TcpDriver.Library;
/**
 * lodash 4.17.21.
 * @library
 */
declare var _: TcpDriver.Library;
/**
 * crypto-js 4.1.1.
 * @library
 */
declare var cryptoJs: TcpDriver.Library;
/**
 * crypto-js 4.1.1.
 * @library
 */
declare var CryptoJS: TcpDriver.Library;
/**
 * moment 2.29.4.
 * @library
 */
declare var moment: TcpDriver.Library;
/**
 * xml-js 1.6.11.
 * @library
 */
declare var xmlJs: TcpDriver.XmlJs;
/**
 * @formulajs/formulajs 3.1.7: spreadsheet functions (SUM, ROUND, ...).
 * @library
 */
declare var formulajsformulajs: TcpDriver.Library;
/**
 * @formulajs/formulajs 3.1.7: spreadsheet functions (SUM, ROUND, ...).
 * @library
 */
declare var formulajs: TcpDriver.Library;
/**
 * iconv-lite 0.6.3.
 * @library
 */
declare var iconvLite: TcpDriver.Iconv;
/**
 * iconv-lite 0.6.3.
 * @library
 */
declare var iconv: TcpDriver.Iconv;

// ---- the split script's splitter factories -----------------------------------------------------

/**
 * A splitter for packets that end with `delimiter` (a Buffer, or any other value taken as UTF-8
 * text). The packet is what precedes the delimiter; the delimiter is consumed. An empty line
 * (delimiter at the start) comes back as a package of length 0, which means "need more data":
 * drop it yourself, or the stream stalls.
 * @handlers split
 */
declare function createDelimiterSplitFn(delimiter: Buffer | string): TcpDriver.SplitFn;

/**
 * A splitter for packets that follow a length header of `headerLength` bytes ("big" or "little"
 * endian; only the first 4 header bytes count). The length counts the payload only, and the packet
 * is the payload without the header.
 * @handlers split
 */
declare function createFixedLengthSplitFn(headerLength: number, byteOrder: 'big' | 'little'): TcpDriver.SplitFn;

/**
 * A splitter for packets enclosed between `start` and `end` (each a Buffer, or text). Bytes
 * before a start are dropped; the packet is what lies between the two marks.
 * @handlers split
 */
declare function createStartEndDelimiterSplitFn(start: Buffer | string, end: Buffer | string): TcpDriver.SplitFn;
