// Keeps package-lock.json free of download addresses: removes every
// "resolved" field (npm ci finds each package in the registry it is set up
// for, and checks it against the "integrity" hash that stays). The .npmrc
// here asks npm not to write them; this is for an npm that writes them all
// the same.
//
// usage: node strip-resolved.mjs           strip them, in place
//        node strip-resolved.mjs --check   only say whether there are any (exit 1 if so)

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const file = path.join(path.dirname(fileURLToPath(import.meta.url)), 'package-lock.json');
const lock = JSON.parse(fs.readFileSync(file, 'utf8'));
const found = [];
for (const [where, entry] of Object.entries(lock.packages ?? {})) {
  if ('resolved' in entry) {
    found.push(where);
    delete entry.resolved;
  }
}
if (process.argv.includes('--check')) {
  if (found.length) {
    console.error(`package-lock.json holds download addresses (${found.length}, the first in ${found[0]}); run node strip-resolved.mjs`);
    process.exit(1);
  }
  console.log('package-lock.json holds no download addresses');
} else {
  fs.writeFileSync(file, JSON.stringify(lock, null, 2) + '\n');
  console.log(`removed ${found.length} "resolved" field(s) from package-lock.json`);
}
