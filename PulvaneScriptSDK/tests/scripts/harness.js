// Shared by every scenario: the push module, the test system, checks and event waiting.
// A scenario calls `scenario(async () => { ... })`; every check and the end are recorded with
// NativeModules.TestRecorder, where the native test reads them.
'use strict';

const Push = requireNativeModule('PulvaneScriptSDK');
const System = NativeModules.PulvaneTestSystem;
const recorder = NativeModules.TestRecorder;

function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    const sorted = {};
    for (const key of Object.keys(value).sort()) sorted[key] = canonical(value[key]);
    return sorted;
  }
  return value;
}

function show(value) {
  return value === undefined ? 'undefined' : JSON.stringify(canonical(value));
}

function expectEqual(label, actual, expected) {
  const pass = show(actual) === show(expected);
  recorder.record({ step: 'check', label, pass, actual: show(actual), expected: show(expected) });
  return pass;
}

function expectTrue(label, condition, detail) {
  recorder.record({ step: 'check', label, pass: !!condition, actual: show(detail), expected: 'true' });
}

// What a promise ended with, in the shape a script sees a rejection: the Error's name, code,
// domain (when the error has one) and message.
async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    const failure = { ok: false, name: e.name, code: e.code, message: e.message };
    if (e.domain !== undefined) failure.domain = e.domain;
    return failure;
  }
}

// What a synchronous call threw, in the same shape; { ok: true, value } when it returned.
function attempt(call) {
  try {
    return { ok: true, value: call() };
  } catch (e) {
    const failure = { ok: false, name: e.name, code: e.code, message: e.message };
    if (e.domain !== undefined) failure.domain = e.domain;
    return failure;
  }
}

// Collects every payload of the module's events, in order of arrival.
const received = [];
const waiters = [];
const subscriptions = [];
function listenToAll() {
  for (const name of ['onRegister', 'onRegisterError', 'onMessage', 'onNotificationClick',
                      'onNotificationOpen', 'onGatewayOpen', 'onGatewayClosed',
                      'onGatewayError']) {
    subscriptions.push(Push.addListener(name, (payload) => {
      received.push({ name, payload });
      for (const waiter of waiters.splice(0)) waiter();
    }));
  }
}
function stopListening() {
  for (const subscription of subscriptions.splice(0)) subscription.remove();
}

// The received events with these names, oldest first.
function eventsNamed(...names) {
  return received.filter((e) => names.includes(e.name));
}

// Resolves once `count` events with one of `names` have arrived since the call.
function nextEvents(count, ...names) {
  const start = eventsNamed(...names).length;
  return new Promise((resolve) => {
    const test = () => {
      const events = eventsNamed(...names).slice(start);
      if (events.length >= count) resolve(events.slice(0, count));
      else waiters.push(test);
    };
    test();
  });
}

// Waits until the native side's condition holds, for up to 20 seconds of real time (a busy machine
// may take long to carry a request over a socket); each round asks the test system, which takes a
// turn of the main run loop.
async function until(label, condition) {
  const deadline = System.realSeconds() + 20;
  while (System.realSeconds() < deadline) {
    if (await condition()) return true;
    await System.turn();
  }
  expectTrue(label + ' (timed out)', false);
  return false;
}

function scenario(body) {
  listenToAll();
  Promise.resolve()
    .then(body)
    .then(
      () => recorder.record({ step: 'done' }),
      (e) => recorder.record({ step: 'failed', message: String(e), stack: String(e && e.stack) }));
}
