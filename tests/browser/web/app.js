// A minimal page of the agent, as the real one uses the API: the token from
// /api/v1/session, the change stream offered ["tavorin", token], changes sent
// with the token, and received files as download links. The tests read
// `window.tavorin` to see what the page saw.
'use strict';

const tavorin = {
  token: null,
  protocol: null,
  changes: 0,
  socketState: 'connecting',
};
window.tavorin = tavorin;

async function api(method, path, body) {
  const init = { method, headers: {} };
  // The phone session's view is the one read that asks for the token too.
  if (method !== 'GET' || path === '/api/v1/mobile') init.headers['x-tavorin-token'] = tavorin.token;
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  return { status: response.status, body: await response.json() };
}

async function showDevice() {
  const { body } = await api('GET', '/api/v1/device');
  document.getElementById('name').textContent = body.name;
}

async function showReceived() {
  const { body } = await api('GET', '/api/v1/transfers');
  const list = document.getElementById('received');
  list.replaceChildren();
  for (const t of body) {
    if (t.direction !== 'incoming' || t.status !== 'completed') continue;
    const link = document.createElement('a');
    link.href = `/api/v1/transfers/${t.id}/download`;
    link.textContent = t.name;
    link.className = 'download';
    const item = document.createElement('li');
    item.append(link);
    list.append(item);
  }
}

function listen() {
  const url = `ws://${location.host}/api/v1/ws`;
  const socket = new WebSocket(url, ['tavorin', tavorin.token]);
  socket.addEventListener('open', () => {
    tavorin.protocol = socket.protocol;
    tavorin.socketState = 'open';
  });
  socket.addEventListener('message', (event) => {
    if (JSON.parse(event.data).type === 'changed') {
      tavorin.changes += 1;
      showDevice();
    }
  });
  socket.addEventListener('close', () => { tavorin.socketState = 'closed'; });
}

// For the tests: the page's own ways of changing things.
tavorin.rename = (name) => api('PATCH', '/api/v1/device', { name });
tavorin.setLimit = (bytes) => api('PATCH', '/api/v1/settings', { max_file_size: bytes });
tavorin.upload = async (peerId, file) => {
  const form = new FormData();
  form.append('file', file);
  try {
    return await api('POST', `/api/v1/transfers?peer_id=${encodeURIComponent(peerId)}`, form);
  } catch (error) {
    return { status: 0, error: String(error) };
  }
};
tavorin.uploadChosen = (peerId) =>
  tavorin.upload(peerId, document.getElementById('file').files[0]);
tavorin.phoneView = () => api('GET', '/api/v1/mobile');
tavorin.phoneOpen = (address) => api('POST', '/api/v1/mobile', { address });
tavorin.phoneApprove = (code) => api('POST', '/api/v1/mobile/approve', { code });
tavorin.phoneClose = () => api('DELETE', '/api/v1/mobile');
tavorin.phoneForget = (id) => api('DELETE', `/api/v1/mobile/browsers/${id}`);
tavorin.phoneStageChosen = () => {
  const form = new FormData();
  form.append('file', document.getElementById('stage').files[0]);
  return api('POST', '/api/v1/mobile/files', form);
};
// Files from the phone as download links of the page itself.
tavorin.phoneShowFiles = async () => {
  const { body } = await tavorin.phoneView();
  const list = document.getElementById('phone-files');
  list.replaceChildren();
  for (const f of body.session?.files ?? []) {
    if (f.direction !== 'to_computer') continue;
    const link = document.createElement('a');
    link.href = `/api/v1/mobile/files/${f.id}`;
    link.textContent = f.name;
    link.className = 'phone-download';
    const item = document.createElement('li');
    item.append(link);
    list.append(item);
  }
};

async function start() {
  const { body } = await api('GET', '/api/v1/session');
  tavorin.token = body.token;
  listen();
  await showDevice();
  await showReceived();
  document.getElementById('status').textContent = 'ready';
  tavorin.ready = true;
}

start().catch((error) => {
  document.getElementById('status').textContent = `failed: ${error}`;
  tavorin.failure = String(error);
});
