// The web remote's page: sign-in, the devices with their live state, and the settings.
// Talks only to this program's own JSON API and live feed.

const $ = (id) => document.getElementById(id);

let csrf = '';
let feed = null;
let feedOpenedOnce = false;
const cards = new Map(); // slot -> card element
// slot -> { text, key }: a command the interface did not confirm, shown on the tile until
// the device shows another state (key: the state it showed then) or the failure is dismissed.
const failures = new Map();
// How often the feed has spoken of each slot, and how often the list was read afresh: a
// command's reply that left before the latest of these is older than what the tile shows.
const told = new Map();
let listReads = 0;

// --- messages ---

function showError(message) {
  $('status').textContent = '';
  $('alert').textContent = message;
}

function showStatus(message) {
  $('alert').textContent = '';
  $('status').textContent = message;
}

function clearMessages() {
  $('alert').textContent = '';
  $('status').textContent = '';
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
    throw new ApiError(0, 'The program cannot be reached. Is it running?');
  }
  let data = {};
  try {
    data = await response.json();
  } catch {
    data = {};
  }
  if (!response.ok) {
    if (response.status === 401 && path !== '/api/login') signedOut();
    const wait = response.headers.get('Retry-After');
    let message = data.error || `Request failed (${response.status})`;
    if (response.status === 429 && wait && !data.error) message += `: try again in ${wait} s`;
    throw new ApiError(response.status, message);
  }
  return data;
}

// --- views ---

function showView(name) {
  for (const view of ['signin', 'devices', 'settings']) $(`view-${view}`).hidden = view !== name;
  $('nav').hidden = name === 'signin';
  for (const view of ['devices', 'settings']) {
    if (view === name) $(`nav-${view}`).setAttribute('aria-current', 'page');
    else $(`nav-${view}`).removeAttribute('aria-current');
  }
}

function route() {
  if (!csrf) return;
  if (location.hash === '#settings') {
    showView('settings');
    loadSettings().catch((e) => showError(e.message));
  } else {
    showView('devices');
    loadDevices().catch((e) => showError(e.message));
  }
}

function signedIn(session) {
  csrf = session.csrf;
  $('default-warning').hidden = !session.defaultPassword;
  openFeed();
  route();
}

function signedOut() {
  csrf = '';
  closeFeed();
  cards.clear();
  failures.clear();
  told.clear();
  $('device-list').replaceChildren();
  showView('signin');
  $('password').focus();
}

// --- devices ---

function stateText(device) {
  const names = { on: 'On', off: 'Off', unknown: 'Unknown' };
  let text = names[device.state] || 'Unknown';
  if (device.module === 'lamp' && device.level !== null && device.state === 'on') text += ` · ${device.level}%`;
  if (device.module === 'sensor' && device.changed) {
    const when = new Date(device.changed);
    const today = when.toDateString() === new Date().toDateString();
    text += ` · ${today ? when.toLocaleTimeString() : when.toLocaleString()}`;
  }
  // Sent, not yet confirmed: the state it goes to, marked as on its way.
  if (device.pending) text = `Sending… ${text}`;
  return text;
}

// What a tile shows of a device: when this changes, the device has changed.
function stateKey(device) {
  return JSON.stringify([device.address, device.state, device.level, device.pending, device.changed]);
}

function renderDevice(card, device) {
  const key = stateKey(device);
  const failure = failures.get(device.slot);
  if (failure && failure.key !== key) failures.delete(device.slot);
  card.dataset.address = device.address;
  card.dataset.slot = device.slot;
  card.dataset.module = device.module;
  card.dataset.key = key;
  card.className =
    `device ${device.module}${device.state === 'on' ? ' is-on' : ''}${device.pending ? ' is-pending' : ''}`;
  if (device.pending) card.setAttribute('aria-busy', 'true');
  else card.removeAttribute('aria-busy');
  card.querySelector('.name').textContent = device.name || `Slot ${device.slot}`;
  card.querySelector('.address').textContent = device.address;
  card.querySelector('.state').textContent = stateText(device);
  const slider = card.querySelector('input[type="range"]');
  if (document.activeElement !== slider) {
    slider.value = device.state === 'off' ? 0 : device.level ?? 0;
  }
  renderFailure(card, false);
}

// The tile's failure, if it has one. `announce`: a new failure, said at once by screen
// readers; one shown again on a rebuilt list is not said again.
function renderFailure(card, announce) {
  const failure = failures.get(Number(card.dataset.slot));
  let box = card.querySelector('.failure');
  if (!failure) {
    if (box) {
      const hadFocus = box.contains(document.activeElement);
      box.remove();
      if (hadFocus) card.querySelector('.buttons button')?.focus();
    }
    return;
  }
  if (!box) {
    box = $('failure-template').content.firstElementChild.cloneNode(true);
    box.querySelector('button').addEventListener('click', () => {
      failures.delete(Number(card.dataset.slot));
      renderFailure(card, false);
    });
    card.querySelector('.state').after(box);
  }
  const text = box.querySelector('.failure-text');
  if (announce) text.setAttribute('role', 'alert');
  text.textContent = failure.text;
  const name = card.querySelector('.name').textContent;
  box.querySelector('button').setAttribute('aria-label', `Dismiss: ${name}`);
}

