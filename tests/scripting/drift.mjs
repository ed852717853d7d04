// Compares the script declarations (jslib/types/index.d.ts) with what the runtimes really hold,
// both ways: every global of a runtime that is not the language's own must be declared, every
// declared global must exist in the runtimes its `@handlers` tag names (all by default), and the
// members of the driver's own objects (client object, shared context, crc, Buffer, ...) must match
// the declared members name for name.
//
// What the runtimes hold is asked from the driver itself: `tcp-server-driver replay` runs a probe
// instance whose split, data-processing, command and connection scripts report their globals and
// members, so the test depends only on the replay's command line and output, not on the driver's
// classes. Timer runtimes cannot be replayed yet and are not covered.
//
// usage: node drift.mjs SOURCE_DIR DRIVER_BINARY
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [sourceDir, driver] = process.argv.slice(2);
if (!sourceDir || !driver) {
  console.error('usage: node drift.mjs SOURCE_DIR DRIVER_BINARY');
  process.exit(2);
}
const require = createRequire(import.meta.url);
let ts;
try {
  ts = require(path.join(sourceDir, 'tools/tsc/node_modules/typescript'));
} catch (e) {
  console.error('TypeScript is not installed in tools/tsc: run scripts/install-deps');
  process.exit(1);
}

// The language's own globals (ECMAScript, its Intl API, WebAssembly's JavaScript API): present in
// every runtime and not the driver's to declare. A newer engine may add one; it then shows up
// below as undeclared, and belongs here if the language defines it.
const LANGUAGE = new Set(`
  AggregateError Array ArrayBuffer AsyncDisposableStack Atomics BigInt BigInt64Array BigUint64Array
  Boolean DataView Date DisposableStack Error EvalError FinalizationRegistry Float16Array
  Float32Array Float64Array Function Infinity Int16Array Int32Array Int8Array Intl Iterator JSON
  Map Math NaN Number Object Promise Proxy RangeError ReferenceError Reflect RegExp Set
  SharedArrayBuffer String SuppressedError Symbol SyntaxError Temporal TypeError URIError
  Uint16Array Uint32Array Uint8Array Uint8ClampedArray WeakMap WeakRef WeakSet WebAssembly
  decodeURI decodeURIComponent encodeURI encodeURIComponent escape eval globalThis isFinite isNaN
  parseFloat parseInt undefined unescape
`.split(/\s+/).filter(Boolean));

const RUNTIMES = ['split', 'parse', 'command', 'connection'];

// ---- what the declarations say -------------------------------------------------------------------

const dts = path.join(sourceDir, 'jslib/types/index.d.ts');
const program = ts.createProgram([dts], { noEmit: true, lib: ['lib.es2023.d.ts'], types: [], strict: true });
const syntactic = ts.getPreEmitDiagnostics(program);
if (syntactic.length) {
  console.error(ts.formatDiagnostics(syntactic, {
    getCanonicalFileName: (f) => f, getCurrentDirectory: () => sourceDir, getNewLine: () => '\n',
  }));
  process.exit(1);
}
const checker = program.getTypeChecker();
const file = program.getSourceFile(dts);

// Member names of a type, without the symbol-keyed ones (TypeScript names them "__@...").
function memberNames(type) {
  return checker.getPropertiesOfType(type).map((p) => p.getName()).filter((n) => !n.startsWith('__@'));
}

function tagsOf(node) {
  const tags = {};
  for (const t of ts.getJSDocTags(node)) {
    const text = typeof t.comment === 'string' ? t.comment : ts.getTextOfJSDocComment(t.comment) || '';
    tags[t.tagName.text] = text.trim();
  }
  return tags;
}

// name → { handlers: [...], library, members (driver objects only) }
const declared = new Map();
function declare(name, node, tagNode) {
  const tags = tagsOf(tagNode);
  const entry = declared.get(name) || {
    handlers: tags.handlers ? tags.handlers.split(/[\s,]+/).filter(Boolean) : RUNTIMES,
    library: 'library' in tags,
    members: null,
  };
  declared.set(name, entry);
  return entry;
}

