// A minimal phone page, as the real one uses the phone listener: the claim with
// the invite from the address's fragment, then a poll of the state; a chosen
// file sent as a form, files staged for the phone as download links. The tests
// read `window.phone` to see what the page saw.
'use strict';

const phone = { claimStatus: null, stateStatus: null, phase: null, code: null, remembered: null };
window.phone = phone;

function showFiles(files) {
  const list = document.getElementById('files');
  const staged = files.filter((f) => f.direction === 'to_mobile');
  if (list.children.length === staged.length) return;
  list.replaceChildren();
  for (const f of staged) {
    const link = document.createElement('a');
    link.href = `/mobile/files/${f.id}`;
    link.textContent = f.name;
    link.className = 'download';
    const item = document.createElement('li');
    item.append(link);
    list.append(item);
  }
}

function show(view) {
  phone.phase = view.phase;
  phone.code = view.code;
  phone.remembered = view.remembered;
  phone.rememberedId = view.remembered_browser_id;
  document.getElementById('phase').textContent = view.phase;
  document.getElementById('code').textContent = view.code ?? '';
  showFiles(view.files);
}

async function claim() {
  const response = await fetch('/mobile/claim', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ invite: location.hash.slice(1) }),
  });
  phone.claimStatus = response.status;
  const body = await response.json();
  if (response.ok) show(body);
}

async function poll() {
  const response = await fetch('/mobile/state');
  phone.stateStatus = response.status;
  const body = await response.json();
  if (response.ok) show(body);
}

phone.poll = poll;
phone.send = async () => {
  const form = new FormData();
  form.append('file', document.getElementById('file').files[0]);
  const response = await fetch('/mobile/files', { method: 'POST', body: form });
  return { status: response.status, body: await response.json() };
};

claim()
  .then(() => setInterval(() => poll().catch((e) => { phone.failure = String(e); }), 200))
  .catch((e) => { phone.failure = String(e); });
