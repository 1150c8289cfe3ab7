// The web remote's page. Talks only to this program's own JSON API and live feed.

const $ = (id) => document.getElementById(id);

let csrf = '';
let feed = null;
let feedOpenedOnce = false;
const cards = new Map(); // slot -> tile element
// slot -> { text, key }: a failure, shown until the device leaves state `key` or it is dismissed.
const failures = new Map();
// Feed messages per slot, and list reads: a reply sent before the latest is stale.
const told = new Map();
let listReads = 0;
let settings = null; // the settings as read, with the sheet's edits
let dirty = false; // settings edited and not saved
const kSignedOutByChange = 'Signed out: the password was changed';

// --- messages ---

let toastTimer = 0;
// Near the bottom, where the thumb is; read out politely.
function toast(message) {
  clearTimeout(toastTimer);
  $('toast').textContent = message;
  if (message) toastTimer = setTimeout(() => ($('toast').textContent = ''), 6000);
}

// A failure that belongs to no control on the page (the interface itself).
function showError(message) {
  $('alert').textContent = message;
}

function clearMessages() {
  $('alert').textContent = '';
  for (const id of ['signin-error', 'settings-error', 'password-error']) $(id).textContent = '';
}

function online(reached) {
  $('offline').hidden = reached;
}

// --- the API ---

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function api(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && csrf) headers['X-CSRF-Token'] = csrf;
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch {
    online(false);
    throw new ApiError(0, 'The program cannot be reached. Is it running?');
  }
  let data = {};
  try {
    data = await response.json();
  } catch {
    data = {};
  }
  if (!response.ok) {
    if (response.status === 401 && path !== '/api/login') signedOut(data.error === kSignedOutByChange ? data.error : '');
    const wait = response.headers.get('Retry-After');
    let message = (data.error || `Request failed (${response.status})`) + (data.hint ? `. ${data.hint}` : '');
    if (response.status === 429 && wait && !data.error) message += `: try again in ${wait} s`;
    throw new ApiError(response.status, message);
  }
  return data;
}

// --- views ---

const views = ['signin', 'devices', 'automation', 'status', 'settings'];
let shown = '';

function showView(name) {
  shown = name;
  for (const view of views) $(`view-${view}`).hidden = view !== name;
  $('nav').hidden = name === 'signin';
  for (const view of views.slice(1)) {
    if (view === name) $(`nav-${view}`).setAttribute('aria-current', 'page');
    else $(`nav-${view}`).removeAttribute('aria-current');
  }
}

function route() {
  if (!csrf) return;
  const wanted = location.hash.slice(1);
  if (shown === 'settings' && wanted !== 'settings' && dirty) {
    if (!confirm('The settings have changes that are not saved. Leave without saving them?')) {
      history.replaceState(null, '', '#settings');
      return;
    }
    dirty = false;
  }
  if (wanted === 'settings') {
    if (shown === 'settings') return;
    showView('settings');
    loadSettings().catch((e) => ($('settings-error').textContent = e.message));
  } else if (wanted === 'automation') {
    showView('automation');
    loadAutomation().catch((e) => showError(e.message));
  } else if (wanted === 'status') {
    showView('status');
    loadStatus().catch((e) => showError(e.message));
  } else {
    showView('devices');
    loadDevices().catch((e) => showError(e.message));
    quietly();
  }
}

function signedIn(session) {
  csrf = session.csrf;
  $('signin-why').hidden = true;
  $('default-warning').hidden = !session.defaultPassword;
  openFeed();
  route();
}

// `why`: what the sign-in tells a browser that was signed out from elsewhere.
function signedOut(why) {
  csrf = '';
  shown = '';
  dirty = false;
  closeFeed();
  cards.clear();
  failures.clear();
  told.clear();
  $('rooms').replaceChildren();
  $('signin-why').textContent = why ? `${why}. Sign in with the new password.` : '';
  $('signin-why').hidden = !why;
  showView('signin');
  $('password').focus();
}

// --- devices ---

// A sensor's on and off: a door opens, the rest see motion.
function sensorWords(device) {
  return /door|window|gate|lid/i.test(device.name) ? ['Open', 'Closed'] : ['Motion', 'Clear'];
}

function stateWord(device) {
  if (device.module === 'sensor' && device.state !== 'unknown') {
    const [on, off] = sensorWords(device);
    return device.state === 'on' ? on : off;
  }
  return { on: 'On', off: 'Off' }[device.state] || 'Unknown';
}

function stateText(device) {
  if (device.pending) device = { ...device, ...device.target };
  let text = stateWord(device);
  if (device.module === 'lamp' && device.level !== null && device.state === 'on') text += ` · ${device.level}%`;
  if (device.module === 'sensor' && device.changed) {
    const when = new Date(device.changed);
    const today = when.toDateString() === new Date().toDateString();
    text += ` · ${today ? when.toLocaleTimeString() : when.toLocaleString()}`;
  }
  // Sent, not yet confirmed: the state asked, marked as on its way.
  if (device.pending) text = `Sending… ${text}`;
  return text;
}

