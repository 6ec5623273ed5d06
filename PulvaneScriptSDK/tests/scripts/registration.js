// The token and registration functions, the device queries and their events.
scenario(async () => {
  const devicePath = '/api/v1/apps/app/devices';
  const token = System.systemTokenHex();

  expectEqual('register before configure rejects with the description of 1000',
              await settle(Push.register()),
              { ok: false, name: 'Error', code: 'E_REGISTER', message: System.errorText(1000) });
  expectEqual('acquireToken before configure rejects with the description of 1000',
              await settle(Push.acquireToken()),
              { ok: false, name: 'Error', code: 'E_ACQUIRE_TOKEN',
                message: System.errorText(1000) });
  expectEqual('registerWithToken before configure rejects and raises no event',
              [await settle(Push.registerWithToken('feed', 'apns')), eventsNamed('onRegisterError')],
              [{ ok: false, name: 'Error', code: 'E_REGISTER', message: System.errorText(1000) },
               []]);
  expectEqual('nothing stored yet', [await Push.getDeviceToken(), await Push.getDeviceId()],
              [null, null]);

  Push.configure({ appId: 'app', appKey: 'key', baseURL: System.serviceURL() });
  System.answerDevice(devicePath, 42);

  // The system answers the registration for remote notifications only once released, so the
  // second request finds the first one pending.
  await System.holdRemoteRegistration(true);
  const first = Push.register();
  await until('the first register asked the system', () => System.remoteRegistrationsHeld() === 1);
  expectEqual('a second register while one is pending rejects with 7001',
              await settle(Push.register()),
              { ok: false, name: 'Error', code: 'E_REGISTER', message: System.errorText(7001) });
  expectEqual('so does acquireToken', await settle(Push.acquireToken()),
              { ok: false, name: 'Error', code: 'E_ACQUIRE_TOKEN',
                message: System.errorText(7001) });
  const registered = nextEvents(1, 'onRegister');
  await System.holdRemoteRegistration(false);
  expectEqual('the first register still resolves with token, device id and vendor',
              await settle(first), { ok: true, value: { token, deviceId: '42', vendor: 'apns' } });
  expectEqual('onRegister carries the stored device id', (await registered)[0].payload,
              { token, deviceId: '42', vendor: 'apns' });
  expectEqual('the token and id are stored', [await Push.getDeviceToken(), await Push.getDeviceId()],
              [token, '42']);

  expectEqual('acquireToken resolves with the token alone', await settle(Push.acquireToken()),
              { ok: true, value: { token, vendor: 'apns' } });

  const registrations = System.requests(devicePath).length;
  System.answerDevice(devicePath, 77);
  const events = nextEvents(1, 'onRegister');
  expectEqual('registerWithToken with XIAOMI resolves with the device id',
              await settle(Push.registerWithToken('cafe01', 'XIAOMI')),
              { ok: true, value: { deviceId: '77' } });
  expectEqual('its onRegister still names apns', (await events)[0].payload,
              { token: 'cafe01', deviceId: '77', vendor: 'apns' });
  expectTrue('the SDK registered it for the lower-cased vendor',
             System.sdkInfoMessages().includes('外部 token 注册成功，vendor=xiaomi, deviceId=77'),
             System.sdkInfoMessages());
  expectEqual('the request carries the token unchanged',
              JSON.parse(System.requests(devicePath).pop().body).token, 'cafe01');
  expectEqual('the registered token and id are read back and stored',
              [await Push.getDeviceToken(), await Push.getDeviceId(),
               System.storedValue('PulvaneSDK.DeviceToken'), System.storedValue('PulvaneSDK.DeviceId')],
              ['cafe01', '77', 'cafe01', '77']);

  // The statistics reports that follow carry the registered token.
  const statisticsPath = '/api/v1/apps/app/push/statistics/report';
  System.answer(statisticsPath, 200, '');
  const tapped = nextEvents(1, 'onNotificationOpen');
  System.perform({ do: 'respond', userInfo: { push_log_id: 9 }, action: 'default' });
  await tapped;
  await Push.reportStatistics();
  await until('the tap reaches the service', () => System.requests(statisticsPath).length > 0);
  expectEqual('the report carries the registered token',
              JSON.parse(System.requests(statisticsPath).pop().body).device_token, 'cafe01');

  const vendorRefusal = {
    ok: false, name: 'Error', code: 'E_INVALID_VENDOR',
    message: 'vendor must be one of: apns, fcm, hms, honor, meizu, oppo, vivo, xiaomi',
  };
  expectEqual('a blank before apns is refused', await settle(Push.registerWithToken('t', ' apns')),
              vendorRefusal);
  expectEqual('an unknown vendor is refused', await settle(Push.registerWithToken('t', 'huawei')),
              vendorRefusal);

  System.answer(devicePath, 403, '{"code":403,"message":"forbidden"}');
  const failure = nextEvents(1, 'onRegisterError');
  const rejected = await settle(Push.registerWithToken('bad', 'fcm'));
  expectEqual('a refused registration rejects with E_REGISTER', [rejected.code, rejected.message],
              ['E_REGISTER', System.errorText(1403)]);
  expectEqual('and raises onRegisterError', (await failure)[0].payload,
              { code: 'E_REGISTER', message: System.errorText(1403) });
  expectEqual('and leaves the token and id of the last registration',
              [await Push.getDeviceToken(), await Push.getDeviceId()], ['cafe01', '77']);
  // Counted once a later registration has been answered, so that a request sent for a refused
  // vendor would have arrived by now.
  expectEqual('refused vendors send nothing', System.requests(devicePath).length,
              registrations + 2);

  const info = await Push.getDeviceInfo();
  expectEqual('getDeviceInfo has the nine keys',
              Object.keys(info).sort(),
              ['appVersion', 'brand', 'bundleId', 'channel', 'model', 'platform',
               'pushEnvironment', 'systemVersion', 'userAgent']);
  expectTrue('getDeviceInfo values are strings',
             Object.values(info).every((v) => typeof v === 'string'), info);
  expectEqual('getDeviceInfo names the platform', [info.platform, info.channel, info.brand],
              ['ios', 'apns', 'Apple']);

  System.answer(devicePath, 400, '');
  const updateFailure = nextEvents(1, 'onRegisterError');
  expectEqual('updateDeviceInfo resolves with null at once', await settle(Push.updateDeviceInfo()),
              { ok: true, value: null });
  expectEqual('a failed update raises onRegisterError', (await updateFailure)[0].payload.code,
              'E_REGISTER');
  expectEqual('the update sent the token registered last',
              JSON.parse(System.requests(devicePath).pop().body).token, 'cafe01');
  expectEqual('reportStatistics resolves with null', await settle(Push.reportStatistics()),
              { ok: true, value: null });

  System.perform({ do: 'registration', domain: 'NSCocoaErrorDomain', code: 3010,
                  message: 'no remote notifications here' });
  const refusal = nextEvents(1, 'onRegisterError');
  expectEqual('a refused system registration rejects register',
              await settle(Push.register()),
              { ok: false, name: 'Error', code: 'E_REGISTER',
                message: 'no remote notifications here' });
  expectEqual('and reaches onRegisterError', (await refusal)[0].payload,
              { code: 'E_REGISTER', message: 'no remote notifications here' });
  expectEqual('acquireToken rejects with its own code', await settle(Push.acquireToken()),
              { ok: false, name: 'Error', code: 'E_ACQUIRE_TOKEN',
                message: 'no remote notifications here' });

  // The token is passed on as it is, even empty.
  System.answerDevice(devicePath, 78);
  expectEqual('registerWithToken with an empty token registers it',
              [await settle(Push.registerWithToken('', 'fcm')),
               JSON.parse(System.requests(devicePath).pop().body).token],
              [{ ok: true, value: { deviceId: '78' } }, '']);
});