// Whether a command to `address` reached this tile's device: its unit, its house (all
// lights: lamps only) or every device. Sensors are only heard, never sent to.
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

// A command the interface gave up on shows on the tiles it was for; one for no tile on the
// page, and a failure of the interface itself, in the alert.
function showFailure(message) {
  const address = String(message.address || '').toUpperCase();
  const hit = address ? [...cards.values()].filter((card) => reaches(card, address, message.command || '')) : [];
  const text = `${commandName(message.command)} not confirmed: ${message.message}`;
  for (const card of hit) {
    failures.set(Number(card.dataset.slot), { text, key: card.dataset.key });
    renderFailure(card, true);
  }
  // Tiles out of sight (the settings are shown) leave the alert to say it as well.
  if (!address) showError(message.message);
  else if (!hit.length || $('view-devices').hidden)
    showError(`${[address, message.command].filter(Boolean).join(' ')} not confirmed: ${message.message}`);
}

function makeCard(device) {
  const card = $('device-template').content.firstElementChild.cloneNode(true);
  for (const button of card.querySelectorAll('button[data-command]')) {
    button.addEventListener('click', () => command(card, { command: button.dataset.command }, button));
  }
  const slider = card.querySelector('input[type="range"]');
  slider.addEventListener('change', () => command(card, { command: 'level', amount: Number(slider.value) }, slider));
  renderDevice(card, device);
  return card;
}

async function loadDevices() {
  const { devices } = await api('GET', '/api/devices');
  listReads += 1;
  cards.clear();
  const list = $('device-list');
  list.replaceChildren(
    ...devices.map((device) => {
      const card = makeCard(device);
      cards.set(device.slot, card);
      return card;
    }),
  );
  $('no-devices').hidden = devices.length > 0;
  // For the benchmark: navigation start to the device list shown.
  if (!performance.getEntriesByName('x10-devices-shown').length) performance.mark('x10-devices-shown');
}

function showDevice(device) {
  const card = cards.get(device.slot);
  if (card) renderDevice(card, device);
}

// Shows the devices of a command's reply, leaving out those the feed has told of since the
// request left: the feed is in order, the reply may come after it and be older.
function replyShower() {
  const asked = new Map([...cards.keys()].map((slot) => [slot, told.get(slot) || 0]));
  const reads = listReads;
  return (device) => {
    if (reads === listReads && asked.get(device.slot) === (told.get(device.slot) || 0)) showDevice(device);
  };
}

async function command(card, body, control) {
  control.disabled = true;
  const show = replyShower();
  try {
    const reply = await api('POST', `/api/devices/${card.dataset.slot}`, body);
    if (reply.device) show(reply.device);
    if (reply.devices) reply.devices.forEach(show);
    clearMessages();
  } catch (e) {
    showError(e.message);
  } finally {
    control.disabled = false;
  }
}

async function allDevices(word, button) {
  button.disabled = true;
  const show = replyShower();
  try {
    const { devices } = await api('POST', '/api/all', { command: word });
    devices.forEach(show);
    clearMessages();
  } catch (e) {
    showError(e.message);
  } finally {
    button.disabled = false;
  }
}

// --- the live feed ---

function openFeed() {
  closeFeed();
  feed = new EventSource('/api/events');
  feed.addEventListener('open', () => {
    // After a break, changes may have been missed.
    if (feedOpenedOnce && csrf) loadDevices().catch(() => {});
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
  });
  feed.addEventListener('error', () => {
    // A refused feed does not come back by itself (a broken one does).
    if (feed && feed.readyState === EventSource.CLOSED) reconnectLater();
  });
}

// Opens the feed again unless the session has ended (then the sign-in shows).
function reconnectLater() {
  setTimeout(() => {
    if (!csrf) return;
    api('GET', '/api/session')
      .then(() => openFeed())
      .catch((e) => {
        if (e.status !== 401) reconnectLater();
      });
  }, 3000);
}

function closeFeed() {
  if (feed) feed.close();
  feed = null;
  feedOpenedOnce = false;
}

// --- settings ---

function option(value, text) {
  const element = document.createElement('option');
  element.value = value;
  element.textContent = text;
  return element;
}

function cell(child) {
  const td = document.createElement('td');
  td.append(child);
  return td;
}

function select(options, value, label, className) {
  const element = document.createElement('select');
  element.className = className;
  for (const [v, t] of options) element.append(option(v, t));
  element.value = value;
  element.setAttribute('aria-label', label);
  return element;
}

