// Run before the client tests: the lockfile names no download addresses,
// and node_modules holds the packages that the lockfile pins (npm ci has run
// here since package-lock.json last changed).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const lock = JSON.parse(fs.readFileSync(path.join(here, 'package-lock.json'), 'utf8'));
const problems = [];

for (const [where, entry] of Object.entries(lock.packages ?? {})) {
  if ('resolved' in entry) problems.push(`package-lock.json names where ${where} was downloaded from; run node strip-resolved.mjs`);
}
const wanted = Object.keys(lock.packages[''].devDependencies ?? {});
for (const name of wanted) {
  const pinned = lock.packages[`node_modules/${name}`]?.version;
  const manifest = path.join(here, 'node_modules', name, 'package.json');
  const installed = fs.existsSync(manifest) ? JSON.parse(fs.readFileSync(manifest, 'utf8')).version : null;
  if (!installed) problems.push(`${name} is not installed`);
  else if (installed !== pinned) problems.push(`${name} ${installed} is installed, the lockfile pins ${pinned}`);
}
if (problems.length) {
  for (const p of problems) console.error(p);
  console.error(`run: npm ci --prefix ${here}`);
  process.exit(1);
}
console.log(`node ${process.version}; installed as pinned: ${wanted.map((n) => `${n}@${lock.packages[`node_modules/${n}`].version}`).join(', ')}`);
