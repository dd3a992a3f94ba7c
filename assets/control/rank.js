// The Faceit and Valorant cards (overlay tab) and the Faceit card's status
// (settings tab). Loaded when the tab opens; the settings save posts the
// Faceit card only once it has been loaded, so it never sends blank fields.
import { $, num, say } from './dom.js';
import { getJson, post, postJson } from './api.js';
import { page } from './page.js';
import { onTabOpen } from './tabs.js';
import { onRefresh } from './status.js';

export const rankLoaded = { faceit: false, valorant: false };
const RANK = {
  faceit: { text: ['Nickname'], num: ['SizePct', 'BgOpacity'],
            check: ['Enabled', 'ShowBadge', 'ShowRank', 'ShowStats', 'ShowForm'] },
  valorant: { text: ['Name', 'Tag', 'Region'], num: ['SizePct', 'BgOpacity'],
              check: ['Enabled', 'ShowPeak', 'ShowChange'] },
};
const lowerFirst = k => k[0].toLowerCase() + k.slice(1);
// One load at a time per card, and a form the streamer has changed since it
// was filled is left alone: an answer landing later (the page's first load
// and the tab's own) would otherwise undo what was just typed.
const rankLoading = { faceit: null, valorant: null };
const rankEdited = { faceit: false, valorant: false };
for (const [card, f] of Object.entries(RANK))
  for (const k of [...f.text, ...f.num, ...f.check])
    for (const ev of ['input', 'change'])
      $(card + k).addEventListener(ev, () => { rankEdited[card] = true; });
export function loadRank(card) {
  if (!rankLoading[card])
    rankLoading[card] = loadRankNow(card).finally(() => { rankLoading[card] = null; });
  return rankLoading[card];
}
async function loadRankNow(card) {
  try {
    const r = await fetch('/' + card + '/config', { cache: 'no-store' });
    if (!r.ok) return;
    const c = await r.json();
    if (rankLoaded[card] && rankEdited[card]) return;
    const f = RANK[card];
    for (const k of f.text) $(card + k).value = c[lowerFirst(k)] || '';
    for (const k of f.num) $(card + k).value = c[lowerFirst(k)] || '';
    for (const k of f.check) $(card + k).checked = !!c[lowerFirst(k)];
    rankLoaded[card] = true;
  } catch (e) { /* kept as shown */ }
}
function rankBody(card) {
  const f = RANK[card], body = {};
  for (const k of f.text) body[lowerFirst(k)] = $(card + k).value.trim();
  for (const k of f.num) body[lowerFirst(k)] = num(card + k, 100);
  for (const k of f.check) body[lowerFirst(k)] = $(card + k).checked;
  return body;
}
export async function saveRank(card) {
  if (rankLoading[card]) await rankLoading[card];  // its answer would predate the save
  await postJson('/' + card + '/config', rankBody(card));
  rankEdited[card] = false;  // the form now shows what the server keeps
  await loadRank(card);
}
for (const card of Object.keys(RANK)) {
  $(card + 'Save').addEventListener('click', async () => {
    if (!rankLoaded[card]) {  // never post a form that was not filled from the server
      say($(card + 'Msg'), 'Réglages non chargés : enregistrement annulé.', true);
      loadRank(card);
      return;
    }
    try {
      await saveRank(card);
      say($(card + 'Msg'), 'enregistré ✓');
    } catch (e) { say($(card + 'Msg'), 'Erreur : ' + e.message, true); }
  });
  $(card + 'Refresh').addEventListener('click', async () => {
    try {
      await post('/' + card + '/refresh');
      say($(card + 'Msg'), 'Actualisé.');
    } catch (e) { say($(card + 'Msg'), 'Erreur : ' + e.message, true); }
  });
}
onTabOpen('overlay', () => { loadRank('faceit'); loadRank('valorant'); });

// The Faceit card's state, told in the settings tab.
async function refreshFaceitStatus() {
  if ($('faceitStatusRow').hidden) return;
  const s = await getJson('/faceit/state');
  if (!s) return;
  let text;
  if (!s.enabled) text = 'Carte désactivée.';
  else if (!s.nickname) text = 'Aucun pseudo Faceit saisi.';
  else if (s.error) text = '⚠ ' + s.nickname + ' : ' + s.error;
  else if (s.found) text = s.nickname + ' — niveau ' + s.level + ' · ' + s.elo + ' Elo';
  else text = 'Recherche de ' + s.nickname + '…';
  $('faceitStatus').textContent = text;
}
onRefresh(() => { if (page.currentTab === 'settings') refreshFaceitStatus(); });
