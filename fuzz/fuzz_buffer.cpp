// The native Buffer class as scripts call it: every method with arbitrary offsets, lengths,
// encodings and values (NaN, negative, huge, fractional, texts, undefined, objects with valueOf),
// on whole Buffers and on views into the middle of one. A method may throw, never crash or touch
// memory outside the Buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "script/engine/engine_lock.h"
#include "script/script_vm.h"
#include "script_vm_fixture.h"

using namespace tsd::script;

namespace {

// `shape` turns each plain argument into another kind of value, three bits an argument, so that
// the native conversions see undefined, valueOf objects, NaN, huge and fractional numbers too.
// Bit 12 and up choose the view the method runs on.
constexpr const char* kScript = R"JS(
var ENC = ['utf8', 'utf-8', 'hex', 'base64', 'ascii', 'latin1', 'binary', 'ucs2', 'utf16le',
           'UCS-2', 'HEX', 'nope', '', undefined];
function sh(v, k) {
  switch (k & 7) {
    case 0: return v;
    case 1: return undefined;
    case 2: return { valueOf: function () { return v; } };
    case 3: return NaN;
    case 4: return typeof v === 'number' ? -v : v;
    case 5: return typeof v === 'number' ? v * 4294967296 : Infinity;
    case 6: return typeof v === 'number' ? v + 0.5 : -0.5;
    default: return typeof v === 'number' ? String(v) : Number(v);
  }
}
function enc(v) { return typeof v === 'number' ? ENC[Math.abs(v | 0) % ENC.length] : v; }
function big(v) {
  if (typeof v === 'string') return v;
  try { return BigInt(Math.trunc(Number(v)) || 0); } catch (e) { return 0n; }
}
function str(v) { return typeof v === 'string' ? v : String(v); }
function arr(b, x) { var a = []; for (var i = 0; i < b.length; ++i) a.push(i & 1 ? b[i] : b[i] * x); return a; }
var calls = [
  // Buffer.*
  function (b, x, y, z, w) { return Buffer.from(arr(b, x)); },
  function (b, x, y, z, w) { return Buffer.from(str(x), enc(y)); },
  function (b, x, y, z, w) { return Buffer.from(b.buffer, x, y); },
  function (b, x, y, z, w) { return Buffer.from(b.buffer.slice(0), x); },
  function (b, x, y, z, w) { return Buffer.from(b); },
  function (b, x, y, z, w) { return Buffer.from(x, y); },
  function (b, x, y, z, w) { return Buffer.from({ length: x, 0: y, 1: z }); },
  function (b, x, y, z, w) { return Buffer.from(new Uint16Array(b.buffer, 0, b.buffer.byteLength >> 1)); },
  function (b, x, y, z, w) { return Buffer.alloc(x & 0xffff, y, enc(z)); },
  function (b, x, y, z, w) { return Buffer.alloc(x, y, z); },
  function (b, x, y, z, w) { return Buffer.allocUnsafe(x).fill(0); },
  function (b, x, y, z, w) { return Buffer.allocUnsafeSlow(x); },
  function (b, x, y, z, w) { return Buffer.concat([b, b.subarray(y), Buffer.from(str(z))], x); },
  function (b, x, y, z, w) { return Buffer.concat([b, new Uint8Array(3), x], y); },
  function (b, x, y, z, w) { return Buffer.compare(b, b.subarray(x, y)); },
  function (b, x, y, z, w) { return Buffer.compare(b, x); },
  function (b, x, y, z, w) { return Buffer.byteLength(str(x), enc(y)); },
  function (b, x, y, z, w) { return Buffer.byteLength(b.subarray(x), y); },
  function (b, x, y, z, w) { return Buffer.byteLength(x, y); },
  function (b, x, y, z, w) { return Buffer.isEncoding(x) + Buffer.isBuffer(y); },
  // text
  function (b, x, y, z, w) { return b.toString(enc(x), y, z); },
  function (b, x, y, z, w) { return b.toString(x, y, z); },
  function (b, x, y, z, w) { return b.toLocaleString(enc(w), x); },
  function (b, x, y, z, w) { return b.write(str(x), y, z, enc(w)); },
  function (b, x, y, z, w) { return b.write(str(x), enc(y)); },
  function (b, x, y, z, w) { return b.write(str(x), y, enc(z)); },
  function (b, x, y, z, w) { return b.write(x, y, z, w); },
  function (b, x, y, z, w) { return JSON.stringify(b.toJSON()); },
  function (b, x, y, z, w) { return b.inspect(); },
  function (b, x, y, z, w) { return b[Symbol.for('nodejs.util.inspect.custom')](x, y); },
  // integers of any width
  function (b, x, y, z, w) { return b.readUIntLE(x, y, z); },
  function (b, x, y, z, w) { return b.readUIntBE(x, y, z); },
  function (b, x, y, z, w) { return b.readIntLE(x, y, z); },
  function (b, x, y, z, w) { return b.readIntBE(x, y, z); },
  function (b, x, y, z, w) { return b.writeUIntLE(x, y, z, w); },
  function (b, x, y, z, w) { return b.writeUIntBE(x, y, z, w); },
  function (b, x, y, z, w) { return b.writeIntLE(x, y, z, w); },
  function (b, x, y, z, w) { return b.writeIntBE(x, y, z, w); },
  // fixed widths
  function (b, x, y, z, w) { return b.readUInt8(x, y) + b.readInt8(z, w); },
  function (b, x, y, z, w) { return b.readUInt16LE(x, y) + b.readUInt16BE(z, w); },
  function (b, x, y, z, w) { return b.readInt16LE(x, y) + b.readInt16BE(z, w); },
  function (b, x, y, z, w) { return b.readUInt32LE(x, y) + b.readUInt32BE(z, w); },
  function (b, x, y, z, w) { return b.readInt32LE(x, y) + b.readInt32BE(z, w); },
  function (b, x, y, z, w) { return b.readFloatLE(x, y) + b.readFloatBE(z, w); },
  function (b, x, y, z, w) { return b.readDoubleLE(x, y) + b.readDoubleBE(z, w); },
  function (b, x, y, z, w) { return b.writeUInt8(x, y, z) + b.writeInt8(x, w, z); },
  function (b, x, y, z, w) { return b.writeUInt16LE(x, y, z) + b.writeUInt16BE(x, w, z); },
  function (b, x, y, z, w) { return b.writeInt16LE(x, y, z) + b.writeInt16BE(x, w, z); },
  function (b, x, y, z, w) { return b.writeUInt32LE(x, y, z) + b.writeUInt32BE(x, w, z); },
  function (b, x, y, z, w) { return b.writeInt32LE(x, y, z) + b.writeInt32BE(x, w, z); },
  function (b, x, y, z, w) { return b.writeFloatLE(x, y, z) + b.writeFloatBE(x, w, z); },
  function (b, x, y, z, w) { return b.writeDoubleLE(x, y, z) + b.writeDoubleBE(x, w, z); },
  // BigInt
  function (b, x, y, z, w) { return String(b.readBigUInt64LE(x)) + b.readBigUInt64BE(y); },
  function (b, x, y, z, w) { return String(b.readBigInt64LE(x)) + b.readBigInt64BE(y); },
  function (b, x, y, z, w) { return b.writeBigUInt64LE(big(x), y) + b.writeBigUInt64BE(big(x), z); },
  function (b, x, y, z, w) { return b.writeBigInt64LE(big(x), y) + b.writeBigInt64BE(big(x), z); },
  function (b, x, y, z, w) { return b.writeBigInt64LE(x, y) + b.writeBigUInt64BE(z, w); },
  // views and copies
  function (b, x, y, z, w) { var s = b.slice(x, y); s.fill(z); return b.toString('hex'); },
  function (b, x, y, z, w) { var s = b.subarray(x, y); return s.readUIntLE(z, 6) + s.offset; },
  function (b, x, y, z, w) { return b.slice(x, y).slice(z, w).toString('base64'); },
  function (b, x, y, z, w) { return b.fill(x, y, z, enc(w)).toString('hex'); },
  function (b, x, y, z, w) { return b.fill(str(x), y, z, enc(w)).toString('hex'); },
  function (b, x, y, z, w) { return b.fill(b.subarray(x), y, z).toString('hex'); },
  function (b, x, y, z, w) { return b.fill(x, y, z, w); },
  function (b, x, y, z, w) { return b.copy(b, x, y, z); },
  function (b, x, y, z, w) { return b.subarray(w).copy(b, x, y, z); },
  function (b, x, y, z, w) { var t = Buffer.alloc(w & 63); return b.copy(t, x, y, z) + t.toString('hex'); },
  function (b, x, y, z, w) { return b.copy(new Uint8Array(w & 63), x, y, z); },
  function (b, x, y, z, w) { return b.copy(x, y, z, w); },
  // search
  function (b, x, y, z, w) { return b.indexOf(x, y, enc(z)); },
  function (b, x, y, z, w) { return b.lastIndexOf(x, y, enc(z)); },
  function (b, x, y, z, w) { return b.includes(x, y, enc(z)); },
  function (b, x, y, z, w) { return b.indexOf(str(x), y, enc(z)) + b.lastIndexOf(str(x), y, enc(z)); },
  function (b, x, y, z, w) { return b.indexOf(b.subarray(x, y), z) + b.lastIndexOf(b.subarray(x, y), z); },
  function (b, x, y, z, w) { return b.lastIndexOf(b.subarray(x, y), z, enc(w)); },
  function (b, x, y, z, w) { return b.indexOf(x, y, z); },
  // compare, order
  function (b, x, y, z, w) { return b.equals(b.subarray(x, y)); },
  function (b, x, y, z, w) { return b.equals(x); },
  function (b, x, y, z, w) { return b.compare(b.subarray(1), x, y, z, w); },
  function (b, x, y, z, w) { return b.compare(x, y, z, w); },
  function (b, x, y, z, w) { return b.swap16().swap32().swap64().toString('hex'); },
  function (b, x, y, z, w) { return b.subarray(x, y).swap16(); },
  function (b, x, y, z, w) { return b.subarray(x, y).swap32(); },
  function (b, x, y, z, w) { return b.subarray(x, y).swap64(); },
  function (b, x, y, z, w) { return b.parent === b.buffer && b.offset; },
];
function handler(client, op, b, x, y, z, w, shape) {
  var view = (shape >> 12) & 3;
  if (view === 1) b = b.subarray(1);
  else if (view === 2) b = b.subarray(3, b.length - 2);
  else if (view === 3) b = Buffer.from(b.buffer, 2);
  var r = calls[op % calls.length](b, sh(x, shape), sh(y, shape >> 3), sh(z, shape >> 6),
                                   sh(w, shape >> 9));
  return typeof r === 'object' && r !== null && r.length !== undefined ? r.length : String(r);
}
)JS";

