// The app restarts under a live SDK session: the read calls in flight get
// their real answers after the relay's replay, the acting call in flight gets
// the "interrupted" tool error and is not run again, calls made while the app
// is away get "updating" with when to call again, and the same session goes
// on with no second initialize.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  UPDATING,
  connectRelay,
  detail,
  execute,
  interruptedWhile,
  readCallLog,
  sleep,
  startStandin,
  tempDir,
  track,
  waitFor,
  within,
} from './harness.mjs';

test('the app restarts with read calls and a slow acting call in flight', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  // The first app holds its answers to these long enough for them to be in
  // flight when it is stopped; the second one answers at once.
  const first = await startStandin(t, data, { callLog, slow: { list_services: 600000, consoles: 600000, restart_service: 600000 } });
  // retry_after_s is retry_ms in whole seconds: 2000 ms tell the client 2.
  const { client, tap, errors } = await connectRelay(t, data, { retryMs: 2000, giveUpMs: 600000 });
  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((tool) => tool.name), ['execute']);

  const readA = execute(client, 'list_services');
  const readB = execute(client, 'consoles');
  // A read under a string id of the test's own, carried across the restart too.
  const readC = tap.request('across-the-restart', 'tools/call', { name: 'execute', arguments: { operation: 'list_services' } });
  const acting = execute(client, 'restart_service', { service: 'web' });
  const acted = track(acting);
  await waitFor('the app to have taken all four calls', () => readCallLog(callLog).length === 4);
  const firstRecords = readCallLog(callLog);
  assert.deepEqual(firstRecords.map((r) => r.operation).sort(), ['consoles', 'list_services', 'list_services', 'restart_service']);
  assert.ok(firstRecords.every((r) => r.pid === first.proc.pid));

  await first.stop();

  // The acting call is settled at once, while the app is still away.
  const interrupted = await within(10000, 'the interrupted answer', acting);
  assert.equal(interrupted.isError, true);
  assert.deepEqual(detail(interrupted), { code: 'interrupted', message: interruptedWhile('restart_service') });
  assert.ok(acted.done);

  // Calls made while the app is away: "updating" with the retry hint.
  for (const op of ['host_status', 'start_service']) {
    const away = await within(10000, `the updating answer to ${op}`, execute(client, op, { service: 'mailer' }));
    assert.equal(away.isError, true);
    assert.deepEqual(detail(away), { code: 'updating', message: UPDATING, updating: true, retry_after_s: 2 });
  }
  // None of these reached an app.
  assert.equal(readCallLog(callLog).length, 4);

  const second = await startStandin(t, data, { callLog });
  const [listed, consoles, raw] = await within(20000, 'the kept read calls after the replay', Promise.all([readA, readB, readC]));
  assert.deepEqual(raw, { jsonrpc: '2.0', id: 'across-the-restart', result: listed });
  assert.equal(listed.isError, false);
  assert.equal(consoles.isError, false);
  assert.deepEqual(detail(listed).services.map((s) => s.name), ['web', 'worker', 'mailer']);
  assert.deepEqual(detail(consoles), { consoles: [{ id: 'console-1', service: 'web' }] });

  // The same session goes on: reads, an acting call, ping.
  assert.deepEqual(await execute(client, 'list_services'), listed);
  assert.deepEqual(await execute(client, 'consoles'), consoles);
  const opened = await execute(client, 'open_console', { service: 'mailer' });
  assert.deepEqual(detail(opened), { id: 'console-2', service: 'mailer' });
  assert.deepEqual(await client.ping(), {});

  // The interrupted call acted once, on the first app, and never again: the
  // second app ran only the two replayed reads and the calls made since.
  const records = readCallLog(callLog);
  const restarts = records.filter((r) => r.operation === 'restart_service');
  assert.equal(restarts.length, 1);
  assert.equal(restarts[0].pid, first.proc.pid);
  const onSecond = records.filter((r) => r.pid === second.proc.pid).map((r) => r.operation);
  assert.deepEqual(onSecond.slice(0, 3).sort(), ['consoles', 'list_services', 'list_services']);
  assert.deepEqual(onSecond.slice(3), ['list_services', 'consoles', 'open_console']);
  const audit = detail(await execute(client, 'audit')).audit;
  assert.deepEqual(audit.map((a) => [a.operation, a.target]), [
    ['restart_service', 'web'],
    ['open_console', 'console-2'],
  ]);

  // One initialize from the client; the relay's own replay never reached it.
  assert.equal(tap.sentMethods('initialize').length, 1);
  assert.equal(second.connections(), 1);
  assert.ok(!tap.received.some((m) => m.id === 'quillmont-relay initialize'));
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

