// The relay as an MCP host starts it: installed with `cmake --install`, named
// by a host configuration that gives nothing but its command, and finding the
// app in its default data directory under HOME. The configuration is read by
// a real consumer of that format, the Inspector CLI (--config, --server).

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { HERE, connectClient, detail, execute, startStandin, tempDir } from './harness.mjs';

const INSPECTOR = path.join(HERE, 'node_modules', '@modelcontextprotocol', 'inspector', 'cli', 'build', 'cli.js');
const CMAKE = process.env.QUILLMONT_CMAKE;
const BUILD_TREE = process.env.QUILLMONT_BUILD_TREE;
const needs = CMAKE && BUILD_TREE ? {} : { skip: 'set QUILLMONT_CMAKE and QUILLMONT_BUILD_TREE (CTest does) to install the build' };

// Installs the build under a fresh prefix, and writes a host configuration
// that names the installed relay the way a user's would.
function install(t) {
  const dir = tempDir(t, 'qm-hosted-');
  const prefix = path.join(dir, 'prefix');
  execFileSync(CMAKE, ['--install', BUILD_TREE, '--prefix', prefix], { stdio: 'pipe' });
  const relay = path.join(prefix, 'bin', 'quillmont-relay');
  const config = path.join(dir, 'mcp.json');
  fs.writeFileSync(config, JSON.stringify({ mcpServers: { quillmont: { command: relay } } }, null, 2));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  return { relay, config, home, data: path.join(home, 'Library', 'Application Support', 'Quillmont') };
}

// The Inspector CLI on the host configuration; resolves with its parsed output.
function inspect(setup, args) {
  const full = [INSPECTOR, '--cli', '--config', setup.config, '--server', 'quillmont', ...args];
  return new Promise((resolve, reject) => {
    execFile(process.execPath, full, { cwd: HERE, timeout: 60000, env: { ...process.env, HOME: setup.home } }, (error, stdout, stderr) => {
      if (error) reject(new Error(`the Inspector CLI ${args.join(' ')} failed: ${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// What the SDK client gets from the installed relay, started with nothing
// but HOME set (the SDK passes its small default environment).
async function hostedSession(t, setup) {
  return connectClient(t, { command: setup.relay, env: { HOME: setup.home } });
}

test('an installed relay, configured by its command alone, reaches the app under HOME', { ...needs, timeout: 120000 }, async (t) => {
  const setup = install(t);
  await startStandin(t, setup.data);
  const { client } = await hostedSession(t, setup);
  assert.equal(client.getServerVersion().name, 'quillmont-standin');
  assert.equal(detail(await execute(client, 'host_status')).app, 'quillmont-standin');

  const listed = await inspect(setup, ['--method', 'tools/list']);
  assert.deepEqual(listed, await client.listTools());
  const called = await inspect(setup, ['--method', 'tools/call', '--tool-name', 'execute', '--tool-arg', 'operation=consoles']);
  assert.deepEqual(called, await execute(client, 'consoles'));
  assert.equal(called.isError, false);
});

test('an installed relay, configured by its command alone, serves with the app not running', { ...needs, timeout: 120000 }, async (t) => {
  const setup = install(t);
  // The relay finds the fallback server beside itself, where the install put it.
  const fallback = path.join(path.dirname(setup.relay), 'quillmont-mcp');
  assert.ok(fs.existsSync(fallback), `${fallback} was not installed beside the relay`);
  const session = await hostedSession(t, setup);
  assert.equal(session.client.getServerVersion().name, 'quillmont-mcp');
  const answer = await execute(session.client, 'host_status');
  assert.equal(answer.isError, true);
  assert.equal(detail(answer).code, 'unavailable');
  const listed = await inspect(setup, ['--method', 'tools/list']);
  assert.deepEqual(listed, await session.client.listTools());
});
