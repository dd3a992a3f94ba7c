// The delay tab: choose a delay (presets, slider) and apply it; the filler
// switch.
import { $, say } from './dom.js';
import { post } from './api.js';
import { onStatus, refresh } from './status.js';

let selectedSec = 0, firstStatus = true;

function choose(sec) {
  selectedSec = Math.max(0, Math.min(Number($('slider').max), Number(sec) || 0));
  $('slider').value = String(selectedSec);
  $('selLabel').textContent = selectedSec + ' s';
  document.querySelectorAll('#presets button').forEach(b =>
    b.classList.toggle('sel', Number(b.dataset.sec) === selectedSec));
}
onStatus(st => {
  $('slider').max = String(st.maxDelaySec);  // the relay's cap
  // The delay in force is chosen at first.
  if (firstStatus) { firstStatus = false; choose(Math.round(st.delaySec)); }
});
document.querySelectorAll('#presets button').forEach(b =>
  b.addEventListener('click', () => choose(b.dataset.sec)));
$('slider').addEventListener('input', e => choose(e.target.value));
$('apply').addEventListener('click', async () => {
  try {
    await post('/delay?sec=' + encodeURIComponent(selectedSec));
    say($('delayMsg'), 'Différé appliqué.');
  } catch (e) { say($('delayMsg'), 'Erreur : ' + e.message, true); }
  refresh();
});
$('fillerOn').addEventListener('change', async e => {
  try { await post('/filler?on=' + (e.target.checked ? 'true' : 'false')); } catch (err) { /* shown by refresh */ }
  refresh();
});
