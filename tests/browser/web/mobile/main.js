// A minimal phone page, as the real one uses the phone listener: the claim with
// the invite from the address's fragment, then a poll of the state. The tests
// read `window.phone` to see what the page saw.
'use strict';

const phone = { claimStatus: null, stateStatus: null, phase: null, code: null, remembered: null };
window.phone = phone;

function show(view) {
  phone.phase = view.phase;
  phone.code = view.code;
  phone.remembered = view.remembered;
  document.getElementById('phase').textContent = view.phase;
  document.getElementById('code').textContent = view.code ?? '';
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

claim()
  .then(() => setInterval(() => poll().catch((e) => { phone.failure = String(e); }), 200))
  .catch((e) => { phone.failure = String(e); });