// What a tile shows of a device: when this changes, the device has changed.
function stateKey(device) {
  return JSON.stringify([device.address, device.state, device.level, device.pending, device.changed]);
}

// Every device at once (Z99) only switches: no toggle, no level.
function kind(device) {
  if (device.module === 'sensor') return 'sensor';
  if (device.address === 'Z99') return 'every';
  return device.module;
}

function label(card, element, what) {
  element.setAttribute('aria-label', `${card.dataset.name}: ${what}`);
}

function renderDevice(card, device) {
  const key = stateKey(device);
  const failure = failures.get(device.slot);
  if (failure && failure.key !== key) failures.delete(device.slot);
  const name = device.name || `Slot ${device.slot}`;
  Object.assign(card.dataset, { address: device.address, slot: device.slot, module: device.module, key, name });
  card.dataset.state = device.state;
  card.className = `tile ${kind(device)} is-${device.state}${device.pending ? ' is-pending' : ''}`;
  if (device.pending) card.setAttribute('aria-busy', 'true');
  else card.removeAttribute('aria-busy');
  card.querySelector('.name').textContent = name;
  card.querySelector('.room').textContent = device.room ? `${device.room} · ${device.address}` : device.address;
  card.querySelector('.state').textContent = stateText(device);
  // The toggle's name is what it shows, "Porch light: On".
  const toggle = card.querySelector('.toggle');
  if (toggle.tagName === 'BUTTON') {
    toggle.setAttribute('aria-pressed', String(device.state === 'on'));
    label(card, toggle, stateText(device));
  }
  for (const button of card.querySelectorAll('[data-command]')) {
    label(card, button, button.textContent.toLowerCase());
  }
  label(card, card.querySelector('.more'), 'more');
  label(card, card.querySelector('.set'), 'set level');
  label(card, card.querySelector('.exact input'), 'level in percent');
  const slider = card.querySelector('.level');
  label(card, slider, 'level');
  // An unknown level is not 0: the slider waits until the lamp's state is known.
  slider.disabled = device.state === 'unknown';
  if (document.activeElement !== slider && !slider.dataset.moving) {
    slider.value = device.state === 'off' ? 0 : device.level ?? 50;
  }
  slider.setAttribute('aria-valuetext', device.state === 'unknown' ? 'unknown' : `${slider.value}%`);
  renderFailure(card, false);
}

// The tile's failure. `announce`: a new one, read out at once; not when shown again.
function renderFailure(card, announce) {
  const failure = failures.get(Number(card.dataset.slot));
  let box = card.querySelector('.failure');
  if (!failure) {
    if (box) {
      const hadFocus = box.contains(document.activeElement);
      box.remove();
      if (hadFocus) card.querySelector('button')?.focus();
    }
    return;
  }
  if (!box) {
    box = $('failure-template').content.firstElementChild.cloneNode(true);
    box.querySelector('button').addEventListener('click', () => {
      failures.delete(Number(card.dataset.slot));
      renderFailure(card, false);
    });
    card.querySelector('.toggle').after(box);
  }
  const text = box.querySelector('.failure-text');
  if (announce) text.setAttribute('role', 'alert');
  text.textContent = failure.text;
  label(card, box.querySelector('button'), 'dismiss');
}

// Whether a command to `address` reaches this tile: unit, house (lights: lamps only) or all; no sensor.
function reaches(card, address, command) {
  const own = card.dataset.address.toUpperCase();
  if (card.dataset.module === 'sensor') return false;
  if (address === 'Z99' || own === address) return true;
  if (!/^[A-P]$/.test(address) || !/^[A-P]([1-9]|1[0-6])$/.test(own) || own[0] !== address) return false;
  return !/LIGHTS/.test(command) || card.dataset.module === 'lamp';
}

// "OFF" -> "Off", "ALL LIGHTS ON" -> "All lights on".
function commandName(words) {
  const lower = String(words || 'command').toLowerCase();
  return lower.charAt(0).toUpperCase() + lower.slice(1);
}

// `link`: the program was not reached; cleared once it is.
function failOnTile(card, text, link) {
  failures.set(Number(card.dataset.slot), { text, key: card.dataset.key, link });
  renderFailure(card, true);
}

// A failed command shows on its tiles, or else in the alert.
function showFailure(m) {
  const address = String(m.address || '').toUpperCase();
  const hit = address ? [...cards.values()].filter((card) => reaches(card, address, m.command || '')) : [];
  const why = m.message + (m.hint ? `. ${m.hint}` : '');
  for (const card of hit) failOnTile(card, `${commandName(m.command)} failed: ${why}`);
  // Tiles out of sight (another view is shown) leave the alert to say it as well.
  const what = [address, m.command].filter(Boolean).join(' ');
  if (!hit.length || $('view-devices').hidden) showError(what ? `${what} failed: ${why}` : why);
}

