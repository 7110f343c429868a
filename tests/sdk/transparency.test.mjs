// The relay is transparent to a server that nobody on this project wrote: the
// MCP reference server (server-everything) plays the app behind a thin bridge,
// and the SDK client's answers through the relay equal its answers when it
// talks to that server directly.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import {
  EVERYTHING,
  connectClient,
  connectRelay,
  recordSession,
  startEverythingApp,
  tempDir,
  waitFor,
} from './harness.mjs';

// The same calls on one session; everything the client saw, in order. Calls
// whose answers carry the time of day are left out.
async function tour({ client }) {
  const { seen, keep } = recordSession(client);
  await keep('tools', client.listTools());
  await keep('prompts', client.listPrompts());
  await keep('resources', client.listResources());
  await keep('templates', client.listResourceTemplates());
  await keep('echo', client.callTool({ name: 'echo', arguments: { message: 'hello ✓ "quoted" \\ \n new line' } }));
  await keep('get-sum', client.callTool({ name: 'get-sum', arguments: { a: 2.5, b: -7 } }));
  await keep('annotated', client.callTool({ name: 'get-annotated-message', arguments: { messageType: 'error', includeImage: true } }));
  await keep('structured', client.callTool({ name: 'get-structured-content', arguments: { location: 'Chicago' } }));
  await keep('image', client.callTool({ name: 'get-tiny-image', arguments: {} }));
  await keep('bad arguments', client.callTool({ name: 'get-sum', arguments: { a: 'two' } }));
  await keep('unknown tool', client.callTool({ name: 'no-such-tool', arguments: {} }));
  // Progress notifications are compared as they came over the wire (below):
  // the SDK drops one that arrives in the same read as its call's answer.
  await keep(
    'long operation',
    client.callTool({ name: 'trigger-long-running-operation', arguments: { duration: 0.3, steps: 3 } }, undefined, {
      onprogress: () => {},
    }),
  );
  await keep('simple prompt', client.getPrompt({ name: 'simple-prompt' }));
  await keep('args prompt', client.getPrompt({ name: 'args-prompt', arguments: { city: 'Zürich', state: 'ZH' } }));
  await keep('resource', client.readResource({ uri: 'demo://resource/static/document/features.md' }));
  await keep('log level', client.setLoggingLevel('error'));
  await keep('ping', client.ping());
  return seen;
}

test('server-everything through the relay answers as it does directly', { timeout: 90000 }, async (t) => {
  const data = path.join(tempDir(t), 'data');
  const app = await startEverythingApp(t, data);
  const [relayed, direct] = await Promise.all([
    connectRelay(t, data),
    connectClient(t, { command: process.execPath, args: [EVERYTHING, 'stdio'] }),
  ]);

  const got = await tour(relayed);
  const want = await tour(direct);
  assert.deepEqual(got, want);

  // Real answers, not two equal failures.
  const results = Object.fromEntries(got);
  assert.equal(results.server.name, 'mcp-servers/everything');
  assert.ok(results.tools.tools.some((tool) => tool.name === 'echo'));
  assert.ok(results.prompts.prompts.length >= 2);
  assert.match(results.echo.content[0].text, /hello ✓ "quoted" \\ \n new line/);
  assert.match(results['get-sum'].content[0].text, /-4\.5/);
  assert.deepEqual(results.structured.structuredContent, { temperature: 36, conditions: 'Light rain / drizzle', humidity: 82 });
  assert.ok(results.resource.contents[0].text.length > 100);
  assert.deepEqual(results.ping, {});
  await waitFor('the bridge to note the relay', () => /hello accepted/.test(app.stderr));
  assert.equal(app.stderr.match(/hello accepted/g).length, 1);

  for (const session of [relayed, direct]) {
    session.tap.checkOneAnswerEach();
    const late = /progress notification for an unknown token/;
    assert.deepEqual(session.errors.filter((e) => !late.test(e.message)), []);
  }
  // The server's own notifications reach the client through the relay too,
  // in the same order and unchanged.
  const notes = (session) => session.tap.received.filter((m) => 'method' in m);
  assert.deepEqual(notes(relayed), notes(direct));
  assert.deepEqual(
    notes(relayed).filter((m) => m.method === 'notifications/progress').map((m) => m.params.progress),
    [1, 2, 3],
  );
});
