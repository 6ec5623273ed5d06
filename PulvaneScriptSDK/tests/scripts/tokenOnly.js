// The token-only mode: "configureLocal" with no "configure" since launch.
scenario(async () => {
  const token = System.systemTokenHex();
  expectEqual('configureLocal returns nothing', attempt(() => Push.configureLocal()),
              { ok: true, value: null });
  expectEqual('register resolves with an empty device id', await settle(Push.register()),
              { ok: true, value: { token, deviceId: '', vendor: 'apns' } });
  expectEqual('nothing was sent to the service and no event raised',
              [System.requests().length, received.length], [0, 0]);
  expectEqual('acquireToken resolves too', await settle(Push.acquireToken()),
              { ok: true, value: { token, vendor: 'apns' } });
  expectEqual('the token is stored, no device id', [await Push.getDeviceToken(),
                                                    await Push.getDeviceId()], [token, null]);
  expectEqual('registerWithToken still needs a configuration',
              await settle(Push.registerWithToken('feed', 'fcm')),
              { ok: false, name: 'Error', code: 'E_REGISTER', message: System.errorText(1000) });
  expectEqual('connectGateway resolves with null and connects nothing',
              [await settle(Push.connectGateway()), System.gatewayHandshakes()],
              [{ ok: true, value: null }, 0]);
});