// While the app is away, requests other than tools/call get what their
// result type allows: a JSON-RPC error that the SDK raises as an McpError,
// with the relay's detail in its data; and ping is answered, since the
// session is alive. A tools/call result in their place would fail the SDK's
// check of the result.
test('listTools and ping while the app is away', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const app = await startStandin(t, data);
  const { client, tap, errors } = await connectRelay(t, data, { retryMs: 3000, giveUpMs: 600000 });
  const tools = await client.listTools();
  await app.stop();
  await sleep(200);

  await assert.rejects(within(10000, 'listTools while away', client.listTools()), (error) => {
    assert.ok(error instanceof McpError, `${error}`);
    assert.equal(error.code, -32000);
    assert.deepEqual(error.data, { code: 'updating', message: UPDATING, updating: true, retry_after_s: 3 });
    assert.match(error.message, /Quillmont is restarting/);
    return true;
  });
  assert.deepEqual(await within(10000, 'ping while away', client.ping()), {});
  const call = await within(10000, 'a tool call while away', execute(client, 'host_status'));
  assert.deepEqual(detail(call), { code: 'updating', message: UPDATING, updating: true, retry_after_s: 3 });

  await startStandin(t, data);
  assert.deepEqual(await waitFor('the tools again', async () => {
    try {
      return await client.listTools();
    } catch {
      return null;
    }
  }), tools);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('two restarts in a row, the second before any call; the session survives both', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  let app = await startStandin(t, data, { callLog, slow: { sessions: 600000 } });
  const { client, tap, errors } = await connectRelay(t, data, { retryMs: 100, giveUpMs: 600000 });
  const read = execute(client, 'sessions');
  await waitFor('the app to have taken the read call', () => readCallLog(callLog).length === 1);
  await app.stop('SIGKILL'); // a crash this time, not a quit
  app = await startStandin(t, data, { callLog, slow: { sessions: 600000 } });
  await waitFor('the relay to replay on the second app', () => readCallLog(callLog).length === 2);
  await app.stop();
  app = await startStandin(t, data, { callLog });
  const answer = await within(20000, 'the read call after two restarts', read);
  assert.equal(answer.isError, false);
  assert.deepEqual(detail(answer).sessions.map((s) => s.id), ['session-1', 'session-2']);
  assert.equal(detail(await execute(client, 'host_status')).status, 'ok');
  assert.equal(tap.sentMethods('initialize').length, 1);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('the app restarts while the client is still connecting', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const first = await startStandin(t, data, { slow: { initialize: 600000 } });
  const connecting = connectRelay(t, data, { retryMs: 100, giveUpMs: 600000 });
  await waitFor('the first app to take the connection', () => first.connections() === 1);
  // Give the initialize time to reach the app, which holds its answer. (Had
  // it not arrived yet, the relay would keep it all the same: either way the
  // client must get its answer.)
  await sleep(300);
  await first.stop();
  await startStandin(t, data);
  const { client, tap, errors } = await within(20000, 'the session to start after the restart', connecting);
  assert.equal(client.getServerVersion().name, 'quillmont-standin');
  assert.equal(detail(await execute(client, 'host_status')).status, 'ok');
  assert.equal(tap.sentMethods('initialize').length, 1);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});

test('the app hangs and takes nothing: the relay takes it as gone, and the session goes on once it thaws', { timeout: 90000 }, async (t) => {
  const dir = tempDir(t);
  const data = path.join(dir, 'data');
  const callLog = path.join(dir, 'calls.log');
  const app = await startStandin(t, data, { callLog });
  const session = await connectRelay(t, data, { retryMs: 100, writeMs: 1000, giveUpMs: 600000 });
  const { client, tap, errors } = session;
  assert.equal(detail(await execute(client, 'host_status')).status, 'ok');

  app.proc.kill('SIGSTOP');
  t.after(() => app.proc.kill('SIGCONT'));
  // A line far larger than the socket holds, so the relay's writes stall.
  const big = execute(client, 'host_status', { pad: 'q'.repeat(1000000) });
  const acting = execute(client, 'open_console', { service: 'web' });
  const small = execute(client, 'consoles');
  const interrupted = await within(20000, 'the interrupted answer once the stall is noticed', acting);
  assert.deepEqual(detail(interrupted), { code: 'interrupted', message: interruptedWhile('open_console') });
  await waitFor('the relay to note the stall', () => /the app took nothing for 1000 ms; it is taken as gone/.test(session.stderr));

  app.proc.kill('SIGCONT');
  const [bigAnswer, smallAnswer] = await within(20000, 'the kept reads after the app thawed', Promise.all([big, small]));
  assert.equal(detail(bigAnswer).app, 'quillmont-standin');
  assert.deepEqual(detail(smallAnswer), { consoles: [{ id: 'console-1', service: 'web' }] });
  // The interrupted call never ran: the app had not read it.
  assert.ok(!readCallLog(callLog).some((r) => r.operation === 'open_console'));
  assert.equal(detail(await execute(client, 'host_status')).consoles_open, 1);
  assert.equal(tap.sentMethods('initialize').length, 1);
  tap.checkOneAnswerEach();
  assert.deepEqual(errors, []);
});
