// Many calls in flight (256, then "busy"), arguments and results of about
// 1 MiB, and request ids that are strings, through the relay with the SDK's
// client and its stdio transport.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

import { BUSY, connectRelay, detail, execute, readCallLog, startStandin, tempDir, waitFor, within } from './harness.mjs';

// The longest client line that the relay always takes, newline not counted.
const LINE_LIMIT = 1048576;

test('256 calls in flight are all answered; one more is refused with "busy"', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  // Held long enough for all 256 to be in flight together on a slow machine;
  // the test checks that they were before it relies on it.
  await startStandin(t, data, { callLog, slow: { load: 5000 } });
  const { client, tap, errors } = await connectRelay(t, data);

  const calls = [];
  for (let i = 0; i < 256; i++) calls.push(execute(client, 'load'));
  await waitFor('the app to have taken 256 calls', () => readCallLog(callLog).length === 256, { timeout: 30000, every: 50 });
  const answeredBefore = tap.received.length;

  const refused = await within(5000, 'the busy answer', execute(client, 'host_status'));
  assert.equal(
    tap.received.length,
    answeredBefore + 1,
    'the slow answers came back before the 257th call was made; the machine is too slow for this test',
  );
  assert.equal(refused.isError, true);
  assert.deepEqual(detail(refused), { code: 'busy', message: BUSY });
  // A refused call never reaches the app.
  assert.equal(readCallLog(callLog).length, 256);

  const answers = await within(60000, 'the 256 held answers', Promise.all(calls));
  for (const answer of answers) {
    assert.equal(answer.isError, false);
    assert.deepEqual(Object.keys(detail(answer)).sort(), ['cpu_percent', 'memory_mb']);
  }
  // The table has room again.
  assert.equal(detail(await execute(client, 'host_status')).status, 'ok');
  assert.equal(readCallLog(callLog).length, 257);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

// The SDK gives up on a call after its per-request timeout and tells the
// server with notifications/cancelled. Each cancelled call must leave the
// relay's table: else, past 256 of them, every later call would be "busy"
// for the rest of the session, and each would be sent again after a restart.
test('300 calls timed out by the SDK leave no trace in the relay', { timeout: 120000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  const app = await startStandin(t, data, { callLog, slow: { load: 600000 } });
  const session = await connectRelay(t, data);
  const { client, tap, errors } = session;

  // Three rounds of 100, each timed out before the next: never more than 100
  // in flight, 300 in all.
  for (let round = 0; round < 3; round++) {
    const calls = [];
    for (let i = 0; i < 100; i++) calls.push(execute(client, 'load', undefined, { timeout: 1500 }));
    const settled = await within(30000, `round ${round + 1} of timed-out calls`, Promise.allSettled(calls));
    for (const s of settled) {
      assert.equal(s.status, 'rejected', `a call was answered: ${JSON.stringify(s.value)?.slice(0, 200)}`);
      assert.ok(s.reason instanceof McpError);
      assert.equal(s.reason.code, ErrorCode.RequestTimeout);
    }
  }
  assert.equal(tap.sentMethods('notifications/cancelled').length, 300);
  await waitFor('the app to have taken all 300 calls', () => readCallLog(callLog).length === 300, { timeout: 30000, every: 50 });

  // A call made now is answered by the app, not refused as "busy".
  const status = await within(10000, 'a call after the timeouts', execute(client, 'host_status'));
  assert.equal(status.isError, false);
  assert.equal(detail(status).status, 'ok');

  // Nothing is left in flight: losing the app keeps no call to send again.
  await app.stop();
  await waitFor('the relay to note the loss', () => /the app's channel closed; (\d+) call\(s\) kept/.test(session.stderr));
  assert.match(session.stderr, /the app's channel closed; 0 call\(s\) kept to send again/);
  assert.deepEqual(errors, []);
});

test('arguments and results of about 1 MiB pass whole', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  await startStandin(t, data);
  const { client, tap, errors } = await connectRelay(t, data);

  // An argument that makes the SDK's line just under the limit (its id is
  // short; 64 bytes of room are kept for it). Non-ASCII text included, so
  // the relay must not cut or recode multi-byte characters.
  const head = 'λ→✓ "quoted" \\ back\tslash ';
  const base = { jsonrpc: '2.0', id: 999999, method: 'tools/call', params: { name: 'execute', arguments: { operation: 'send_message', arguments: { session: 'session-1', text: head } } } };
  const room = LINE_LIMIT - 64 - Buffer.byteLength(JSON.stringify(base));
  const big = head + 'x'.repeat(room);
  const sent = await within(30000, 'the 1 MiB send_message', execute(client, 'send_message', { session: 'session-1', text: big }));
  assert.equal(sent.isError, false);
  assert.equal(detail(sent).messages, 3);
  const line = tap.sent.at(-1);
  const lineBytes = Buffer.byteLength(JSON.stringify(line));
  assert.ok(lineBytes > LINE_LIMIT - 100 && lineBytes <= LINE_LIMIT, `a line of ${lineBytes} bytes`);
  // The app stored exactly what the client sent.
  const state = JSON.parse(fs.readFileSync(path.join(data, 'state.json'), 'utf8'));
  assert.ok(state.sessions[0].transcript.at(-1).text === big, 'the text the app stored differs from the one sent');

  // A result of about 1 MiB: the transcript holds the text twice (as text
  // and as structured content).
  const half = 'ü'.repeat(100) + 'y'.repeat(500000);
  assert.equal(detail(await execute(client, 'send_message', { session: 'session-2', text: half })).messages, 2);
  const transcript = await within(30000, 'the large transcript', execute(client, 'session_transcript', { session: 'session-2' }));
  assert.equal(transcript.isError, false);
  assert.equal(detail(transcript).transcript.at(-1).text, half);
  const resultBytes = Buffer.byteLength(JSON.stringify(tap.received.at(-1)));
  assert.ok(resultBytes > 1000000, `a result line of ${resultBytes} bytes`);

  // A raw line of exactly the limit, with a string id.
  const exact = { jsonrpc: '2.0', id: 'exactly-one-MiB', method: 'tools/call', params: { name: 'execute', arguments: { operation: 'host_status', arguments: { pad: '' } } } };
  exact.params.arguments.arguments.pad = 'p'.repeat(LINE_LIMIT - Buffer.byteLength(JSON.stringify(exact)));
  assert.equal(Buffer.byteLength(JSON.stringify(exact)), LINE_LIMIT);
  const answer = await within(30000, 'the answer to a line of exactly 1 MiB', tap.requestMessage(exact));
  assert.equal(answer.id, 'exactly-one-MiB');
  assert.equal(answer.result.structuredContent.status, 'ok');

  assert.deepEqual(await client.ping(), {});
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('string ids and integer ids side by side, each answered under its own id', { timeout: 60000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  await startStandin(t, data, { callLog, slow: { bugs: 300 } });
  const { client, tap, errors } = await connectRelay(t, data);
  const call = (operation) => ({ name: 'execute', arguments: { operation } });

  // The same text as a number and as a string, held by the app together so
  // that both are in flight at once; and the widest ids the relay takes.
  const ids = [
    424242,
    '424242',
    '',
    'a-Z.0:_',
    'k'.repeat(128),
    -7,
    '-7',
    '123456789012345678',
    -12345678901234,
  ];
  const answers = await within(
    30000,
    'the answers to the raw calls',
    Promise.all(ids.map((id) => tap.request(id, 'tools/call', call('bugs')))),
  );
  for (const [i, answer] of answers.entries()) {
    assert.deepEqual(answer.id, ids[i]);
    assert.equal(answer.result.isError, false);
    assert.equal(answer.result.structuredContent.bugs.length, 2);
  }
  // The app saw each id exactly as sent.
  assert.deepEqual(readCallLog(callLog).map((r) => r.id).sort(), ids.map((id) => id).sort());

  // An id the relay does not take is refused with a JSON-RPC error that
  // echoes it, and goes nowhere.
  const refused = await within(10000, 'the invalid-id answer', tap.request('has space', 'tools/call', call('bugs')));
  assert.deepEqual(refused, {
    jsonrpc: '2.0',
    id: 'has space',
    error: { code: -32600, message: 'the relay takes ids that are integers or strings of letters, digits and -_.:' },
  });
  assert.equal(readCallLog(callLog).length, ids.length);

  // The SDK's own integer-id calls go on in between.
  assert.equal(detail(await execute(client, 'bugs')).bugs[0].id, 'BUG-17');
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});
