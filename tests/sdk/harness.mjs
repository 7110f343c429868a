// Shared pieces of the client tests: where the programs are, the stand-in
// app, the relay started by the official SDK's stdio transport, a tap on that
// transport that records every message and lets a test send raw JSON-RPC, and
// small waiting helpers. Every wait has a generous deadline and fails with a
// message that says what it waited for.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const HERE = path.dirname(fileURLToPath(import.meta.url));

// The programs under test. CTest passes each path; by hand, set
// QUILLMONT_BIN_DIR to the directory that holds all three, or
// QUILLMONT_BUILD_DIR to the build directory (default: build at the top of
// the tree), whose bin directory is used.
function program(variable, name) {
  if (process.env[variable]) return process.env[variable];
  const build = process.env.QUILLMONT_BUILD_DIR ?? path.join(HERE, '..', '..', 'build');
  return path.join(process.env.QUILLMONT_BIN_DIR ?? path.join(build, 'bin'), name);
}
export const RELAY = program('QUILLMONT_RELAY_BIN', 'quillmont-relay');
export const FALLBACK = program('QUILLMONT_MCP_BIN', 'quillmont-mcp');
export const STANDIN = program('QUILLMONT_STANDIN_BIN', 'quillmont-standin');
export const EVERYTHING = path.join(HERE, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

for (const p of [RELAY, FALLBACK, STANDIN]) {
  if (!fs.existsSync(p)) throw new Error(`${p} is missing: build it, or set QUILLMONT_BIN_DIR or QUILLMONT_BUILD_DIR`);
}

// The texts that the relay writes itself.
export const UPDATING =
  'Quillmont is restarting (an update, or it was quit) and this session waits for it. Call again in a few seconds.';
export const BUSY = 'too many calls in flight on this session; call again when one is answered';
export const interruptedWhile = (op) =>
  `the app restarted while ${op} ran, so it may or may not have acted; read the state (service_status, consoles) before calling again`;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns something truthy, which is returned.
export async function waitFor(what, check, { timeout = 20000, every = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(every);
  }
}

// A promise with a deadline, so that a call the relay never answers fails the
// test with its name instead of hanging until the runner's own timeout.
export function within(ms, what, promise) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Follows a promise so that a test can ask later whether it has settled.
export function track(promise) {
  const state = { done: false };
  promise.then(
    () => (state.done = true),
    () => (state.done = true),
  );
  return state;
}

// A fresh temporary directory, removed when the test ends.
export function tempDir(t, prefix = 'qm-sdk-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts a program that announces on standard error when it is ready to take
// connections; resolves once `ready` matches. The process is ended when the
// test ends, whatever happened.
async function startAnnouncing(t, command, args, ready, label) {
  const proc = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const app = { proc, stderr: '', exited: null, label };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => (app.stderr += d));
  app.exit = new Promise((resolve) => proc.on('exit', (code, signal) => resolve((app.exited = { code, signal }))));
  app.stop = async (signal = 'SIGTERM') => {
    if (app.exited) return app.exited;
    app.stopped = signal;
    proc.kill(signal);
    return within(10000, `${label} to end on ${signal}`, app.exit);
  };
  // Whatever happened, the program ends with the test; asked to stop, it
  // must stop cleanly, without a word from a sanitizer.
  t.after(async () => {
    const stopped = app.stopped;
    if (!app.exited) {
      proc.kill('SIGTERM');
      try {
        await within(5000, `${label} to end`, app.exit);
      } catch (error) {
        proc.kill('SIGKILL');
        throw error;
      }
    }
    if (/Sanitizer|runtime error:/.test(app.stderr)) throw new Error(`${label} reported: ${app.stderr}`);
    if (stopped !== 'SIGKILL' && app.exited.code !== 0) {
      throw new Error(`${label} ended with ${JSON.stringify(app.exited)}; stderr: ${app.stderr}`);
    }
  });
  await waitFor(`${label} to be ready (stderr so far: ${JSON.stringify(app.stderr)})`, () => {
    if (app.exited) throw new Error(`${label} ended early ${JSON.stringify(app.exited)}: ${app.stderr}`);
    return ready.test(app.stderr);
  });
  return app;
}

// The stand-in app on `dataDir`. Options: slow ({op: ms}), callLog (path),
// extra (more arguments).
export async function startStandin(t, dataDir, { slow = {}, callLog, extra = [] } = {}) {
  const args = ['--data-dir', dataDir];
  for (const [op, ms] of Object.entries(slow)) args.push('--slow', `${op}=${ms}`);
  if (callLog) args.push('--call-log', callLog);
  args.push(...extra);
  const app = await startAnnouncing(t, STANDIN, args, /listening on /, 'the stand-in app');
  app.connections = () => (app.stderr.match(/hello accepted/g) ?? []).length;
  return app;
}

// A program of this package that plays the app in front of server-everything.
export async function startEverythingApp(t, dataDir) {
  return startAnnouncing(t, process.execPath, [path.join(HERE, 'everything-app.mjs'), dataDir], /listening on /, 'the everything app');
}

// The stand-in's call log: one record per executed call of "execute".
export function readCallLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
}

