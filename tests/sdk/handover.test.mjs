// The app goes away for good: the relay hands the session to quillmont-mcp in
// the same process, and the SDK client's waiting calls and its next calls are
// answered by it, in the same session, with no second initialize.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import {
  FALLBACK,
  UPDATING,
  connectClient,
  connectRelay,
  detail,
  execute,
  interruptedWhile,
  readCallLog,
  sleep,
  startStandin,
  tempDir,
  waitFor,
  within,
} from './harness.mjs';

// The same calls to quillmont-mcp started on its own, for comparison.
async function fallbackAnswers(t) {
  const { client } = await connectClient(t, { command: FALLBACK });
  return {
    tools: await client.listTools(),
    host_status: await execute(client, 'host_status', { service: 'web' }),
    restart_service: await execute(client, 'restart_service', { service: 'web' }),
  };
}

// The session is now served by quillmont-mcp: its answers are the ones that
// quillmont-mcp gives on its own, and they are its "unavailable" tool errors.
async function servedByFallback(session, want) {
  const { client, transport, pid } = session;
  assert.deepEqual(await client.listTools(), want.tools);
  for (const op of ['host_status', 'restart_service']) {
    const answer = await execute(client, op, { service: 'web' });
    assert.deepEqual(answer, want[op]);
    assert.equal(answer.isError, true);
    assert.equal(detail(answer).code, 'unavailable');
  }
  assert.deepEqual(await client.ping(), {});
  // The same process all along: the relay became the server in place.
  assert.equal(transport.pid, pid);
}

// The relay's notes arrive on their own pipe, maybe after the answers.
const noted = (session, pattern) => waitFor(`the relay to note ${pattern}`, () => pattern.test(session.stderr));