for (const stmt of file.statements) {
  if (ts.isVariableStatement(stmt)) {
    for (const d of stmt.declarationList.declarations) {
      const name = d.name.getText(file);
      const entry = declare(name, d, stmt);
      const type = checker.getTypeAtLocation(d);
      // Objects of the driver's own (not functions, not the libraries): their members count too.
      if (!entry.library && (type.flags & ts.TypeFlags.Object) && type.getCallSignatures().length === 0) {
        entry.members = memberNames(type);
        if (name === 'Buffer') {
          entry.members = entry.members.filter((m) => m !== 'prototype');
          const instance = checker.getTypeOfSymbol(checker.getPropertyOfType(type, 'prototype'));
          entry.instanceMembers = memberNames(instance);
        }
      }
    }
  } else if (ts.isFunctionDeclaration(stmt) && stmt.name) {
    declare(stmt.name.text, stmt, stmt);
  } else if (ts.isClassDeclaration(stmt) && stmt.name) {
    declare(stmt.name.text, stmt, stmt);
  }
}

// Types the probe checks by expression rather than by global.
function namedType(qualified) {
  const [ns, name] = qualified.split('.');
  const nsSym = checker.getSymbolsInScope(file, ts.SymbolFlags.Namespace).find((s) => s.getName() === ns);
  const sym = nsSym && checker.getExportsOfModule(nsSym).find((s) => s.getName() === name);
  if (!sym) throw new Error(`no type ${qualified} in ${dts}`);
  return memberNames(checker.getDeclaredTypeOfSymbol(sym));
}
const probedTypes = {
  'the client object (TcpDriver.Client)': { expr: 'client', members: namedType('TcpDriver.Client') },
  'a shared context (TcpDriver.DataContext)': { expr: "client.getContext('drift-probe')", members: namedType('TcpDriver.DataContext') },
  "require('util') (TcpDriver.Util)": { expr: "require('util')", members: namedType('TcpDriver.Util') },
};

// ---- what the runtimes hold ------------------------------------------------------------------

// The probe reports, for its runtime: the global names, the own member names of each object the
// declarations describe, Buffer's prototype chain, and the objects probed by expression.
const objectGlobals = [...declared].filter(([, e]) => e.members).map(([n]) => n);
const probeBody = `
  var report = { globals: Object.getOwnPropertyNames(globalThis), members: {}, chain: [], probed: {} };
  var objects = ${JSON.stringify(objectGlobals)};
  for (var i = 0; i < objects.length; i++) {
    var v = globalThis[objects[i]];
    if (v !== undefined && v !== null) report.members[objects[i]] = Object.getOwnPropertyNames(v);
  }
  for (var p = Buffer.prototype; p; p = Object.getPrototypeOf(p)) report.chain = report.chain.concat(Object.getOwnPropertyNames(p));
  report.bufferOwn = Object.getOwnPropertyNames(Buffer.prototype);
  report.bufferStaticChain = [];
  for (var s = Buffer; s; s = Object.getPrototypeOf(s)) report.bufferStaticChain = report.bufferStaticChain.concat(Object.getOwnPropertyNames(s));
  var exprs = ${JSON.stringify(Object.fromEntries(Object.entries(probedTypes).map(([k, v]) => [k, v.expr])))};
  for (var k in exprs) report.probed[k] = Object.getOwnPropertyNames(eval(exprs[k]));
  var bytes = Buffer.from(JSON.stringify(report));
`;
const scripts = {
  'split.js': `function handler(client, data) {${probeBody} client.send(bytes);
    return data.length ? { package: { start: 0, length: data.length, next: data.length } } : undefined; }`,
  'parse.js': `function handler(client, packet) {${probeBody} client.send(bytes); return []; }`,
  'command.js': `function handler(client, serialNo, table, customId, command) {${probeBody} return bytes; }`,
  'connection.js': `function handler(client, state) { if (!state) return; ${probeBody} client.send(bytes); }`,
};
const instance = {
  device: {
    settings: {
      splitHandler: { file: 'split.js' }, parseHandler: { file: 'parse.js' },
      commandHandler: { file: 'command.js' }, connectionHandler: { file: 'connection.js' },
    },
  },
  tables: [{ id: 't', device: { tags: [{ id: 'v', name: 'v' }] }, devices: [{ id: 'd', device: { settings: { customID: 'D' } } }] }],
};

