// "connectGateway", "disconnectGateway" and the three gateway events.
scenario(async () => {
  Push.configure({ appId: 'app', appKey: 'key', baseURL: System.serviceURL() });
  for (const [label, token] of [['no stored token', null], ['an empty stored token', '']]) {
    if (token !== null) System.storeDeviceToken(token);
    expectEqual('connectGateway with ' + label + ' rejects', await settle(Push.connectGateway()),
                { ok: false, name: 'Error', code: 'E_GATEWAY',
                  message: 'device token is required before connecting gateway' });
    expectEqual('and opens nothing with ' + label, System.gatewayHandshakes(), 0);
  }

  System.storeDeviceToken('00ff');
  let opened = nextEvents(1, 'onGatewayOpen');
  expectEqual('connectGateway resolves with null', await settle(Push.connectGateway()),
              { ok: true, value: null });
  expectEqual('onGatewayOpen says connected', (await opened)[0].payload, { connected: true });

  // The double closes only connections it has taken on; the client may see the open first.
  await until('the gateway holds the connection', () => System.openGatewayConnections() === 1);
  let closed = nextEvents(1, 'onGatewayClosed');
  System.gatewayClose(4001, '再见 bye');
  expectEqual('a close with a reason carries code and reason', (await closed)[0].payload,
              { code: 4001, reason: '再见 bye' });
  await until('the gateway let the connection go', () => System.openGatewayConnections() === 0);

  opened = nextEvents(1, 'onGatewayOpen');
  await settle(Push.connectGateway());
  await opened;
  await until('the gateway holds the new connection', () => System.openGatewayConnections() === 1);
  closed = nextEvents(1, 'onGatewayClosed');
  System.gatewayClose(1000, '');
  expectEqual('a close without a reason carries the code alone', (await closed)[0].payload,
              { code: 1000 });

  System.gatewayRefuse(401);
  const failed = nextEvents(1, 'onGatewayError');
  expectEqual('connectGateway resolves with null even when the gateway fails',
              await settle(Push.connectGateway()), { ok: true, value: null });
  expectEqual('onGatewayError carries E_GATEWAY and the gateway\'s own description of the refusal',
              (await failed)[0].payload, { code: 'E_GATEWAY', message: 'auth failed: HTTP 401' });

  System.gatewayAccept();
  opened = nextEvents(1, 'onGatewayOpen');
  await settle(Push.connectGateway());
  await opened;
  expectEqual('disconnectGateway resolves with null', await settle(Push.disconnectGateway()),
              { ok: true, value: null });
  await until('the gateway connection is closed', () => System.openGatewayConnections() === 0);
});