// The first call builds the runtime, and every later input in the process calls into that same
// one, so building the script is not paid for per input. The script's globals therefore outlive an
// input. A new entry in `calls` that changed `ENC`, `calls` or another global would make a failure
// depend on the inputs run before it, and one saved input would no longer reproduce it.
std::shared_ptr<ScriptVM> Vm() {
  static std::shared_ptr<ScriptVM> vm = tsd::fuzz::BuildVm(kScript);
  return vm;
}

// A plain argument: mostly offsets and lengths near the Buffer's size, sometimes anything.
Arg AnyArg(FuzzedDataProvider& in) {
  // Seven outcomes for six branches: 5 and 6 both reach the default, so the small range comes up
  // about twice as often as any other kind. Once the input has run out the draw gives 0, and case
  // 0 then gives the lowest int64_t.
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return Arg(in.ConsumeIntegral<int64_t>());
    // The provider draws between the lowest and the highest finite double, so neither NaN nor
    // infinity comes from here. The script's `sh` makes those, with kinds 3 and 5.
    case 1: return Arg(in.ConsumeFloatingPoint<double>());
    // At most 16 bytes of any value, so the text need not be valid UTF-8. It may also end early,
    // as the provider takes a backslash followed by another character as the end of the string.
    case 2: return Arg(in.ConsumeRandomLengthString(16));
    case 3: return Arg(nullptr);
    // Reaches past 65535 on both sides, so the 16-bit reads and writes get values that do not fit.
    // The entry that masks its size with 0xffff turns 70000 into 4464 and -3 into 65533, which
    // keeps that allocation below 64 KiB.
    case 4: return Arg(int64_t(in.ConsumeIntegralInRange<int>(-70000, 70000)));
    // Straddles the edges that matter for short Buffers: negative offsets, zero, the widths 1 to 6
    // of the variable-width integers and the first sizes beyond them. Where an entry passes the
    // argument through `enc`, an unchanged value serves as an index into `ENC`: 2 picks 'hex', and
    // -3 picks 'base64' through its absolute value.
    default: return Arg(int64_t(in.ConsumeIntegralInRange<int>(-3, 12)));
  }
}

}  // namespace