test('the app stops for good: waiting and later calls are answered by quillmont-mcp', { timeout: 90000 }, async (t) => {
  const want = await fallbackAnswers(t);
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  const app = await startStandin(t, data, { callLog, slow: { sessions: 600000, agent_health: 600000, stop_service: 600000 } });
  const session = await connectRelay(t, data, { retryMs: 100, giveUpMs: 3000 });
  const { client, tap, errors } = session;
  assert.equal(client.getServerVersion().name, 'quillmont-standin');
  assert.equal(detail(await execute(client, 'host_status')).status, 'ok');

  // Waiting reads, one of them under a string id of the test's own.
  const reads = [
    execute(client, 'sessions'),
    tap.request('waiting-read.1', 'tools/call', { name: 'execute', arguments: { operation: 'agent_health' } }),
  ];
  const acting = execute(client, 'stop_service', { service: 'worker' });
  await waitFor('the app to have taken the three calls', () => readCallLog(callLog).length === 4);
  await app.stop();

  const interrupted = await within(10000, 'the interrupted answer', acting);
  assert.deepEqual(detail(interrupted), { code: 'interrupted', message: interruptedWhile('stop_service') });
  // Before the hand-over, a new call waits for nobody: "updating".
  const away = await within(10000, 'the updating answer', execute(client, 'consoles'));
  assert.deepEqual(detail(away), { code: 'updating', message: UPDATING, updating: true, retry_after_s: 1 });

  // The kept reads are handed over and answered by the fallback server.
  const [sessions, health] = await within(20000, 'the handed-over reads', Promise.all(reads));
  assert.deepEqual(sessions, want.host_status);
  assert.deepEqual(health, { jsonrpc: '2.0', id: 'waiting-read.1', result: want.host_status });
  await noted(session, /quillmont-relay: becomes today's server \(the app did not come back within the time\)/);

  await servedByFallback(session, want);
  // Nothing reached an app after it stopped.
  assert.equal(readCallLog(callLog).length, 4);
  assert.equal(tap.sentMethods('initialize').length, 1);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('the app comes back but never answers: the relay hands over all the same', { timeout: 90000 }, async (t) => {
  const want = await fallbackAnswers(t);
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  const app = await startStandin(t, data, { callLog, slow: { link: 600000 } });
  const session = await connectRelay(t, data, { retryMs: 100, giveUpMs: 4000 });
  const { client, tap, errors } = session;
  const read = execute(client, 'link');
  await waitFor('the app to have taken the read call', () => readCallLog(callLog).length === 1);
  await app.stop();
  // This app takes the session again but holds its answer to the replayed
  // initialize, and so says nothing at all.
  const mute = await startStandin(t, data, { callLog, slow: { initialize: 600000, link: 600000 } });
  await waitFor('the relay to reconnect', () => mute.connections() === 1);
  const answer = await within(20000, 'the handed-over read', read);
  assert.deepEqual(answer, want.host_status);
  await noted(session, /becomes today's server \(the app took the session but did not answer within the time\)/);
  await servedByFallback(session, want);
  assert.equal(tap.sentMethods('initialize').length, 1);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('the app is not running at all: the client talks to quillmont-mcp from the start', { timeout: 60000 }, async (t) => {
  const want = await fallbackAnswers(t);
  const alone = await connectClient(t, { command: FALLBACK });
  const data = path.join(tempDir(t), 'nobody-home');
  const session = await connectRelay(t, data, { retryMs: 100, giveUpMs: 2500 });
  const { client, tap, errors } = session;
  assert.equal(client.getServerVersion().name, 'quillmont-mcp');
  assert.deepEqual(client.getServerVersion(), alone.client.getServerVersion());
  assert.deepEqual(client.getServerCapabilities(), alone.client.getServerCapabilities());
  assert.equal(client.getInstructions(), alone.client.getInstructions());
  await noted(session, /becomes today's server \(the app is not running\)/);
  await servedByFallback(session, want);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('calls too large to hand over are answered "interrupted" before the hand-over', { timeout: 90000 }, async (t) => {
  const want = await fallbackAnswers(t);
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  const app = await startStandin(t, data, { callLog, slow: { this_machine: 600000 } });
  const session = await connectRelay(t, data, { retryMs: 100, giveUpMs: 2500 });
  const { client, tap, errors } = session;
  // Two waiting reads of 40000 bytes each: more than the 65536 bytes that
  // the relay hands over in the environment.
  const pad = 'z'.repeat(40000);
  const reads = [execute(client, 'this_machine', { pad }), execute(client, 'this_machine', { pad })];
  await waitFor('the app to have taken both calls', () => readCallLog(callLog).length === 2);
  await app.stop();
  const answers = await within(20000, 'the answers to the calls too large to carry', Promise.all(reads));
  for (const answer of answers) {
    assert.equal(answer.isError, true);
    assert.deepEqual(detail(answer), {
      code: 'interrupted',
      message: 'the app went away and this call could not be carried to the server that took the session; read the state and call again',
    });
  }
  await noted(session, /becomes today's server \(the app did not come back within the time\)/);
  await servedByFallback(session, want);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('the app goes away for good while the client is still connecting', { timeout: 90000 }, async (t) => {
  const want = await fallbackAnswers(t);
  const data = path.join(tempDir(t), 'data');
  const app = await startStandin(t, data, { slow: { initialize: 600000 } });
  const connecting = connectRelay(t, data, { retryMs: 100, giveUpMs: 2500 });
  await waitFor('the app to take the connection', () => app.connections() === 1);
  // Give the initialize time to reach the app, which holds its answer. (Had
  // it not arrived yet, the relay would keep it all the same: either way the
  // client must get its answer.)
  await sleep(300);
  await app.stop();
  const session = await within(20000, 'the session to start on quillmont-mcp', connecting);
  assert.equal(session.client.getServerVersion().name, 'quillmont-mcp');
  await noted(session, /becomes today's server \(the app did not come back within the time\)/);
  await servedByFallback(session, want);
  assert.equal(session.tap.sentMethods('initialize').length, 1);
  session.tap.checkOneAnswerEach();
  assert.deepEqual(session.errors, []);
});
