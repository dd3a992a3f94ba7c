// The Dump button: erases the last seconds the delay holds before they air
// (POST /dump?sec=N), for the seconds it shows (the field, at most the
// delay); disabled while nothing is held (delay 0). The status tells of the
// last dump of the session.
import { $, num, say } from './dom.js';
import { post } from './api.js';
import { onStatus, refresh } from './status.js';

const DEFAULT_SECONDS = 10;
let delaySec = 0, busy = false;

// The seconds a click removes: the field (the default when empty), 1 to
// the delay.
function seconds() {
  const n = Math.max(1, num('dumpSec', DEFAULT_SECONDS));
  const cap = Math.round(delaySec);
  return cap >= 1 ? Math.min(n, cap) : n;
}
const secText = ms => Math.round(ms / 1000) + ' s';

function render() {
  $('dump').disabled = busy || !(delaySec > 0);
  $('dumpLabel').textContent = seconds() + ' s';
}
onStatus(st => {
  delaySec = Number(st.delaySec) || 0;
  render();
  $('dumpLast').textContent = st.dumpedTotalMs > 0
    ? 'Dernier effacement : ' + secText(st.lastDumpMs) + ' (total : ' + secText(st.dumpedTotalMs) + ')'
    : 'Aucun effacement depuis le démarrage de Brivo.';
});
$('dumpSec').addEventListener('input', render);
$('dump').addEventListener('click', async () => {
  if (busy) return;
  busy = true;  // one dump per click: a double click would erase twice as much
  render();
  try {
    const j = await (await post('/dump?sec=' + seconds())).json();
    say($('dumpMsg'), 'Effacement : ' + secText(j.dumpedMs) + ' retirées du différé.');
  } catch (e) { say($('dumpMsg'), e.message, true); }
  busy = false;
  await refresh();
  render();
});