function slotRow(slot) {
  const row = document.createElement('tr');
  row.dataset.slot = slot.slot;
  const name = document.createElement('input');
  Object.assign(name, { type: 'text', value: slot.name, maxLength: 20, className: 'name' });
  name.setAttribute('aria-label', `Name of slot ${slot.slot}`);
  const address = document.createElement('input');
  Object.assign(address, { type: 'text', value: slot.address, maxLength: 3, className: 'address' });
  address.setAttribute('aria-label', `Address of slot ${slot.slot}`);
  address.pattern = '[A-Pa-p]([1-9]|1[0-6])|[Zz]99';
  address.autocapitalize = 'characters';
  const check = document.createElement('label');
  check.className = 'check';
  const enabled = document.createElement('input');
  Object.assign(enabled, { type: 'checkbox', checked: slot.enabled, className: 'enabled' });
  enabled.setAttribute('aria-label', `Slot ${slot.slot} enabled`);
  check.append(enabled);
  const number = document.createElement('td');
  number.textContent = slot.slot;
  row.append(
    number,
    cell(name),
    cell(address),
    cell(select([['powerline', 'Power line'], ['radio', 'Radio']], slot.type, `Type of slot ${slot.slot}`, 'type')),
    cell(
      select(
        [['lamp', 'Lamp'], ['appliance', 'Appliance'], ['sensor', 'Sensor']],
        slot.module,
        `Module of slot ${slot.slot}`,
        'module',
      ),
    ),
    cell(check),
  );
  return row;
}

function showSettings(values) {
  $('set-interface').value = values.interface ?? '';
  $('set-com-port').value = String(values.comPort);
  $('set-radio-interface').value = values.radioInterface ?? '';
  $('set-radio-com-port').value = String(values.radioComPort);
  $('set-tcp-port').value = values.tcpPort;
  $('set-tcp-max').value = values.tcpMaxConnections;
  $('set-http-port').value = values.httpPort;
  $('slot-rows').replaceChildren(...values.slots.map(slotRow));
}

async function loadSettings() {
  showSettings(await api('GET', '/api/settings'));
}

function editedSettings() {
  const slots = [...$('slot-rows').children].map((row) => ({
    slot: Number(row.dataset.slot),
    name: row.querySelector('.name').value,
    address: row.querySelector('.address').value.trim().toUpperCase(),
    type: row.querySelector('.type').value,
    module: row.querySelector('.module').value,
    enabled: row.querySelector('.enabled').checked,
  }));
  const edited = {
    slots,
    comPort: Number($('set-com-port').value),
    radioInterface: $('set-radio-interface').value || null,
    radioComPort: Number($('set-radio-com-port').value),
    tcpPort: Number($('set-tcp-port').value),
    tcpMaxConnections: Number($('set-tcp-max').value),
    httpPort: Number($('set-http-port').value),
  };
  if ($('set-interface').value) edited.interface = $('set-interface').value;
  return edited;
}

async function saveSettings(event) {
  event.preventDefault();
  const button = event.submitter || $('settings-form').querySelector('button');
  button.disabled = true;
  try {
    const reply = await api('PUT', '/api/settings', editedSettings());
    showSettings(reply);
    showStatus(reply.message);
  } catch (e) {
    showError(e.message);
  } finally {
    button.disabled = false;
  }
}

async function changePassword(event) {
  event.preventDefault();
  const form = $('password-form');
  const button = form.querySelector('button');
  button.disabled = true;
  try {
    const session = await api('POST', '/api/password', {
      current: $('current-password').value,
      new: $('new-password').value,
    });
    form.reset();
    $('default-warning').hidden = !session.defaultPassword;
    showStatus('Password changed. Other browsers must sign in again.');
  } catch (e) {
    showError(e.message);
  } finally {
    button.disabled = false;
  }
}

// --- start ---

async function signIn(event) {
  event.preventDefault();
  const button = $('signin-form').querySelector('button');
  button.disabled = true;
  try {
    const session = await api('POST', '/api/login', { password: $('password').value });
    $('signin-form').reset();
    clearMessages();
    signedIn(session);
  } catch (e) {
    showError(e.message);
  } finally {
    button.disabled = false;
  }
}

async function signOut() {
  try {
    await api('POST', '/api/logout');
  } catch {
    // Signed out already.
  }
  clearMessages();
  signedOut();
}

function start() {
  for (let n = 1; n <= 8; n += 1) {
    $('set-com-port').append(option(String(n), `COM${n}`));
    $('set-radio-com-port').append(option(String(n), `COM${n}`));
  }
  $('signin-form').addEventListener('submit', signIn);
  $('settings-form').addEventListener('submit', saveSettings);
  $('password-form').addEventListener('submit', changePassword);
  $('sign-out').addEventListener('click', signOut);
  $('all-on').addEventListener('click', (e) => allDevices('on', e.currentTarget));
  $('all-off').addEventListener('click', (e) => allDevices('off', e.currentTarget));
  $('alert').addEventListener('click', () => ($('alert').textContent = ''));
  window.addEventListener('hashchange', () => {
    clearMessages();
    route();
  });
  api('GET', '/api/session')
    .then(signedIn)
    .catch((e) => {
      signedOut();
      if (e.status !== 401) showError(e.message);
    });
}

start();
