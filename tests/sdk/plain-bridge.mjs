// A plain byte relay between standard input and output and the app's socket,
// for comparison: it sends the hello line that the app expects, then copies
// bytes both ways and nothing else. What a client gets through it is what the
// app itself answers.
//
// usage: node plain-bridge.mjs   (the data directory in QUILLMONT_RELAY_DATA)

import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const dir = process.env.QUILLMONT_RELAY_DATA;
if (!dir) {
  process.stderr.write('plain-bridge: QUILLMONT_RELAY_DATA is not set\n');
  process.exit(2);
}
const key = fs.readFileSync(path.join(dir, 'console.key'), 'utf8').replace(/[\n\r ]+$/, '');
const socket = net.createConnection(path.join(dir, 'mcp.sock'));
socket.write(JSON.stringify({ hello: 'quillmont-mcp/1', key, pid: process.ppid }) + '\n');
process.stdin.pipe(socket);
socket.pipe(process.stdout);
socket.on('error', (error) => {
  process.stderr.write(`plain-bridge: ${error.message}\n`);
  process.exit(1);
});
socket.on('close', () => process.exit(0));
