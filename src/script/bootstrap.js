// Base globals of every script runtime that are easiest to write in the script language itself:
// the "util" and "console" modules, `require`, and the lazily installed library globals.
// Evaluated once per runtime as a function expression and called with the global object, an
// object of native helpers (which stays private to this closure), the `_state` object to install
// and the library table (see below); returns the libraries' handles.
(function (g, native, state, table) {
  'use strict';

  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  // ---- util -------------------------------------------------------------------------------
  // Made on first use (a console call or require('util')): most runtimes never format anything,
  // and every runtime would otherwise pay for the module's functions.
  let utilModule;
  const util = () => utilModule || (utilModule = makeUtil());

  function makeUtil() {
    const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

    function quote(s) {
      return "'" + String(s).replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";
    }

    function isBufferLike(v) {
      return typeof g.Buffer === 'function' && typeof g.Buffer.isBuffer === 'function' &&
        g.Buffer.isBuffer(v);
    }

    function inspectValue(v, depth, seen) {
      switch (typeof v) {
        case 'string': return quote(v);
        case 'number': return Object.is(v, -0) ? '-0' : String(v);
        case 'bigint': return String(v) + 'n';
        case 'boolean': return String(v);
        case 'undefined': return 'undefined';
        case 'symbol': return v.toString();
        case 'function': return v.name ? '[Function: ' + v.name + ']' : '[Function (anonymous)]';
      }
      if (v === null) return 'null';
      if (seen.indexOf(v) >= 0) return '[Circular]';
      if (v instanceof Error) return v.stack ? String(v) + '\n' + v.stack : String(v);
      if (v instanceof Date) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
      if (v instanceof RegExp) return String(v);
      if (isBufferLike(v)) {
        const shown = Array.prototype.slice.call(v, 0, 50)
          .map((b) => (b < 16 ? '0' : '') + b.toString(16));
        const more = v.length > 50 ? ' ... ' + (v.length - 50) + ' more bytes' : '';
        return '<Buffer' + (shown.length ? ' ' + shown.join(' ') : '') + more + '>';
      }
      seen.push(v);
      try {
        if (ArrayBuffer.isView(v) && !(v instanceof DataView)) {
          const items = Array.prototype.slice.call(v, 0, 100).map(String);
          return v.constructor.name + '(' + v.length + ') [' + (items.length ? ' ' + items.join(', ') + ' ' : '') + ']';
        }
        if (Array.isArray(v)) {
          if (depth < 0) return '[Array]';
          const items = v.slice(0, 100).map((e) => inspectValue(e, depth - 1, seen));
          if (v.length > 100) items.push('... ' + (v.length - 100) + ' more items');
          return items.length ? '[ ' + items.join(', ') + ' ]' : '[]';
        }
        if (v instanceof Map) {
          if (depth < 0) return '[Map]';
          const items = [];
          v.forEach((val, key) => items.push(inspectValue(key, depth - 1, seen) + ' => ' + inspectValue(val, depth - 1, seen)));
          return 'Map(' + v.size + ') {' + (items.length ? ' ' + items.join(', ') + ' ' : '') + '}';
        }
        if (v instanceof Set) {
          if (depth < 0) return '[Set]';
          const items = [];
          v.forEach((val) => items.push(inspectValue(val, depth - 1, seen)));
          return 'Set(' + v.size + ') {' + (items.length ? ' ' + items.join(', ') + ' ' : '') + '}';
        }
        if (depth < 0) return '[Object]';
        const keys = Object.keys(v);
        const items = keys.map((k) => (identifier.test(k) ? k : quote(k)) + ': ' + inspectValue(v[k], depth - 1, seen));
        const proto = Object.getPrototypeOf(v);
        const name = proto && proto !== Object.prototype && proto.constructor && proto.constructor.name;
        const prefix = proto === null ? '[Object: null prototype] ' : name ? name + ' ' : '';
        return prefix + (items.length ? '{ ' + items.join(', ') + ' }' : '{}');
      } finally {
        seen.pop();
      }
    }

    function inspect(v, opts) {
      const depth = opts && typeof opts.depth === 'number' ? opts.depth : 2;
      return inspectValue(v, depth, []);
    }

    function formatArg(v) {
      return typeof v === 'string' ? v : inspect(v);
    }

    // Node's util.format: %s %d %i %f %j %o %O %c and %%, then the remaining arguments.
    function format(f, ...args) {
      if (typeof f !== 'string') return [f, ...args].map(formatArg).join(' ');
      let i = 0;
      let out = f.replace(/%[sdifjoOc%]/g, (m) => {
        if (m === '%%') return '%';
        if (i >= args.length) return m;
        const a = args[i++];
        switch (m) {
          case '%s':
            if (typeof a === 'bigint') return a + 'n';
            if (typeof a === 'object' && a !== null) return inspect(a, { depth: 0 });
            return Object.is(a, -0) ? '-0' : String(a);
          case '%d':
            if (typeof a === 'bigint') return a + 'n';
            return typeof a === 'object' && a !== null ? 'NaN' : String(Number(a));
          case '%i':
            if (typeof a === 'bigint') return a + 'n';
            return typeof a === 'object' && a !== null ? 'NaN' : String(parseInt(a, 10));
          case '%f': return typeof a === 'symbol' ? 'NaN' : String(parseFloat(a));
          case '%j':
            try { return JSON.stringify(a); } catch (e) { return '[Circular]'; }
          case '%o':
          case '%O': return inspect(a, { depth: m === '%o' ? 4 : 2 });
          case '%c': return '';
        }
        return m;
      });
      for (; i < args.length; i++) out += ' ' + formatArg(args[i]);
      return out;
    }

    function inherits(ctor, superCtor) {
      Object.setPrototypeOf(ctor.prototype, superCtor.prototype);
      Object.setPrototypeOf(ctor, superCtor);
      ctor.super_ = superCtor;
    }

    return {
      format,
      inspect,
      inherits,
      isArray: Array.isArray,
      isBoolean: (v) => typeof v === 'boolean',
      isNull: (v) => v === null,
      isNullOrUndefined: (v) => v === null || v === undefined,
      isNumber: (v) => typeof v === 'number',
      isString: (v) => typeof v === 'string',
      isSymbol: (v) => typeof v === 'symbol',
      isUndefined: (v) => v === undefined,
      isObject: (v) => v !== null && typeof v === 'object',
      isFunction: (v) => typeof v === 'function',
      isPrimitive: (v) => v === null || (typeof v !== 'object' && typeof v !== 'function'),
      isDate: (v) => v instanceof Date,
      isRegExp: (v) => v instanceof RegExp,
      isError: (v) => v instanceof Error,
    };
  }

  // ---- console ----------------------------------------------------------------------------
  const consoleModule = {
    log: (...a) => native.print(util().format(...a)),
    info: (...a) => native.print(util().format(...a)),
    debug: (...a) => native.print(util().format(...a)),
    warn: (...a) => native.log(util().format(...a)),
    error: (...a) => native.log(util().format(...a)),
  };

  // ---- require ----------------------------------------------------------------------------
  const builtins = { console: () => consoleModule, util };
  const cache = Object.create(null);

  function makeRequire(dir) {
    return function require(name) {
      const id = String(name);
      if (hasOwn(builtins, id)) return builtins[id]();
      const filename = native.resolve(dir, id);
      const cached = cache[filename];
      if (cached) return cached.exports;
      const loaded = native.compile(filename);
      const module = { id: filename, filename, loaded: false, exports: {} };
      cache[filename] = module;
      try {
        if (hasOwn(loaded, 'json')) {
          module.exports = loaded.json;
        } else {
          loaded.fn.call(module.exports, module.exports, makeRequire(loaded.dirname), module,
            filename, loaded.dirname);
        }
      } catch (e) {
        delete cache[filename];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }

  g.require = makeRequire('');
  g.console = consoleModule;  // what require('console') gives

  // ---- lazily installed libraries ---------------------------------------------------------
  // Each name starts as an accessor; the first read runs the library (which defines names[0])
  // and leaves plain values behind; an assignment before that just replaces the accessor.
  // Running a library costs a runtime hundreds of kilobytes and milliseconds, and most scripts
  // touch one or two of them, so a connection's runtimes only pay for what they use.
  // `member`: the library defines a module object and the global is that object's property.
  // Every runtime sets this up, so it is kept small: one record per library, two functions per
  // name, and the handle methods shared through a prototype. A handle tells whether the primary
  // name is still untouched (`pending`) and gives the library's own value with its `from` and
  // `prototype` as they were right after it ran (`library`), running it first if needed without
  // disturbing globals a script has replaced.
  function isLazy(lib, i) {
    const d = Object.getOwnPropertyDescriptor(g, lib.names[i]);
    return !!d && d.get === lib.descs[i].get;
  }

  function install(lib) {
    const names = lib.names;
    const primary = names[0];
    const pending = [];
    for (let i = 0; i < names.length; i++) if (isLazy(lib, i)) pending.push(i);
    const primaryPending = pending.indexOf(0) >= 0;
    const saved = primaryPending ? undefined : g[primary];
    for (const i of pending) delete g[names[i]];
    try {
      native.install(lib.index);
    } catch (e) {
      for (const i of pending) Object.defineProperty(g, names[i], lib.descs[i]);
      throw e;
    }
    let value = g[primary];
    if (lib.member !== undefined) value = value[lib.member];
    lib.own = [value, value == null ? undefined : value.from, value == null ? undefined : value.prototype];
    if (!primaryPending) g[primary] = saved;
    else if (lib.member !== undefined) g[primary] = value;
    for (const i of pending) if (i !== 0) g[names[i]] = value;
  }

  const handle = {
    pending() {
      return isLazy(this, 0);
    },
    // peek: only what an earlier run left, never run it now.
    library(peek) {
      if (this.own === undefined && !peek) install(this);
      return this.own;
    },
  };

  g._state = state;

  // Every library of `table` (flat: index, first name, second name or undefined, member or
  // undefined, for each library), set up right here with plain loops and one defineProperty per
  // name: every runtime runs this once, and each helper function, array or iterator it needed
  // would be made in every runtime.
  const handles = [];
  for (let r = 0; r < table.length; r += 4) {
    const lib = Object.create(handle);
    lib.index = table[r];
    lib.names = table[r + 2] === undefined ? [table[r + 1]] : [table[r + 1], table[r + 2]];
    lib.member = table[r + 3];
    lib.own = undefined;
    lib.descs = [];
    for (let i = 0; i < lib.names.length; i++) {
      const n = lib.names[i];
      const d = {
        configurable: true,
        enumerable: true,
        get() {
          install(lib);
          return g[n];
        },
        set(v) {
          Object.defineProperty(g, n, { value: v, writable: true, enumerable: true, configurable: true });
        },
      };
      lib.descs[i] = d;
      Object.defineProperty(g, n, d);
    }
    handles[lib.index] = lib;
  }
  return handles;
})
