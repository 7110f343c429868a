// A tool that declares an outputSchema, with the SDK 1.x client, which checks
// structuredContent against that schema even in an error result: while the
// app is away, a call of that tool surfaces the relay's "updating" text, not
// a schema error, and a tool without one keeps its structured detail.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { UPDATING, connectRelay, detail, execute, startStandin, tempDir, within } from './harness.mjs';

test('a tool with an output schema, called while the app is away, tells the client to call again', { timeout: 60000 }, async (t) => {
  const data = path.join(tempDir(t), 'data');
  const app = await startStandin(t, data, { extra: ['--output-schema'] });
  const { client } = await connectRelay(t, data, { retryMs: 1000, giveUpMs: 600000 });
  const { tools } = await client.listTools();
  const services = tools.find((tool) => tool.name === 'services');
  assert.ok(services?.outputSchema, 'the stand-in lists services with an outputSchema');

  const answered = await client.callTool({ name: 'services', arguments: {} });
  assert.equal(answered.isError, false);
  assert.ok(Array.isArray(answered.structuredContent.services));

  await app.stop();

  const refused = await within(10000, 'the call during the outage', client.callTool({ name: 'services', arguments: {} }));
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent, undefined);
  assert.equal(refused.content.length, 1);
  const shown = JSON.parse(refused.content[0].text);
  assert.deepEqual(shown, { code: 'updating', message: UPDATING, updating: true, retry_after_s: 1 });
  assert.deepEqual(refused._meta['quillmont/error'], shown);

  // A tool without an output schema keeps the detail as structuredContent.
  const plain = await within(10000, 'the execute call during the outage', execute(client, 'host_status'));
  assert.equal(plain.isError, true);
  assert.deepEqual(detail(plain), shown);
});