function makeCard(device) {
  const card = $('tile-template').content.firstElementChild.cloneNode(true);
  if (device.module === 'sensor') {
    // Only heard: a face that shows, no button.
    const face = document.createElement('div');
    face.className = 'toggle';
    face.append(...card.querySelector('.toggle').childNodes);
    card.querySelector('.toggle').replaceWith(face);
  } else {
    card.querySelector('.toggle').addEventListener('click', (e) => {
      const on = card.dataset.state === 'on';
      command(card, { command: on ? 'off' : 'on' }, e.currentTarget);
    });
  }
  for (const button of card.querySelectorAll('button[data-command]')) {
    button.addEventListener('click', () => command(card, { command: button.dataset.command }, button));
  }
  const more = card.querySelector('.more');
  const panel = card.querySelector('.more-panel');
  more.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    more.setAttribute('aria-expanded', String(!panel.hidden));
    if (!panel.hidden) panel.querySelector('button').focus();
  });
  const exact = card.querySelector('.exact input');
  card.querySelector('.set').addEventListener('click', (e) => {
    const level = Number(exact.value);
    if (exact.value === '' || !Number.isInteger(level) || level < 0 || level > 100) {
      failOnTile(card, 'The level is a whole number from 0 to 100');
      exact.focus();
      return;
    }
    command(card, { command: 'level', amount: level }, e.currentTarget);
  });
  // One command once the finger (or the arrow keys) stop, not one per step.
  const slider = card.querySelector('.level');
  let timer = 0;
  const settle = () => {
    slider.dataset.moving = '1';
    slider.setAttribute('aria-valuetext', `${slider.value}%`);
    clearTimeout(timer);
    timer = setTimeout(() => {
      delete slider.dataset.moving;
      command(card, { command: 'level', amount: Number(slider.value) }, slider);
    }, 400);
  };
  slider.addEventListener('input', settle);
  slider.addEventListener('change', settle);
  renderDevice(card, device);
  return card;
}

// Which control has the focus, so that a list read afresh gives it back.
function focusedControl() {
  const element = document.activeElement;
  const card = element?.closest?.('.tile');
  if (!card) return null;
  const controls = [...card.querySelectorAll('button, input')];
  return { slot: card.dataset.slot, index: controls.indexOf(element) };
}

function groupByRoom(devices) {
  // Favourites first, in their places; the rest by room.
  const favourites = devices.filter((d) => d.favourite).sort((a, b) => a.favourite - b.favourite);
  const rooms = new Map();
  for (const device of devices) {
    if (device.favourite) continue;
    const room = device.room || '';
    if (!rooms.has(room)) rooms.set(room, []);
    rooms.get(room).push(device);
  }
  // Devices without a room come last, under "Other" once there are rooms at all.
  const named = [...rooms.keys()].filter((room) => room);
  const order = rooms.has('') ? [...named, ''] : named;
  const groups = order.map((room) => [room || (named.length || favourites.length ? 'Other' : ''), rooms.get(room)]);
  return favourites.length ? [['Favourites', favourites], ...groups] : groups;
}

async function loadDevices() {
  const { devices } = await api('GET', '/api/devices');
  listReads += 1;
  const focus = focusedControl();
  cards.clear();
  const groups = groupByRoom(devices).map(([room, members], n) => {
    const section = document.createElement('section');
    section.className = 'room-group';
    const list = document.createElement('ul');
    list.className = 'tiles';
    if (room) {
      const heading = document.createElement('h2');
      heading.id = `room-${n}`;
      heading.textContent = room;
      section.append(heading);
      list.setAttribute('aria-labelledby', heading.id);
    } else list.setAttribute('aria-label', 'Devices');
    for (const device of members) {
      const card = makeCard(device);
      cards.set(device.slot, card);
      list.append(card);
    }
    section.append(list);
    return section;
  });
  $('rooms').replaceChildren(...groups);
  $('no-devices').hidden = devices.length > 0;
  loadSensors().catch(() => {});
  if (focus) {
    const card = cards.get(Number(focus.slot));
    card?.querySelectorAll('button, input')[focus.index]?.focus();
  }
  // For the benchmark: navigation start to the device list shown.
  if (!performance.getEntriesByName('x10-devices-shown').length) performance.mark('x10-devices-shown');
}

function showDevice(device) {
  const card = cards.get(device.slot);
  if (card) renderDevice(card, device);
}

