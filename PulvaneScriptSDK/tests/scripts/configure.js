// "configure", "configureLocal", the management mode and the three switches.
scenario(async () => {
  const configureError = {
    ok: false, name: 'Error', code: -1, domain: 'PulvaneScriptSDK',
    message: 'configure requires appId + appKey',
  };
  expectEqual('configure without appKey throws -1',
              attempt(() => Push.configure({ appId: 'app' })), configureError);
  expectEqual('configure with a numeric appId throws -1',
              attempt(() => Push.configure({ appId: 7, appKey: 'key' })), configureError);
  expectEqual('configure with a null appKey throws -1',
              attempt(() => Push.configure({ appId: 'app', appKey: null })), configureError);
  expectEqual('configure with an empty map throws -1', attempt(() => Push.configure({})),
              configureError);
  expectEqual('a failed configure left the SDK unconfigured',
              await settle(Push.registerWithToken('t', 'apns')),
              { ok: false, name: 'Error', code: 'E_REGISTER', message: System.errorText(1000) });

  const wrongKind = attempt(() => Push.configure('app'));
  expectEqual('configure with a string is a TypeError', [wrongKind.ok, wrongKind.name],
              [false, 'TypeError']);

  expectEqual('configure with empty strings passes',
              attempt(() => Push.configure({ appId: '', appKey: '' })),
              { ok: true, value: null });
  expectEqual('configure with a numeric baseURL takes the default endpoint',
              [attempt(() => Push.configure({ appId: 'a', appKey: 'k', baseURL: 5 })).ok,
               System.configuredBaseURL()],
              [true, System.defaultBaseURL()]);
  expectEqual('configure takes the given endpoint and ignores other keys',
              [attempt(() => Push.configure({ appId: 'app', appKey: 'key', extra: [1],
                                               baseURL: System.serviceURL() })).ok,
               System.configuredBaseURL()],
              [true, System.serviceURL()]);
  expectEqual('configure turns automatic tracking on', System.proxyInstalled(), true);

  const modeError = {
    ok: false, name: 'Error', code: -2, domain: 'PulvaneScriptSDK',
    message: "mode must be 'active' or 'passive'",
  };
  expectEqual('an unknown mode throws -2',
              attempt(() => Push.setNotificationManagementMode('manual')), modeError);
  expectEqual('an unknown mode changes nothing',
              [System.managementMode(), System.proxyInstalled()], ['active', true]);
  expectEqual('Passive switches to passive and removes the proxy',
              [attempt(() => Push.setNotificationManagementMode('Passive')).ok,
               System.managementMode(), System.proxyInstalled()],
              [true, 'passive', false]);
  expectEqual('configure in the passive mode installs nothing',
              [attempt(() => Push.configure({ appId: 'app', appKey: 'key',
                                               baseURL: System.serviceURL() })).ok,
               System.proxyInstalled()],
              [true, false]);
  expectEqual('ACTIVE switches back and installs the proxy',
              [attempt(() => Push.setNotificationManagementMode('ACTIVE')).ok,
               System.managementMode(), System.proxyInstalled()],
              [true, 'active', true]);

  for (const name of ['setHostNotificationRelayEnabled', 'setNotificationDisplayEnabled',
                      'setAutoClearBadgeEnabled']) {
    expectEqual(name + ' returns nothing', [attempt(() => Push[name](true)),
                                            attempt(() => Push[name](false))],
                [{ ok: true, value: null }, { ok: true, value: null }]);
  }
  expectEqual('setNotificationDisplayEnabled writes one console line each',
              System.consoleLines(),
              ['[PulvaneScriptSDK] setNotificationDisplayEnabled(true) is a no-op on iOS',
               '[PulvaneScriptSDK] setNotificationDisplayEnabled(false) is a no-op on iOS']);

  expectEqual('configureLocal after configure changes nothing',
              [attempt(() => Push.configureLocal()).ok, System.configuredBaseURL()],
              [true, System.serviceURL()]);
});
