// The example client's script: what the Tessary client does with the native modules at start.
// `bundleSettings` is settings.json, inlined when the bundle is built.
'use strict';

console.log('Tessary script started');

const settings = bundleSettings;

function describe(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function failure(error) {
  return `${error.code !== undefined ? error.code + ' ' : ''}${error.message}`;
}

// A module that this build lacks is named once and skipped.
function nativeModule(name) {
  const module = NativeModules[name];
  if (!module) console.log(`${name} is not part of this build: skipped`);
  return module;
}

function startPush() {
  const push = nativeModule('PulvaneScriptSDK');
  if (!push) return;
  const events = ['onRegister', 'onRegisterError', 'onMessage', 'onNotificationClick',
    'onNotificationOpen', 'onGatewayOpen', 'onGatewayClosed', 'onGatewayError'];
  for (const event of events) {
    push.addListener(event, (payload) => console.log(`push event ${event}: ${describe(payload)}`));
  }
  try {
    push.configure(settings.push);
  } catch (error) {
    console.error(`push configure failed: ${failure(error)}`);
    return;
  }
  console.log(`push configured for ${settings.push.appId} at ${settings.push.baseURL || 'the default endpoint'}`);
  push.register()
    .then((result) => console.log(`push registered: ${describe(result)}`))
    .catch((error) => console.error(`push register failed: ${failure(error)}`));
}

function startWebServer() {
  const web = nativeModule('TessaryWebServer');
  if (!web) return;
  web.start(settings.webServer.port)
    .then((result) => console.log(`web server listening at http://127.0.0.1:${result.port}/`))
    .catch((error) => console.error(`web server failed to start: ${failure(error)}`));
}

function readLegacyStore() {
  const store = nativeModule('TessaryLegacyStore');
  if (!store) return;
  store.readCaches()
    .then((caches) => console.log(`legacy caches: ${caches}`))
    .catch((error) => console.error(`legacy caches unreadable: ${failure(error)}`));
  store.setShakeToEditEnabled(false)
    .catch((error) => console.error(`shake-to-edit: ${failure(error)}`));
  store.isFullscreen()
    .then((fullscreen) => console.log(`window fills the screen: ${fullscreen}`))
    .catch((error) => console.error(`full-screen test failed: ${failure(error)}`));
}

function writeShareSettings() {
  const share = nativeModule('TessaryShare');
  if (!share) return;
  try {
    share.writeSettings(settings.share);
    console.log(`share settings written: ${Object.keys(settings.share).join(', ')}`);
  } catch (error) {
    console.error(`share settings not written: ${failure(error)}`);
  }
}

AppRegistry.registerComponent('main', () => (props) => {
  console.log(`entry "main" running in root ${props.rootTag}`);
  startPush();
  startWebServer();
  readLegacyStore();
  writeShareSettings();
});
