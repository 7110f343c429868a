// The session comes back by itself: the host starts with the app away and is
// served by quillmont-mcp; each time the app starts, the session returns to
// it, the client hears that the tool list may have changed and reads it
// again, all without a second initialize.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { connectRelay, detail, execute, sleep, startStandin, tempDir, waitFor } from './harness.mjs';

const count = (text, pattern) => (text.match(pattern) ?? []).length;

test('three outages past the give-up time: the session returns to the app each time', { timeout: 180000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const session = await connectRelay(t, data, { retryMs: 100, giveUpMs: 1500 });
  const { client, tap } = session;
  let told = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    told++;
  });
  assert.equal(client.getServerCapabilities().tools?.listChanged, true);
  assert.equal(detail(await execute(client, 'host_status')).code, 'unavailable');

  for (let cycle = 1; cycle <= 3; cycle++) {
    const app = await startStandin(t, data, { slow: { restart_service: 600000 } });
    await waitFor(`the tool list notice of cycle ${cycle}`, () => told === cycle, { timeout: 30000 });
    const tools = await client.listTools();
    assert.ok(tools.tools.some((tool) => tool.name === 'execute'));
    const status = await execute(client, 'host_status');
    assert.notEqual(status.isError, true, JSON.stringify(status));

    const acting = execute(client, 'restart_service', { service: 'web' });
    await sleep(300); // the call reaches the app, which holds it
    await app.stop('SIGKILL');
    assert.equal(detail(await acting).code, 'interrupted');
    assert.equal(detail(await execute(client, 'host_status')).code, 'updating');
    await waitFor(`hand-over ${cycle + 1}`, () => count(session.stderr, /becomes today's server/g) === cycle + 1, {
      timeout: 30000,
    });
    assert.equal(detail(await execute(client, 'host_status')).code, 'unavailable');
    assert.deepEqual(await client.ping(), {});
  }
  assert.equal(told, 3);
  assert.equal(tap.sentMethods('initialize').length, 1);
  tap.checkOneAnswerEach();
});