const dir = mkdtempSync(path.join(tmpdir(), 'tsd-drift-'));
let out;
try {
  for (const [name, text] of Object.entries(scripts)) writeFileSync(path.join(dir, name), text);
  writeFileSync(path.join(dir, 'instance.json'), JSON.stringify(instance));
  writeFileSync(path.join(dir, 'capture.hex'), '01 02 03\n');
  out = spawnSync(driver, ['replay', '--instance', path.join(dir, 'instance.json'), '--connection',
    '--command', 't', 'd', '{"name":"probe"}', path.join(dir, 'capture.hex')], { encoding: 'utf8' });
} finally {
  rmSync(dir, { recursive: true, force: true });
}
if (out.status !== 0) {
  console.error(`replay failed (status ${out.status}):\n${out.stdout}\n${out.stderr}`);
  process.exit(1);
}

const reports = {};
for (const line of out.stdout.split('\n').filter(Boolean)) {
  const ev = JSON.parse(line);
  const handler = ev.type === 'command' ? 'command' : ev.type === 'send' ? ev.handler : null;
  if (!handler || !ev.hex || reports[handler]) continue;
  reports[handler] = JSON.parse(Buffer.from(ev.hex, 'hex').toString('utf8'));
}

// ---- comparison ------------------------------------------------------------------------------

const problems = [];
const diff = (a, b) => [...a].filter((x) => !b.has(x)).sort();

for (const rt of RUNTIMES) {
  const report = reports[rt];
  if (!report) {
    problems.push(`${rt}: the probe reported nothing`);
    continue;
  }
  const has = new Set(report.globals.filter((g) => g !== 'handler'));
  const own = new Set([...has].filter((g) => !LANGUAGE.has(g)));
  for (const g of diff(own, new Set(declared.keys()))) problems.push(`${rt} runtime has the global ${g}, which the declarations lack`);
  for (const [g, e] of declared) {
    const expected = e.handlers.includes(rt);
    if (expected && !has.has(g)) problems.push(`${g} is declared but the ${rt} runtime has no such global`);
    if (!expected && has.has(g)) problems.push(`${g} is declared for ${e.handlers.join(', ')} only, but the ${rt} runtime has it too`);
  }
  for (const [g, e] of declared) {
    if (!e.members || !report.members[g]) continue;
    const real = new Set(report.members[g]);
    if (g === 'Buffer') {
      for (const n of ['length', 'name', 'prototype']) real.delete(n);
      const decl = new Set(e.members);
      for (const m of diff(real, decl)) problems.push(`${rt}: Buffer.${m} exists but is not declared`);
      for (const m of diff(decl, new Set(report.bufferStaticChain))) problems.push(`${rt}: Buffer.${m} is declared but does not exist`);
      const proto = new Set(report.bufferOwn.filter((n) => n !== 'constructor'));
      const inst = new Set(e.instanceMembers);
      for (const m of diff(proto, inst)) problems.push(`${rt}: Buffer.prototype.${m} exists but is not declared`);
      for (const m of diff(inst, new Set(report.chain))) problems.push(`${rt}: Buffer#${m} is declared but a Buffer has no such member`);
      continue;
    }
    const decl = new Set(e.members);
    for (const m of diff(real, decl)) problems.push(`${rt}: ${g}.${m} exists but is not declared`);
    for (const m of diff(decl, real)) problems.push(`${rt}: ${g}.${m} is declared but does not exist`);
  }
  for (const [what, t] of Object.entries(probedTypes)) {
    const real = new Set(report.probed[what]);
    const decl = new Set(t.members);
    for (const m of diff(real, decl)) problems.push(`${rt}: ${what} has ${m}, which is not declared`);
    for (const m of diff(decl, real)) problems.push(`${rt}: ${what} declares ${m}, which does not exist`);
  }
}

if (problems.length) {
  console.error('The script declarations and the runtimes disagree:\n  ' + [...new Set(problems)].join('\n  '));
  process.exit(1);
}
console.log(`declarations match the ${RUNTIMES.join(', ')} runtimes: ${declared.size} globals, ` +
  `${objectGlobals.length} objects and ${Object.keys(probedTypes).length} probed types compared (timer runtimes not covered)`);