// A reply's devices, but for those the feed told of since: the reply may be older.
function replyShower() {
  const asked = new Map([...cards.keys()].map((slot) => [slot, told.get(slot) || 0]));
  const reads = listReads;
  return (device) => {
    if (reads === listReads && asked.get(device.slot) === (told.get(device.slot) || 0)) showDevice(device);
  };
}

// A control in flight is busy, not disabled: it keeps the focus, and a second tap waits.
async function busy(control, work) {
  if (control.getAttribute('aria-busy') === 'true') return;
  control.setAttribute('aria-busy', 'true');
  try {
    await work();
  } finally {
    control.removeAttribute('aria-busy');
  }
}

function command(card, body, control) {
  return busy(control, async () => {
    const show = replyShower();
    const slot = Number(card.dataset.slot);
    failures.delete(slot);
    renderFailure(card, false);
    try {
      const reply = await api('POST', `/api/devices/${slot}`, body);
      // A failure told meanwhile is newer than the reply.
      const failure = failures.get(slot);
      if (reply.device) show(reply.device);
      if (reply.devices) reply.devices.forEach(show);
      if (failure) failOnTile(card, failure.text);
    } catch (e) {
      if (e.status !== 401) failOnTile(card, e.message, !e.status);
    }
  });
}

function allDevices(word, button) {
  return busy(button, async () => {
    const show = replyShower();
    try {
      const { devices } = await api('POST', '/api/all', { command: word });
      devices.forEach(show);
      toast(word === 'on' ? 'All on sent.' : 'All off sent.');
    } catch (e) {
      toast(e.message);
    }
  });
}

// --- status ---

function duration(seconds) {
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return days ? `${days} d ${hours} h` : hours ? `${hours} h ${minutes} min` : `${minutes} min`;
}

async function loadStatus() {
  const status = await api('GET', '/api/status');
  const { interface: link, mqtt } = status;
  const since = new Date(link.since).toLocaleString();
  const rows = [
    ...(status.interfaces.length ? status.interfaces : [link]).map((i) => [i.role === 'radio' ? 'Radio' : 'Interface',
      `${i.name}: ${i.state}${i.path ? ` (${i.path})` : ''}, since ${since}${i.hint ? `. ${i.hint}` : ''}` +
      (i.retry ? ` Next try ${new Date(i.retry).toLocaleTimeString()}` : '')]),
    ['MQTT bridge', `${{ off: 'Off', connected: 'Connected', retrying: 'Retrying' }[mqtt.state] || mqtt.state}` +
      `${mqtt.error ? ` (${mqtt.error})` : ''}`],
    ['Version', status.version],
    ['Running for', duration(status.uptime)],
  ];
  const list = $('status-list');
  list.replaceChildren();
  for (const [term, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dd.dataset.state = term === 'Interface' ? link.state : term === 'MQTT bridge' ? mqtt.state : '';
    list.append(dt, dd);
  }
  const dt = document.createElement('dt');
  dt.textContent = 'Open on a phone at';
  const dd = document.createElement('dd');
  for (const url of status.urls) {
    const a = document.createElement('a');
    a.href = url;
    a.textContent = url;
    dd.append(a, ' ');
  }
  list.append(dt, dd);
}

// --- the live feed ---

function openFeed() {
  closeFeed();
  feed = new EventSource('/api/events');
  feed.addEventListener('open', () => {
    online(true);
    for (const [slot, failure] of failures) {
      if (!failure.link) continue;
      failures.delete(slot);
      if (cards.get(slot)) renderFailure(cards.get(slot), false);
    }
    // After a break, changes may have been missed.
    if (feedOpenedOnce && csrf) {
      if (shown === 'devices') loadDevices().catch(() => {});
      if (shown === 'status') loadStatus().catch(() => {});
      quietly();
    }
    feedOpenedOnce = true;
  });
  feed.addEventListener('message', (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message.type === 'device') {
      told.set(message.device.slot, (told.get(message.device.slot) || 0) + 1);
      showDevice(message.device);
    } else if (message.type === 'slots') loadDevices().catch(() => {});
    else if (message.type === 'error') showFailure(message);
    else if (message.type === 'interface' && shown === 'status') loadStatus().catch(() => {});
    else if (/sensor|security/.test(message.type)) loadSensors().catch(() => {});
    else automationMessage(message);
  });
  feed.addEventListener('error', () => {
    if (!feed) return;
    // A broken feed tries again by itself; a refused one does not.
    if (feed.readyState === EventSource.CLOSED) reconnectLater();
    else online(false);
  });
}

// Opens the feed again unless the session has ended (then the sign-in shows).
function reconnectLater() {
  setTimeout(() => {
    if (!csrf) return;
    api('GET', '/api/session')
      .then(() => {
        online(true);
        openFeed();
      })
      .catch((e) => {
        if (e.status !== 401) reconnectLater();
      });
  }, 3000);
}

