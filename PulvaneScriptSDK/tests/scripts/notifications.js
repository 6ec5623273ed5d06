// Notifications reach scripts as onMessage, onNotificationClick and onNotificationOpen, with
// their user information whole.
scenario(async () => {
  Push.configure({ appId: 'app', appKey: 'key', baseURL: System.serviceURL() });
  const custom = { nested: { list: [1, 2.5, -3, 'vier', { deep: ['ñ', '北京', '🚀'] }] },
                   flag: false, none: null };
  const userInfo = {
    aps: { alert: { title: '标题 Ü', body: 'Körper 正文' }, badge: 2 },
    'apns-id': 'A-1',
    push_log_id: 42,
    dedup_key: 'd-1',
    custom,
    text: 'Grüße, 世界',
    count: 7,
  };
  const expected = {
    vendor: 'apns', title: '标题 Ü', body: 'Körper 正文', messageId: 'A-1', pushLogId: '42',
    dedupKey: 'd-1',
    data: { 'apns-id': 'A-1', push_log_id: '42', dedup_key: 'd-1', custom: JSON.stringify(custom),
            text: 'Grüße, 世界', count: '7' },
  };

  let events = nextEvents(1, 'onMessage');
  expectEqual('a remote notification is answered with new data',
              await System.deliverRemoteNotification(userInfo), [0]);
  const message = (await events)[0].payload;
  expectEqual('onMessage carries the notification map', message, expected);
  expectEqual('nested user information reads back whole', JSON.parse(message.data.custom), custom);

  events = nextEvents(1, 'onMessage');
  System.perform({ do: 'present', userInfo: { aps: { alert: 'plain' } } });
  expectEqual('a presented notification with a plain alert', (await events)[0].payload,
              { vendor: 'apns', title: null, body: null, messageId: null, pushLogId: null,
                dedupKey: null, data: { aps: '{"alert":"plain"}' } });

  events = nextEvents(3, 'onMessage', 'onNotificationClick', 'onNotificationOpen');
  System.perform({ do: 'respond', userInfo, action: 'default' });
  expectEqual('a tap raises message, click and open in that order',
              (await events).map((e) => [e.name, e.payload]),
              [['onMessage', expected], ['onNotificationClick', expected],
               ['onNotificationOpen', expected]]);

  events = nextEvents(2, 'onMessage', 'onNotificationClick', 'onNotificationOpen');
  System.perform({ do: 'respond', userInfo: { k: 'v' }, action: 'dismiss' });
  const dismissed = (await events).map((e) => e.name);
  await System.turn();
  expectEqual('a dismissal raises message and click only',
              [dismissed, eventsNamed('onNotificationOpen').length],
              [['onMessage', 'onNotificationClick'], 1]);

  // The tap queued a click and an open of 'd-1', the dismissal a click without a key.
  const statisticsPath = '/api/v1/apps/app/push/statistics/report';
  System.answer(statisticsPath, 200, '');
  System.storeDeviceToken('00ff');
  expectEqual('reportStatistics resolves with null', await settle(Push.reportStatistics()),
              { ok: true, value: null });
  await until('the queued events reach the service',
              () => System.requests(statisticsPath).length === 1);
  const report = JSON.parse(System.requests(statisticsPath)[0].body);
  expectEqual('reportStatistics sends every queued click and open',
              [report.device_token,
               report.statistics.map((e) => [e.event, e.push_log_id ?? null, e.dedup_key ?? null])],
              ['00ff', [['click', 42, 'd-1'], ['open', 42, 'd-1'], ['click', null, null]]]);
});
