// Type-checks the demo's and the examples' handler scripts against the script declarations with
// the pinned TypeScript: `tsc --noEmit --allowJs --checkJs --strict` over etc/demo/*.js and
// examples/*/*.js, with the library set of the script engine (ES2023, no DOM, no Node).
// `--moduleDetection force` gives every script a scope of its own, as every runtime has: each
// defines its own `handler`.
//
// usage: node check_scripts.mjs SOURCE_DIR
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const sourceDir = process.argv[2];
if (!sourceDir) {
  console.error('usage: node check_scripts.mjs SOURCE_DIR');
  process.exit(2);
}
const tsc = path.join(sourceDir, 'tools/tsc/node_modules/typescript/bin/tsc');
if (!existsSync(tsc)) {
  console.error('TypeScript is not installed in tools/tsc: run scripts/install-deps');
  process.exit(1);
}

const scriptsIn = (dir) =>
  readdirSync(path.join(sourceDir, dir)).filter((f) => f.endsWith('.js')).map((f) => path.join(dir, f));
const demo = scriptsIn('etc/demo');
const examples = readdirSync(path.join(sourceDir, 'examples'), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .flatMap((d) => scriptsIn(path.join('examples', d.name)));
if (demo.length === 0 || examples.length === 0) {
  console.error(`nothing to check: ${demo.length} demo scripts, ${examples.length} example scripts`);
  process.exit(1);
}

// A project file rather than flags on the command line: only there can automatic type packages
// (a stray node_modules/@types up the tree would bring Node's globals) be turned off.
// --strict as well: the scripts say which handler they are (`@type {TcpDriver.SplitHandler}` and
// the others), and the examples show how scripts should be written.
const options = {
  noEmit: true, allowJs: true, checkJs: true, strict: true, target: 'es2022', lib: ['es2023'],
  moduleDetection: 'force', types: [], pretty: false,
};
function check(files) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tsd-tsc-'));
  try {
    const project = path.join(dir, 'tsconfig.json');
    writeFileSync(project, JSON.stringify({
      compilerOptions: options,
      files: ['jslib/types/index.d.ts', ...files].map((f) => path.join(sourceDir, f)),
    }));
    const r = spawnSync(process.execPath, [tsc, '-p', project], { cwd: sourceDir, encoding: 'utf8' });
    if (r.status !== 0) {
      console.error(`tsc failed:\n${r.stdout}${r.stderr}`);
      return false;
    }
    return true;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

if (!check([...demo, ...examples])) process.exit(1);
console.log(`tsc: ${demo.length} demo and ${examples.length} example scripts check`);