function closeFeed() {
  if (feed) feed.close();
  feed = null;
  feedOpenedOnce = false;
  online(true);
}

// --- settings ---

function option(value, text) {
  const element = document.createElement('option');
  element.value = value;
  element.textContent = text;
  return element;
}

const moduleNames = { lamp: 'Lamp', appliance: 'Appliance', sensor: 'Sensor' };

function slotItem(slot) {
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = `slot${slot.enabled ? '' : ' off'}`;
  button.dataset.slot = slot.slot;
  const name = document.createElement('span');
  name.className = 'slot-name';
  name.textContent = `${slot.slot}. ${slot.name || 'No name'}`;
  const details = document.createElement('span');
  details.className = 'slot-details';
  // The hub has one device per address.
  const twin = slot.enabled && settings.slots.find((s) => s !== slot && s.enabled
    && s.address.toUpperCase() === slot.address.toUpperCase());
  details.textContent = [slot.address, moduleNames[slot.module], slot.room,
    slot.favourite && `favourite ${slot.favourite}`, slot.enabled ? '' : 'disabled',
    twin && `one hub device with slot ${twin.slot}`]
    .filter(Boolean)
    .join(' · ');
  button.append(name, details);
  button.addEventListener('click', () => openSheet(slot.slot));
  item.append(button);
  return item;
}

const mqttFields = {
  host: 'mqtt-host', port: 'mqtt-port', user: 'mqtt-user', caFile: 'mqtt-ca-file',
  clientId: 'mqtt-client-id', baseTopic: 'mqtt-base-topic', discoveryPrefix: 'mqtt-discovery-prefix',
};

function showSettings(values) {
  settings = values;
  $('set-com-device').value = values.comDevice;
  $('serial-devices').replaceChildren(...values.serialDevices.map((path) => option(path, path)));
  $('set-allowed-hosts').value = values.allowedHosts;
  for (const [field, id] of Object.entries(mqttFields)) $(id).value = values.mqtt[field];
  $('mqtt-password').value = '';
  $('mqtt-password').placeholder = values.mqtt.passwordSet ? 'Set: leave empty to keep' : 'None';
  $('set-interface').value = values.interface ?? '';
  $('set-com-port').value = String(values.comPort);
  $('set-radio-interface').value = values.radioInterface ?? '';
  $('set-radio-com-port').value = String(values.radioComPort);
  $('set-tcp-port').value = values.tcpPort;
  $('set-tcp-max').value = values.tcpMaxConnections;
  $('set-http-port').value = values.httpPort;
  $('set-sensors').value = values.sensors
    .map((s) => `${s.enabled ? '' : '#'}${s.sensor} ${s.address} ${s.kind} ${s.name}`).join('\n');
  $('set-supervision').value = values.sensorSupervision;
  $('set-latitude').value = values.latitude ?? '';
  $('set-longitude').value = values.longitude ?? '';
  $('slot-list').replaceChildren(...values.slots.map(slotItem));
  dirty = false;
}

async function loadSettings() {
  showSettings(await api('GET', '/api/settings'));
}

const sheetFields = {
  name: 'value', address: 'value', room: 'value', favourite: 'valueAsNumber', type: 'value', module: 'value',
  enabled: 'checked',
};
let sheetSlot = 0;

function openSheet(n) {
  const slot = settings.slots[n - 1];
  sheetSlot = n;
  $('sheet-title').textContent = `Slot ${n}`;
  for (const [field, property] of Object.entries(sheetFields)) $(`sheet-${field}`)[property] = slot[field];
  $('sheet').showModal();
}

function closeSheet() {
  const sheet = $('sheet');
  if (sheet.returnValue === 'done' && sheetSlot) {
    const slot = settings.slots[sheetSlot - 1];
    for (const [field, property] of Object.entries(sheetFields)) {
      let value = $(`sheet-${field}`)[property];
      if (field === 'address') value = value.trim().toUpperCase();
      if (field === 'favourite') value ||= 0;
      if (slot[field] !== value) dirty = true;
      slot[field] = value;
    }
    $('slot-list').replaceChildren(...settings.slots.map(slotItem));
  }
  $('slot-list').children[sheetSlot - 1]?.querySelector('button').focus();
  sheetSlot = 0;
}

// The text itself when no number, for the server to say why.
function degrees(id) {
  const text = $(id).value.trim();
  return text === '' ? null : Number.isFinite(Number(text)) ? Number(text) : text;
}

function useLocation() {
  // Given only to https pages and localhost.
  if (!window.isSecureContext || !navigator.geolocation) {
    toast('This browser gives its location only to https pages: enter it by hand.');
    return;
  }
  toast('Finding this device…');
  navigator.geolocation.getCurrentPosition(
    ({ coords }) => {
      $('set-latitude').value = coords.latitude.toFixed(4);
      $('set-longitude').value = coords.longitude.toFixed(4);
      dirty = true;
      toast('Location filled in: save the settings to keep it.');
    },
    (e) => toast(`No location: ${e.message || 'refused'}.`),
    { timeout: 20000 },
  );
}