// Sits between the SDK client and its transport: records every message both
// ways, and lets a test send requests of its own (string ids, exact bytes)
// over the same transport; their answers go to the test, not to the client.
export class Tap {
  constructor(inner) {
    this.inner = inner;
    this.sent = [];
    this.received = [];
    this.raw = new Map(); // JSON text of a raw request's id -> resolve
    inner.onmessage = (message, extra) => {
      this.received.push(message);
      const key = 'id' in message && !('method' in message) ? JSON.stringify(message.id) : null;
      if (key !== null && this.raw.has(key)) {
        const resolve = this.raw.get(key);
        this.raw.delete(key);
        resolve(message);
        return;
      }
      this.onmessage?.(message, extra);
    };
    inner.onclose = () => this.onclose?.();
    inner.onerror = (error) => this.onerror?.(error);
  }
  start() {
    return this.inner.start();
  }
  send(message, options) {
    this.sent.push(message);
    return this.inner.send(message, options);
  }
  close() {
    return this.inner.close();
  }
  // Sends a request with the given id and resolves with its answer.
  request(id, method, params) {
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    return this.requestMessage(message);
  }
  requestMessage(message) {
    const key = JSON.stringify(message.id);
    if (this.raw.has(key)) throw new Error(`a raw request with the id ${key} is already waiting`);
    const answer = new Promise((resolve) => this.raw.set(key, resolve));
    this.send(message);
    return answer;
  }
  notify(method, params) {
    return this.send(params === undefined ? { jsonrpc: '2.0', method } : { jsonrpc: '2.0', method, params });
  }
  sentMethods(method) {
    return this.sent.filter((m) => m.method === method);
  }
  // Every request sent has exactly one answer, and no answer came for an id
  // that was never sent. Returns the number of requests checked.
  checkOneAnswerEach() {
    const asked = new Map();
    for (const m of this.sent) if ('method' in m && 'id' in m) asked.set(JSON.stringify(m.id), 0);
    for (const m of this.received) {
      if ('method' in m || !('id' in m)) continue;
      const key = JSON.stringify(m.id);
      if (!asked.has(key)) throw new Error(`an answer for the id ${key}, which the client never sent: ${JSON.stringify(m).slice(0, 300)}`);
      asked.set(key, asked.get(key) + 1);
    }
    for (const [key, n] of asked) if (n !== 1) throw new Error(`the request with the id ${key} got ${n} answers`);
    return asked.size;
  }
}

// An SDK client on a transport that starts `command`; resolves once the MCP
// session is set up. `env` is the whole environment given to the program (the
// SDK adds only its small default set: HOME, PATH and the like).
export async function connectClient(t, { command, args = [], env = {}, name = 'quillmont-sdk-test', capabilities = {} }) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  const session = { transport, stderr: '', errors: [] };
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (d) => (session.stderr += d));
  session.tap = new Tap(transport);
  session.client = new Client({ name, version: '1.0.0' }, { capabilities });
  session.client.onerror = (error) => session.errors.push(error);
  // Closing the client ends the program's standard input, and that alone
  // must end it, with status 0 and without a word from a sanitizer.
  t.after(async () => {
    await session.client.close();
    const exit = await within(10000, `${command} to end`, session.exit);
    if (exit.code !== 0) throw new Error(`${command} ended with ${JSON.stringify(exit)} at the end of its input; stderr: ${session.stderr}`);
    if (/Sanitizer|runtime error:/.test(session.stderr)) throw new Error(`${command} reported: ${session.stderr}`);
  });
  await within(20000, `the MCP session with ${command} to start`, session.client.connect(session.tap));
  session.pid = transport.pid;
  // The SDK keeps the child process to itself; its exit status is read here
  // (the field belongs to the SDK version pinned in package-lock.json).
  const child = transport._process;
  assert.ok(child, 'the SDK transport no longer keeps its child process in _process');
  session.exit = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
    else child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  return session;
}

// The relay, started by the SDK with its settings in the environment.
export function relayEnv(dataDir, { retryMs = 100, giveUpMs = 600000, writeMs, fallback = FALLBACK } = {}) {
  const env = {
    QUILLMONT_RELAY_DATA: dataDir,
    QUILLMONT_RELAY_FALLBACK: fallback,
    QUILLMONT_RELAY_RETRY_MS: String(retryMs),
    QUILLMONT_RELAY_GIVE_UP_MS: String(giveUpMs),
  };
  if (writeMs !== undefined) env.QUILLMONT_RELAY_WRITE_MS = String(writeMs);
  return env;
}

export function connectRelay(t, dataDir, settings = {}) {
  return connectClient(t, { command: RELAY, env: relayEnv(dataDir, settings) });
}

// One call of the app's tool.
export function execute(client, operation, args, options) {
  const input = args === undefined ? { operation } : { operation, arguments: args };
  return client.callTool({ name: 'execute', arguments: input }, undefined, options);
}

// The structured detail of a tool result, checked against its text copy.
export function detail(result) {
  if (!result || !Array.isArray(result.content) || result.content.length !== 1 || result.content[0].type !== 'text') {
    throw new Error(`not a tool result with one text item: ${JSON.stringify(result).slice(0, 300)}`);
  }
  const fromText = JSON.parse(result.content[0].text);
  if (!isDeepStrictEqual(fromText, result.structuredContent)) {
    throw new Error(`the text copy ${result.content[0].text} differs from structuredContent ${JSON.stringify(result.structuredContent)}`);
  }
  return result.structuredContent;
}

// What a client sees, in order: the server's description, then through keep
// each call's result or, when it throws, the error's kind, code and message.
export function recordSession(client) {
  const seen = [
    ['server', client.getServerVersion()],
    ['capabilities', client.getServerCapabilities()],
    ['instructions', client.getInstructions()],
  ];
  const keep = async (what, promise) => {
    try {
      seen.push([what, await promise]);
    } catch (error) {
      seen.push([what, { thrown: error.constructor.name, code: error.code, message: error.message }]);
    }
  };
  return { seen, keep };
}
