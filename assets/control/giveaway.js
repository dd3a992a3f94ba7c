// The giveaway tab: entries, draw and winners from /giveaway/status
// (viewers' names and messages set as text).
import { $, say, textEl } from './dom.js';
import { getJson, post } from './api.js';
import { onTabOpen } from './tabs.js';
import { onRefresh } from './status.js';

let gwLastDraw = 0;
export async function gwRefresh() {
  const s = await getJson('/giveaway/status');
  if (!s) return;
  const head = { open: '🟢 Inscriptions OUVERTES', closed: '🔒 Inscriptions clôturées',
                 drawn: '🏁 Tirage effectué' }[s.state];
  $('gwInfo').textContent = head ? head + ' — Inscrits : ' + s.entries + ' · Éligibles : ' + s.eligible
                                 : 'Aucun giveaway en cours';
  $('gwStart').disabled = s.state !== 'idle';
  $('gwClose').disabled = s.state !== 'open';
  $('gwDraw').disabled = s.state !== 'closed' && s.state !== 'drawn';
  $('gwStop').disabled = s.state === 'idle';
  const people = (s.participants || []).map(p => {
    const el = textEl('span', p.login);
    el.style.color = p.eligible ? 'var(--ok)' : 'var(--bad)';
    const tags = [p.sub && 'SUB', p.vip && 'VIP', p.mod && 'MOD', !p.eligible && 'non éligible'].filter(t => t);
    if (tags.length) el.append(textEl('small', ' ' + tags.join(' · ')));
    return el;
  });
  $('gwParticipants').replaceChildren(...people);
  $('gwWinnerList').replaceChildren(...(s.winners || []).map(w =>
    textEl('div', '🏆 ' + w.login + (w.sub ? ' (SUB)' : ''))));
  $('gwWinnerMsgs').replaceChildren(...(s.winnerMsgs || []).map(m => textEl('div', m)));
}
async function gwAction(url, body) {
  try {
    await post(url, body, body === undefined ? undefined : 'application/json');
    say($('gwMsg'), '');
  } catch (e) { say($('gwMsg'), e.message, true); }
  gwRefresh();
}
$('gwStart').addEventListener('click', () => gwAction('/giveaway/start', JSON.stringify({
  keyword: $('gwKeyword').value.trim(),
  winners: Math.max(1, parseInt($('gwWinners').value, 10) || 1),
  subTickets: Math.max(1, parseInt($('gwSubTickets').value, 10) || 1),
  subOnly: $('gwSubOnly').checked, allowMods: $('gwAllowMods').checked,
  allowVips: $('gwAllowVips').checked, announce: $('gwAnnounce').checked,
  announceClose: $('gwAnnounceClose').checked })));
$('gwClose').addEventListener('click', () => gwAction('/giveaway/close'));
$('gwDraw').addEventListener('click', () => {
  if (Date.now() - gwLastDraw < 2000) return;  // a double click draws once
  gwLastDraw = Date.now();
  gwAction('/giveaway/draw');
});
$('gwStop').addEventListener('click', () => gwAction('/giveaway/stop'));

onTabOpen('giveaway', gwRefresh);
onRefresh(gwRefresh);
