// A whole MCP session through the relay: what the official SDK client gets
// through it equals what the same client gets from the app itself through a
// plain byte relay.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';

import {
  HERE,
  connectClient,
  connectRelay,
  detail,
  execute,
  readCallLog,
  recordSession,
  startStandin,
  tempDir,
  waitFor,
} from './harness.mjs';

// One session's worth of calls; returns everything the client saw, errors
// included, in order.
async function wholeSession({ client }) {
  const { seen, keep } = recordSession(client);
  await keep('tools', client.listTools());
  await keep('host_status', execute(client, 'host_status'));
  await keep('list_services', execute(client, 'list_services'));
  await keep('service_status web', execute(client, 'service_status', { service: 'web' }));
  await keep('open_console worker', execute(client, 'open_console', { service: 'worker' }));
  await keep('start_service mailer', execute(client, 'start_service', { service: 'mailer' }));
  await keep('send_message', execute(client, 'send_message', { session: 'session-2', text: 'ünïcödé "quoted" \\ and a tab\t' }));
  await keep('session_transcript', execute(client, 'session_transcript', { session: 'session-2' }));
  await keep('consoles', execute(client, 'consoles'));
  await keep('audit', execute(client, 'audit'));
  await keep('ping', client.ping());
  await keep('missing argument', execute(client, 'service_status'));
  await keep('unknown operation', execute(client, 'fly_to_the_moon'));
  await keep('unknown tool', client.callTool({ name: 'no_such_tool', arguments: {} }));
  await keep('unknown method', client.request({ method: 'no/such/method', params: {} }, EmptyResultSchema));
  await keep('host_status again', execute(client, 'host_status'));
  return seen;
}

test('a whole session through the relay equals the same session through a plain byte relay', { timeout: 60000 }, async (t) => {
  const dir = tempDir(t);
  const viaRelay = path.join(dir, 'relay');
  const viaPlain = path.join(dir, 'plain');
  const relayLog = path.join(dir, 'relay-calls.log');
  const plainLog = path.join(dir, 'plain-calls.log');
  // Two apps with the same fresh state, one per way in.
  await startStandin(t, viaRelay, { callLog: relayLog });
  await startStandin(t, viaPlain, { callLog: plainLog });

  const relayed = await connectRelay(t, viaRelay);
  const plain = await connectClient(t, {
    command: process.execPath,
    args: [path.join(HERE, 'plain-bridge.mjs')],
    env: { QUILLMONT_RELAY_DATA: viaPlain },
  });

  const got = await wholeSession(relayed);
  const want = await wholeSession(plain);
  assert.deepEqual(got, want);

  // The comparison means something only if the app really answered.
  const results = Object.fromEntries(got);
  assert.equal(results.server.name, 'quillmont-standin');
  assert.deepEqual(results.tools.tools.map((tool) => tool.name), ['execute']);
  assert.equal(detail(results.host_status).app, 'quillmont-standin');
  assert.equal(results.host_status.isError, false);
  assert.equal(detail(results['open_console worker']).service, 'worker');
  assert.equal(detail(results['start_service mailer']).status, 'running');
  assert.equal(detail(results.session_transcript).transcript.at(-1).text, 'ünïcödé "quoted" \\ and a tab\t');
  assert.deepEqual(results.ping, {});
  assert.equal(results['missing argument'].isError, true);
  assert.equal(detail(results['unknown operation']).code, 'unknown_operation');
  assert.equal(results['unknown tool'].thrown, 'McpError');
  assert.equal(results['unknown method'].code, -32601);
  assert.equal(detail(results['host_status again']).acts, 3);

  // The app ran the same calls, each once, whichever way they came.
  const ops = (file) => readCallLog(file).map((r) => [r.id, r.operation]);
  assert.equal(ops(relayLog).length, 12);
  assert.deepEqual(ops(relayLog), ops(plainLog));

  // One session each: one initialize, no answer without its request.
  for (const session of [relayed, plain]) {
    assert.equal(session.tap.sentMethods('initialize').length, 1);
    session.tap.checkOneAnswerEach();
    assert.deepEqual(session.errors, []);
  }
  // Its one note, and nothing else on standard error.
  await waitFor('the relay to note its connection', () => relayed.stderr.includes('\n'));
  assert.equal(relayed.stderr, `quillmont-relay: connected to ${viaRelay}/mcp.sock\n`);
});
