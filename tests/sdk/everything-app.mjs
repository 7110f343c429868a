// Plays the Quillmont app in front of the MCP reference server
// (server-everything): it writes a console key, listens on mcp.sock in the
// data directory and, for each connection, checks the hello line and then
// pipes the remaining lines to a fresh server-everything over its standard
// input and its answers back. Nothing in the stream is changed.
//
// usage: node everything-app.mjs DATA_DIR

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const dir = process.argv[2];
if (!dir) {
  process.stderr.write('usage: node everything-app.mjs DATA_DIR\n');
  process.exit(2);
}
const note = (text) => process.stderr.write(`everything-app: ${text}\n`);

fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
const key = crypto.randomBytes(16).toString('hex');
fs.writeFileSync(path.join(dir, 'console.key'), key + '\n', { mode: 0o600 });
const sockPath = path.join(dir, 'mcp.sock');
fs.rmSync(sockPath, { force: true });

let count = 0;
const children = new Set();
const listener = net.createServer((socket) => {
  const n = ++count;
  let head = Buffer.alloc(0);
  let child = null;
  const onHead = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const nl = head.indexOf(10);
    if (nl < 0) return;
    socket.off('data', onHead);
    let hello;
    try {
      hello = JSON.parse(head.subarray(0, nl).toString('utf8'));
    } catch {
      hello = null;
    }
    if (!hello || hello.hello !== 'quillmont-mcp/1' || hello.key !== key || !Number.isInteger(hello.pid)) {
      note(`connection ${n}: not a good hello; closed`);
      socket.destroy();
      return;
    }
    note(`connection ${n}: hello accepted`);
    child = spawn(process.execPath, [server, 'stdio'], { stdio: ['pipe', 'pipe', 'ignore'] });
    children.add(child);
    child.stdout.pipe(socket);
    child.stdin.on('error', () => {});
    const rest = head.subarray(nl + 1);
    if (rest.length) child.stdin.write(rest);
    socket.pipe(child.stdin);
    child.on('exit', () => {
      children.delete(child);
      socket.end();
    });
  };
  socket.on('data', onHead);
  socket.on('error', () => {});
  socket.on('close', () => child?.kill());
});
listener.listen(sockPath, () => note(`listening on ${sockPath}`));
const stop = () => {
  for (const c of children) c.kill();
  listener.close();
  fs.rmSync(sockPath, { force: true });
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
