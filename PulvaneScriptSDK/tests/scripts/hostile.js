// Input a script should not send: every wrong call ends in the documented error or a TypeError,
// and none of them reaches the SDK half done.
scenario(async () => {
  Push.configure({ appId: 'app', appKey: 'key', baseURL: System.serviceURL() });
  const devicePath = '/api/v1/apps/app/devices';

  const syncCalls = [
    ['configure()', () => Push.configure()],
    ['configure(1)', () => Push.configure(1)],
    ['configure([])', () => Push.configure(['appId', 'appKey'])],
    ['configure({}, {})', () => Push.configure({ appId: 'a', appKey: 'k' }, {})],
    ['configureLocal(1)', () => Push.configureLocal(1)],
    ['setNotificationManagementMode()', () => Push.setNotificationManagementMode()],
    ['setNotificationManagementMode(1)', () => Push.setNotificationManagementMode(1)],
    ['setNotificationManagementMode(null)', () => Push.setNotificationManagementMode(null)],
    ['setHostNotificationRelayEnabled("yes")', () => Push.setHostNotificationRelayEnabled('yes')],
    ['setNotificationDisplayEnabled(1)', () => Push.setNotificationDisplayEnabled(1)],
    ['setAutoClearBadgeEnabled()', () => Push.setAutoClearBadgeEnabled()],
  ];
  for (const [label, call] of syncCalls) {
    const outcome = attempt(call);
    expectEqual(label + ' throws a TypeError', [outcome.ok, outcome.name], [false, 'TypeError']);
  }
  expectEqual('no wrong call changed the mode or the endpoint',
              [System.managementMode(), System.configuredBaseURL()],
              ['active', System.serviceURL()]);

  const asyncCalls = [
    ['register(1)', () => Push.register(1)],
    ['acquireToken({})', () => Push.acquireToken({})],
    ['registerWithToken()', () => Push.registerWithToken()],
    ['registerWithToken("t")', () => Push.registerWithToken('t')],
    ['registerWithToken(1, "apns")', () => Push.registerWithToken(1, 'apns')],
    ['registerWithToken("t", null)', () => Push.registerWithToken('t', null)],
    ['registerWithToken("t", "apns", 3)', () => Push.registerWithToken('t', 'apns', 3)],
    ['getDeviceToken(1)', () => Push.getDeviceToken(1)],
    ['setBadge()', () => Push.setBadge()],
    ['setBadge("3")', () => Push.setBadge('3')],
    ['setBadge(1.5)', () => Push.setBadge(1.5)],
    ['setBadge(NaN)', () => Push.setBadge(NaN)],
    ['setBadge(Infinity)', () => Push.setBadge(Infinity)],
    ['setBadge(-Infinity)', () => Push.setBadge(-Infinity)],
    ['setBadge(2^53)', () => Push.setBadge(2 ** 53)],
    ['setBadge(2^53 + 2)', () => Push.setBadge(2 ** 53 + 2)],
    ['setBadge(1e300)', () => Push.setBadge(1e300)],
    ['setBadge(-0.5)', () => Push.setBadge(-0.5)],
    ['setBadge(true)', () => Push.setBadge(true)],
    ['setBadge(1, 2)', () => Push.setBadge(1, 2)],
    ['clearBadge(0)', () => Push.clearBadge(0)],
    ['connectGateway("x")', () => Push.connectGateway('x')],
  ];
  for (const [label, call] of asyncCalls) {
    const outcome = await settle(call());
    expectEqual(label + ' rejects with a TypeError', [outcome.ok, outcome.name],
                [false, 'TypeError']);
  }
  expectEqual('setBadge(-2^53 + 1) is a negative count',
              await settle(Push.setBadge(-(2 ** 53) + 1)),
              { ok: false, name: 'Error', code: 'E_BADGE', message: 'badge count must be >= 0' });
  expectEqual('no badge was touched', await System.badge(), 0);
  expectEqual('no wrong call reached the service', System.requests(devicePath).length, 0);

  // Plainly wrong for every field, and no larger: the collections a bigger one causes stop the
  // script thread with signals, which can hang the process under ThreadSanitizer.
  const huge = 'x'.repeat(64 * 1024);
  expectEqual('a huge vendor is refused as a vendor',
              (await settle(Push.registerWithToken('t', huge))).code, 'E_INVALID_VENDOR');
  expectEqual('a huge mode throws -2', attempt(() => Push.setNotificationManagementMode(huge)).code,
              -2);
  expectEqual('a huge appId configures',
              attempt(() => Push.configure({ appId: huge, appKey: huge,
                                             baseURL: System.serviceURL() })).ok, true);
  Push.configure({ appId: 'app', appKey: 'key', baseURL: System.serviceURL() });

  let deep = {};
  for (let i = 0; i < 10000; ++i) deep = { next: deep };
  const deepOutcome = attempt(() => Push.configure({ appId: 'a', appKey: 'k', extra: deep }));
  expectEqual('a deeply nested options map throws a TypeError',
              [deepOutcome.ok, deepOutcome.name], [false, 'TypeError']);
  const cyclic = { appId: 'a', appKey: 'k' };
  cyclic.self = cyclic;
  const cyclicOutcome = attempt(() => Push.configure(cyclic));
  expectEqual('a cyclic options map throws a TypeError', [cyclicOutcome.ok, cyclicOutcome.name],
              [false, 'TypeError']);
  expectEqual('neither configured anything', System.configuredBaseURL(), System.serviceURL());

  const getterOutcome = attempt(() => Push.configure({ get appId() { throw new Error('boom'); },
                                                       appKey: 'k' }));
  expectEqual('a throwing getter surfaces as the script error',
              [getterOutcome.ok, getterOutcome.message], [false, 'boom']);
});
