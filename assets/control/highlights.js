// The highlights area (delay and settings tabs): capture switch, card
// style, generation with its progress, the day's reel, broadcast, avatar.
import { $, say, sayAll } from './dom.js';
import { post, postJson } from './api.js';

const castMsgs = () => document.querySelectorAll('.hlCastMsg');

function pickColor(c) {
  $('hlCardColor').value = /^#[0-9a-fA-F]{6}$/.test(c) ? c : '#f0641e';
  document.querySelectorAll('#hlPresets button').forEach(b =>
    b.classList.toggle('sel', b.dataset.color.toLowerCase() === $('hlCardColor').value.toLowerCase()));
}
// Read from the settings (served with the panel itself), so the area asks
// nothing of the highlights' own routes until it is used.
async function hlLoad() {
  try {
    const r = await fetch('/config', { cache: 'no-store' });
    if (!r.ok) return;
    const c = await r.json();
    document.querySelectorAll('.hlEnabled').forEach(el => { el.checked = !!c.highlights; });
    pickColor(c.hlCardColor || '');
    $('hlCounterX').value = c.hlCounterX ?? 2;
    $('hlCounterY').value = c.hlCounterY ?? 90;
    $('hlCardSize').value = c.hlCardSize || 40;
    if (c.hlResolution) $('hlResolution').value = c.hlResolution;
    if (c.hlQuality) $('hlQuality').value = c.hlQuality;
  } catch (e) { /* the fields keep what they show */ }
}
function showAvatar() {
  const img = $('hlAvatar');
  img.onload = () => { img.hidden = false; };
  img.onerror = () => { img.hidden = true; };
  img.src = '/highlights/avatar?t=' + Date.now();
}
function intIn(el, def) {
  const v = parseInt(el.value, 10);
  return Number.isFinite(v) ? v : def;
}
function styleBody() {
  return JSON.stringify({
    hlCardColor: $('hlCardColor').value, hlCounterX: intIn($('hlCounterX'), 2),
    hlCounterY: intIn($('hlCounterY'), 90), hlResolution: $('hlResolution').value,
    hlQuality: $('hlQuality').value, hlCardSize: intIn($('hlCardSize'), 40),
  });
}

let polling = null;
function showProgress(p) {
  $('hlProgressRow').hidden = false;
  $('hlBar').value = Number(p.pct) || 0;
  $('hlPct').textContent = `${Number(p.pct) || 0} %`;
  $('hlLabel').textContent = typeof p.label === 'string' ? p.label : '';
}
async function hlGenerate() {
  const btn = $('hlGenerate');
  btn.disabled = true;
  say($('hlMsg'), 'Génération…');
  try {
    await post('/highlights/style', styleBody(), 'application/json');
    await post('/highlights/generate');
  } catch (e) {
    say($('hlMsg'), e.message, true);
    btn.disabled = false;
    return;
  }
  const started = Date.now();
  clearInterval(polling);
  polling = setInterval(async () => {
    try {
      const r = await fetch('/highlights/progress', { cache: 'no-store' });
      if (!r.ok) return;
      const p = await r.json();
      showProgress(p);
      if (!p.running && Date.now() - started >= 1500) {
        clearInterval(polling);
        polling = null;
        btn.disabled = false;
        say($('hlMsg'), '✓ Temps forts générés.');
      }
    } catch (e) { /* the next tick asks again */ }
  }, 700);
}

document.querySelectorAll('.hlEnabled').forEach(c => c.addEventListener('change', async e => {
  const on = e.target.checked;
  document.querySelectorAll('.hlEnabled').forEach(o => { o.checked = on; });
  try { await postJson('/highlights/enable', { enabled: on }); }
  catch (err) { sayAll(castMsgs(), err.message, true); hlLoad(); }
}));
document.querySelectorAll('#hlPresets button').forEach(b =>
  b.addEventListener('click', () => pickColor(b.dataset.color)));
$('hlCardColor').addEventListener('input', e => pickColor(e.target.value));
$('hlGenerate').addEventListener('click', hlGenerate);
$('hlDay').addEventListener('click', async () => {
  try {
    const r = await post('/highlights/day');
    const j = await r.json();
    say($('hlMsg'), `Compil du jour : ${j.file}`);
  } catch (e) { say($('hlMsg'), e.message, true); }
});
$('hlOpen').addEventListener('click', () => post('/highlights/open').catch(e => say($('hlMsg'), e.message, true)));
$('hlImgFolder').addEventListener('click', () => post('/highlights/imgfolder').catch(e => say($('hlMsg'), e.message, true)));
document.querySelectorAll('.hlCast').forEach(b => b.addEventListener('click', async () => {
  try {
    const r = await postJson('/highlights/broadcast', {});
    const j = await r.json();
    sayAll(castMsgs(), `▶ Diffusion : ${j.file}`);
  } catch (e) { sayAll(castMsgs(), e.message, true); }
}));
document.querySelectorAll('.hlStop').forEach(b => b.addEventListener('click', async () => {
  try { await post('/highlights/broadcast/stop'); sayAll(castMsgs(), ''); }
  catch (e) { sayAll(castMsgs(), e.message, true); }
}));
$('hlAvatarPick').addEventListener('change', e => {
  const f = e.target.files && e.target.files[0];
  if (!f) return;
  const rd = new FileReader();
  rd.onload = async () => {
    try {
      await postJson('/highlights/avatar', { file: f.name, data: rd.result });
      say($('hlMsg'), 'Avatar enregistré ✓');
      showAvatar();
    } catch (err) { say($('hlMsg'), err.message, true); }
    e.target.value = '';
  };
  rd.readAsDataURL(f);
});
// Read again each time the streamer opens a tab that shows the area (a tab
// the page opens by itself follows the first read below).
document.querySelectorAll('#tabs button').forEach(b => b.addEventListener('click', () => {
  if (b.dataset.tab === 'settings' || b.dataset.tab === 'delay') hlLoad();
}));
hlLoad();
