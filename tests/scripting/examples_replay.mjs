// Replays every example (examples/<name>/) with the arguments in its replay-args file (one
// argument per line, paths relative to the example) and compares the printed lines with its
// expected.jsonl, line by line. The captures carry the time of every read, so the lines are the
// same on every run.
//
// usage: node examples_replay.mjs SOURCE_DIR DRIVER_BINARY
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const [sourceDir, driver] = process.argv.slice(2);
if (!sourceDir || !driver) {
  console.error('usage: node examples_replay.mjs SOURCE_DIR DRIVER_BINARY');
  process.exit(2);
}

const root = path.join(sourceDir, 'examples');
const examples = readdirSync(root, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => d.name).sort();
let failed = 0;
for (const name of examples) {
  const dir = path.join(root, name);
  const missing = ['replay-args', 'expected.jsonl'].filter((f) => !existsSync(path.join(dir, f)));
  if (missing.length) {
    console.error(`${name}: no ${missing.join(', ')}`);
    failed++;
    continue;
  }
  const args = readFileSync(path.join(dir, 'replay-args'), 'utf8').split('\n').filter((l) => l !== '');
  const r = spawnSync(path.resolve(driver), ['replay', ...args], { cwd: dir, encoding: 'utf8' });
  if (r.error) {
    console.error(`${name}: cannot run ${driver}: ${r.error.message}`);
    process.exit(1);
  }
  const got = r.stdout.split('\n').filter(Boolean);
  const want = readFileSync(path.join(dir, 'expected.jsonl'), 'utf8').split('\n').filter(Boolean);
  const problems = [];
  if (r.status !== 0) problems.push(`replay exited with status ${r.status}`);
  for (let i = 0; i < Math.max(got.length, want.length); i++) {
    if (got[i] !== want[i]) {
      problems.push(`line ${i + 1}:\n    expected ${want[i] ?? '(nothing)'}\n    printed  ${got[i] ?? '(nothing)'}`);
      break;
    }
  }
  if (got.length !== want.length) problems.push(`${got.length} lines printed, ${want.length} expected`);
  if (problems.length) {
    failed++;
    console.error(`${name}: ${problems.join('\n  ')}\n  standard error:\n${r.stderr}`);
  } else {
    console.log(`${name}: ${got.length} lines as expected`);
  }
}
if (examples.length === 0) {
  console.error('no examples found');
  process.exit(1);
}
process.exit(failed ? 1 : 0);
