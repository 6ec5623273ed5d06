// The badge and the permission status, on systems 16 and 17.
scenario(async () => {
  const badgeRefusal = { ok: false, name: 'Error', code: 'E_BADGE',
                         message: 'badge count must be >= 0' };
  for (const system of ['17.2', '16.4']) {
    System.setSystemVersion(system);
    expectEqual(system + ': setBadge(-1) rejects', await settle(Push.setBadge(-1)), badgeRefusal);
    expectEqual(system + ': and touches no badge', await System.badge(), 0);
    expectEqual(system + ': setBadge(5) resolves with true', await settle(Push.setBadge(5)),
                { ok: true, value: true });
    expectEqual(system + ': getBadge reads 5', await Push.getBadge(), 5);
    expectEqual(system + ': clearBadge resolves with true', await settle(Push.clearBadge()),
                { ok: true, value: true });
    expectEqual(system + ': getBadge reads 0', await Push.getBadge(), 0);
    await settle(Push.setBadge(5));
    expectEqual(system + ': setBadge(0) resolves with true', await settle(Push.setBadge(0)),
                { ok: true, value: true });
    expectEqual(system + ': after setBadge(0) getBadge reads 0 and 0 is stored',
                [await Push.getBadge(), System.storedValue('PulvaneSDK.BadgeCount')], [0, 0]);
    await System.resetBadges();
  }

  // Both systems set the one number on the application icon.
  System.setSystemVersion('17.2');
  await settle(Push.setBadge(3));
  expectEqual('17: the count goes to the application icon', await System.badge(), 3);
  await System.resetBadges();
  System.setSystemVersion('16.4');
  await settle(Push.setBadge(4));
  expectEqual('16: the count goes to the application icon', await System.badge(), 4);

  System.setSystemVersion('17.2');
  System.perform({ do: 'badgeCountFailure', domain: 'UNErrorDomain', code: 1,
                   message: 'badge refused' });
  expectEqual('17: a refused badge count rejects with its description',
              await settle(Push.setBadge(2)),
              { ok: false, name: 'Error', code: 'E_BADGE', message: 'badge refused' });
  expectEqual('17: so does clearBadge', await settle(Push.clearBadge()),
              { ok: false, name: 'Error', code: 'E_BADGE', message: 'badge refused' });
  System.perform({ do: 'badgeCountFailure' });

  const statuses = [[0, 'notDetermined'], [1, 'denied'], [2, 'authorized'], [3, 'provisional'],
                    [4, 'ephemeral']];
  for (const [status, text] of statuses) {
    System.perform({ do: 'settings', status });
    expectEqual('permission status ' + status, await settle(Push.checkPermissionStatus()),
                { ok: true, value: text });
  }
});