// libFuzzer calls this once per input, many times in one process. Nothing compares results: an
// input fails by crashing, hanging or setting off a sanitizer. The order and the ranges of the
// draws below are the format of the saved corpus, so changing either gives old inputs another
// meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto vm = Vm();
  // Wider than the table on purpose of the modulo in `handler`: with the 85 entries of `calls`, 85
  // wraps to entry 0 and 127 to entry 42. Entries can be added up to 128 in all before this range
  // has to grow; later ones would not be reached.
  const int op = in.ConsumeIntegralInRange(0, 127);
  // Fourteen bits: three for each of x, y, z and w from the lowest up, then two for the view. For
  // example 0x1019 makes x undefined (1) and y NaN (3), leaves z and w as drawn (0), and runs the
  // method on `b.subarray(1)` (view 1).
  const int shape = in.ConsumeIntegralInRange(0, 0x3fff);
  // The order must match the parameters of `handler` after `client`: op, b, x, y, z, w, shape.
  std::vector<Arg> args{Arg(int64_t(op))};
  args.emplace_back();  // the Buffer, set below once the arguments are consumed
  for (int i = 0; i < 4; ++i) args.push_back(AnyArg(in));
  args.push_back(Arg(int64_t(shape)));
  // Must be the last draw, since it leaves nothing for later ones. The Buffer's size is thus
  // whatever the arguments did not use, down to zero for a short input.
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  args[1] = Arg(bytes);
  // Taken before the call and declared before `r`, so the call, the reading of its result and the
  // release of `r` all happen under this one hold.
  const EngineLock hold(vm->runtime());
  auto r = vm->CallWithClient(args);
  // A call without a value is an accepted outcome, as many argument mixes make the method throw.
  // The text is thrown away; it is read only to run the conversion of the result as well.
  if (r) (void)r->ToString();
  return 0;
}
