// The MCP Inspector in CLI mode starts the relay as any MCP host would, lists
// the app's tools and calls one.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { FALLBACK, HERE, RELAY, connectClient, execute, readCallLog, startStandin, tempDir } from './harness.mjs';

const INSPECTOR = path.join(HERE, 'node_modules', '@modelcontextprotocol', 'inspector', 'cli', 'build', 'cli.js');

// Runs the Inspector CLI (`command` and its leading arguments `launcher`) on
// the relay; resolves with its parsed output.
function inspect(command, launcher, args, dataDir) {
  const full = [
    ...launcher,
    '--cli',
    '-e', `QUILLMONT_RELAY_DATA=${dataDir}`,
    '-e', `QUILLMONT_RELAY_FALLBACK=${FALLBACK}`,
    RELAY,
    ...args,
  ];
  return new Promise((resolve, reject) => {
    execFile(command, full, { cwd: HERE, timeout: 60000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${command} ${full.join(' ')} failed: ${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}
// The way a person runs it (the package as installed here, no download).
const viaNpx = (args, dataDir) => inspect('npx', ['--offline', '@modelcontextprotocol/inspector'], args, dataDir);
// The same program, started without npm in between.
const viaNode = (args, dataDir) => inspect(process.execPath, [INSPECTOR], args, dataDir);

test('the Inspector CLI lists the tools and calls them through the relay', { timeout: 120000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  await startStandin(t, data, { callLog });

  const listed = await viaNpx(['--method', 'tools/list'], data);
  assert.deepEqual(listed.tools.map((tool) => tool.name), ['execute']);
  assert.match(listed.tools[0].description, /^Run one Quillmont operation/);
  assert.deepEqual(listed.tools[0].inputSchema.required, ['operation']);

  const status = await viaNode(
    ['--method', 'tools/call', '--tool-name', 'execute', '--tool-arg', 'operation=service_status', '--tool-arg', 'arguments={"service":"web"}'],
    data,
  );
  assert.equal(status.isError, false);
  assert.deepEqual(status.structuredContent, { name: 'web', port: 8080, restarts: 0, starts: 1, status: 'running', stops: 0 });
  assert.deepEqual(JSON.parse(status.content[0].text), status.structuredContent);

  const opened = await viaNode(
    ['--method', 'tools/call', '--tool-name', 'execute', '--tool-arg', 'operation=open_console', '--tool-arg', 'arguments={"service":"worker"}'],
    data,
  );
  assert.deepEqual(opened.structuredContent, { id: 'console-2', service: 'worker' });
  assert.deepEqual(readCallLog(callLog).map((r) => r.operation), ['service_status', 'open_console']);
});

test('the Inspector CLI through the relay while the app is not running', { timeout: 120000 }, async (t) => {
  // What quillmont-mcp answers on its own, for comparison.
  const { client } = await connectClient(t, { command: FALLBACK });
  const data = path.join(tempDir(t), 'nobody-home');
  const listed = await viaNode(['--method', 'tools/list'], data);
  assert.deepEqual(listed, await client.listTools());
  const called = await viaNode(['--method', 'tools/call', '--tool-name', 'execute', '--tool-arg', 'operation=host_status'], data);
  assert.deepEqual(called, await execute(client, 'host_status'));
  assert.equal(called.isError, true);
  assert.equal(called.structuredContent.code, 'unavailable');
});