function editedSettings() {
  const edited = {
    slots: settings.slots.map(({ slot, name, address, room, favourite, type, module, enabled }) => ({
      slot, name, address, room, favourite, type, module, enabled,
    })),
    comPort: Number($('set-com-port').value),
    radioInterface: $('set-radio-interface').value || null,
    radioComPort: Number($('set-radio-com-port').value),
    tcpPort: Number($('set-tcp-port').value),
    tcpMaxConnections: Number($('set-tcp-max').value),
    httpPort: Number($('set-http-port').value),
    allowedHosts: $('set-allowed-hosts').value,
    latitude: degrees('set-latitude'),
    longitude: degrees('set-longitude'),
    mqtt: {},
    sensorSupervision: Number($('set-supervision').value),
  };
  // The lines as entries; an entry no longer listed is cleared.
  const lines = $('set-sensors').value.split('\n').map((l) => l.trim()).filter(Boolean).map((l) => {
    const [n, address = '', kind = 'door', ...name] = l.replace(/^#/, '').trim().split(/\s+/);
    return { sensor: Number(n), address, kind, name: name.join(' '), enabled: l[0] !== '#' };
  });
  edited.sensors = [...settings.sensors.filter((s) => !lines.some((l) => l.sensor === s.sensor))
    .map(({ sensor }) => ({ sensor, address: '', name: '', enabled: false })), ...lines];
  // The device goes with the port it was read for.
  if ($('set-com-device').value.trim() !== settings.comDevice) edited.comDevice = $('set-com-device').value.trim();
  for (const [field, id] of Object.entries(mqttFields)) {
    edited.mqtt[field] = field === 'port' ? Number($(id).value) : $(id).value;
  }
  if ($('mqtt-password').value) edited.mqtt.password = $('mqtt-password').value;
  if ($('set-interface').value) edited.interface = $('set-interface').value;
  return edited;
}

function saveSettings(event) {
  event.preventDefault();
  const button = event.submitter || $('settings-form').querySelector('button[type="submit"]');
  $('settings-error').textContent = '';
  return busy(button, async () => {
    try {
      const reply = await api('PUT', '/api/settings', editedSettings());
      showSettings(reply);
      toast(reply.message);
    } catch (e) {
      $('settings-error').textContent = e.message;
    }
  });
}

// The protocol's words for a wrong password are not for people.
function passwordMessage(e) {
  return e.status === 401 || e.status === 403 ? 'Wrong password' : e.message;
}

function changePassword(event) {
  event.preventDefault();
  const form = $('password-form');
  $('password-error').textContent = '';
  return busy(form.querySelector('button'), async () => {
    try {
      const session = await api('POST', '/api/password', {
        current: $('current-password').value,
        new: $('new-password').value,
      });
      form.reset();
      $('default-warning').hidden = !session.defaultPassword;
      toast('Password changed. Other browsers must sign in again.');
    } catch (e) {
      $('password-error').textContent = passwordMessage(e);
    }
  });
}

// --- automation ---

let auto = null; // with "state" beside the document
const kinds = ['scenes', 'schedules', 'triggers'];

const el = (tag, text, className = '') => Object.assign(document.createElement(tag), { textContent: text, className });

// `key` gives it the focus again after a redraw.
function itemButton(text, label, act, key) {
  const b = Object.assign(el('button', text), { type: 'button', onclick: () => busy(b, act) });
  b.dataset.key = key;
  b.setAttribute('aria-label', label);
  return b;
}

const quietly = () => loadAutomation().catch(() => {});
const say = (e) => toast(e.message);

async function loadAutomation() {
  try {
    auto = await api('GET', '/api/automation');
  } finally {
    renderAutomation();
  }
}

const cmdText = (c) => `${c.slot ? `#${c.slot}` : c.address} ${c.command} ${c.amount ?? ''}`.trim();
const doText = (d) => (d.scene ? `scene ${d.scene}` : cmdText(d));
const whenText = (x) => x.at || x.sun + (x.offset < 0 ? '' : '+') + x.offset;
const heardText = (w) => (w.sensor ? `sensor ${w.sensor} ${w.event}` : `${w.address} ${w.function}`);
const words = (line) => line.trim().split(/\s+/);
const value = (id) => $(`a-${id}`).value.trim().toLowerCase();

function readCmd([target = '', command, amount]) {
  const c = target[0] === '#' ? { slot: +target.slice(1) } : { address: target.toUpperCase() };
  return Object.assign(c, { command }, amount && { amount: +amount });
}

function setRunning(id, on) {
  auto.state.running = auto.state.running.filter((r) => r !== id).concat(on ? id : []);
  renderAutomation();
}

const sceneCommand = (x, verb) => () =>
  api('POST', `/api/scenes/${x.id}/${verb}`)
    .then((reply) => setRunning(x.id, reply.running), say);

async function saveDoc(change) {
  const { state, ...doc } = structuredClone(auto);
  change(doc);
  toast((await api('PUT', '/api/automation', doc)).message);
  await loadAutomation();
}

function autoItem(kind, x, i, state) {
  const next = state.schedules[x.id] || {};
  const li = el('li');
  li.append(el('b', x.name));
  if (kind !== 'scenes') {
    const on = x.enabled ? 'On' : 'Off';
    const b = itemButton(on, `${x.name}: ${on}`, () =>
      saveDoc((d) => (d[kind][i].enabled = !x.enabled)).catch(say), kind + i);
    b.setAttribute('aria-pressed', x.enabled);
    li.append(b);
  }
  li.append(itemButton('Edit', `Edit ${x.name}`, () => openItem(kind, i), `${kind}${i}e`), el('span', [
    () => `${x.steps.length} steps`,
    () => `${whenText(x)} · ${next.next ? `next ${next.next.slice(0, 16).replace('T', ' ')}` : next.none}`,
    () => `${heardText(x.when)} → ${doText(x.do)}`,
  ][kinds.indexOf(kind)]()));
  return li;
}

function renderAutomation() {
  const state = auto?.state || { running: [] };
  const key = document.activeElement?.dataset.key;
  $('scene-bar').replaceChildren(...(auto?.scenes || []).map((x, i) => {
    const on = state.running.includes(x.id);
    const name = on ? `${x.name} · running` : x.name;
    const li = el('li');
    li.append(itemButton(name, name, sceneCommand(x, 'run'), `bar${i}`));
    if (on) li.append(itemButton('Stop', `Stop ${x.name}`, sceneCommand(x, 'stop'), `bar${i}s`));
    return li;
  }));
  $('scene-bar').hidden = !auto?.scenes.length;
  $('auto-refused').hidden = !state.refused;
  $('auto-why').textContent = state.refused || '';
  for (const kind of kinds) {
    $(`auto-${kind}`).replaceChildren(...(auto?.[kind] || []).map((x, i) => autoItem(kind, x, i, state)));
    $(`add-${kind}`).disabled = !auto || !!state.refused;
  }
  if (key) document.querySelector(`[data-key="${key}"]`)?.focus();
}

function openItem(kind, i) {
  const x = auto[kind][i] || {};
  for (const f of $('auto-form').querySelectorAll('[data-k]')) f.hidden = !f.dataset.k.includes(kind[2]);
  $('auto-title').textContent = x.name || `New ${kind.slice(0, -1)}`;
  const fields = {
    id: x.id,
    name: x.name,
    steps: x.steps?.map((s) => (s.pause ? `wait ${s.pause} ` : '') + cmdText(s)).join('\n'),
    days: x.days?.join(' ') ?? 'mon tue wed thu fri sat sun',
    at: x.days && whenText(x),
    dates: x.dates && `${x.dates.from} ${x.dates.to}`,
    random: x.random,
    when: x.when && heardText(x.when),
    do: x.do && doText(x.do),
  };
  for (const id in fields) $(`a-${id}`).value = fields[id] ?? '';
  $('a-delete').hidden = i < 0;
  $('a-delete').onclick = (e) => busy(e.target, sheetSave((d) => d[kind].splice(i, 1)));
  $('a-save').onclick = (e) =>
    e.preventDefault() || busy(e.target, sheetSave((d) => d[kind].splice(i < 0 ? 1e9 : i, +(i >= 0), sheetItem(kind, x))));
  $('a-reload').hidden = true;
  $('auto-error').textContent = '';
  $('auto-sheet').showModal();
}

function sheetItem(kind, old) {
  const x = { id: value('id'), name: $('a-name').value.trim() };
  const w = words(value('do'));
  if (kind === 'scenes')
    x.steps = value('steps').split(/\s*\n\s*/).filter(Boolean).map((l) => {
      const s = words(l);
      return s[0] === 'wait' ? { ...readCmd(s.slice(2)), pause: +s[1] } : readCmd(s);
    });
  else Object.assign(x, { enabled: old.enabled ?? true, do: w[0] === 'scene' ? { scene: w[1] } : readCmd(w) });
  const [address = '', f = 'any', e = 'any'] = words(value('when'));
  if (kind === 'triggers')
    x.when = address === 'sensor' ? { sensor: +f, event: e } : { address: address.toUpperCase(), function: f };
  if (kind === 'schedules') {
    const sun = /^(\D\S*?)([+-]\d+)?$/.exec(value('at').replace(/\s/g, ''));
    const [from, to] = words(value('dates'));
    Object.assign(x, sun ? { sun: sun[1], offset: +(sun[2] || 0) } : { at: value('at') }, from && { dates: { from, to } });
    x.days = words(value('days'));
    x.random = +value('random');
  }
  return x;
}

const sheetSave = (change) => () =>
  saveDoc(change)
    .then(() => $('auto-sheet').close())
    .catch((e) => {
      $('auto-error').textContent = e.message;
      $('a-reload').hidden = e.status !== 409;
    });

const securityWords = (s) => s.silent
  ? `not heard since ${new Date(s.silentSince).toLocaleString()}`
  : [s.state || s.function || 'not heard yet', s.batteryLow && 'battery low',
    s.lastHeard && new Date(s.lastHeard).toLocaleTimeString()].filter(Boolean).join(' · ');

async function loadSensors() {
  const { sensors, unlisted } = await api('GET', '/api/sensors');
  $('sensors').hidden = !sensors.length && !unlisted.length;
  $('sensor-list').replaceChildren(...sensors.map((s) =>
    el('li', `${s.name || s.address}: ${securityWords(s).replace(/^./, (c) => c.toUpperCase())}`, s.silent ? 'warning' : '')));
  $('unlisted').replaceChildren(...unlisted.map((u) => {
    const li = el('li', `Heard ${u.address} (${u.device}, ${u.function}) `);
    li.append(itemButton('Add', `Add ${u.address}`, () => addSensor(u).catch(say), `add-${u.address}`));
    return li;
  }));
}

// The first free entry, named by its address until named under Settings.
async function addSensor(u) {
  const { sensors } = await api('GET', '/api/settings');
  let n = 1;
  while (sensors.some((s) => s.sensor === n)) n += 1;
  const kind = { door: 'door', motion: 'motion' }[u.device] || 'keyfob';
  await api('PUT', '/api/settings', { sensors: [{ sensor: n, address: u.address, kind, name: u.address, enabled: true }] });
  toast(`${u.address} added as sensor ${n}: name it under Settings.`);
  await loadSensors();
  if (settings && !dirty) await loadSettings();
}

function automationMessage(m) {
  if (m.type === 'scene' && auto) setRunning(m.id, m.running);
  else if (/schedule|automation/.test(m.type) && !$('auto-sheet').open) quietly();
}

function startAutomation() {
  for (const kind of kinds) {
    const card = el('div', '', 'card');
    card.innerHTML = `<h2>${kind[0].toUpperCase() + kind.slice(1)}</h2><ul id="auto-${kind}" class="auto"></ul>
      <button type="button" id="add-${kind}">Add ${kind.slice(0, -1)}</button>`;
    $('view-automation').append(card);
    $(`add-${kind}`).onclick = () => openItem(kind, -1);
  }
  $('auto-sheet').onclose = quietly;
  $('a-reload').onclick = () => $('auto-sheet').close();
  $('auto-reload').onclick = (e) =>
    busy(e.target, () => api('POST', '/api/automation/reload').catch(say).then(loadAutomation));
}

// --- start ---

function signIn(event) {
  event.preventDefault();
  $('signin-error').textContent = '';
  return busy($('signin-form').querySelector('button'), async () => {
    try {
      const session = await api('POST', '/api/login', { password: $('password').value });
      $('signin-form').reset();
      clearMessages();
      signedIn(session);
    } catch (e) {
      $('signin-error').textContent = passwordMessage(e);
    }
  });
}

async function signOut() {
  try {
    await api('POST', '/api/logout');
  } catch {
    // Signed out already.
  }
  clearMessages();
  signedOut('');
}

function start() {
  for (let n = 1; n <= 8; n += 1) {
    $('set-com-port').append(option(String(n), `COM${n}`));
    $('set-radio-com-port').append(option(String(n), `COM${n}`));
  }
  $('signin-form').addEventListener('submit', signIn);
  $('settings-form').addEventListener('submit', saveSettings);
  $('settings-form').addEventListener('input', () => (dirty = true));
  $('password-form').addEventListener('submit', changePassword);
  $('sheet').addEventListener('close', closeSheet);
  $('sign-out').addEventListener('click', signOut);
  $('use-location').addEventListener('click', useLocation);
  startAutomation();
  $('all-on').addEventListener('click', (e) => allDevices('on', e.currentTarget));
  $('all-off').addEventListener('click', (e) => allDevices('off', e.currentTarget));
  $('alert').addEventListener('click', () => ($('alert').textContent = ''));
  window.addEventListener('hashchange', () => {
    $('alert').textContent = '';
    route();
  });
  window.addEventListener('beforeunload', (e) => {
    if (dirty) e.preventDefault();
  });
  api('GET', '/api/session')
    .then(signedIn)
    .catch((e) => {
      signedOut('');
      if (e.status !== 401) showError(e.message);
    });
}

start();
