// The sub goal settings (overlay tab) and its status (overlay and settings
// tabs). Posted by the settings save only once loaded, so a failed load
// never saves blanks over it (the goal would switch off and become 1).
import { $, num } from './dom.js';
import { getJson, postJson } from './api.js';
import { page } from './page.js';
import { onTabOpen } from './tabs.js';
import { onRefresh } from './status.js';

let loaded = false;
export const subgoalLoaded = () => loaded;

export async function loadSubgoal() {
  try {
    const r = await fetch('/subgoal/config', { cache: 'no-store' });
    if (!r.ok) return;
    const c = await r.json();
    $('sgEnabled').checked = !!c.enabled;
    $('sgFrame').checked = c.frame !== false;
    for (const [id, k] of [['sgGoal', 'goal'], ['sgSizePct', 'sizePct'], ['sgWidthPx', 'widthPx'],
                           ['sgHeightPx', 'heightPx'], ['sgLabel', 'label'], ['sgFont', 'font']])
      $(id).value = c[k] ?? '';
    $('sgColor').value = c.color || '#9146ff';
    $('sgTextColor').value = c.textColor || '#ffffff';
    $('sgStyle').value = c.style === 'text' ? 'text' : 'bar';
    loaded = true;
  } catch (e) { /* kept as shown */ }
  refreshSubgoal();
}
async function refreshSubgoal() {
  const s = await getJson('/subgoal/state');
  if (!s) return;  // the status stays as it was
  let text = s.authErr ? 'Reconnecte ton compte Twitch : lecture des abonnés refusée.'
           : s.synced ? 'Abonnés actuels : ' + s.count : 'En attente de la première lecture des abonnés.';
  $('sgStatus').textContent = text;
  if (!s.enabled) text = 'Objectif désactivé.';
  else if (!s.authErr && s.synced) text = s.count + ' / ' + s.goal + ' abonnés';
  $('sgStatusSettings').textContent = text;
}
export async function saveSubgoal() {
  const body = {
    enabled: $('sgEnabled').checked, frame: $('sgFrame').checked,
    goal: num('sgGoal', 100), sizePct: num('sgSizePct', 100),
    widthPx: num('sgWidthPx', 0), heightPx: num('sgHeightPx', 0),
    label: $('sgLabel').value, font: $('sgFont').value.trim(), style: $('sgStyle').value,
    color: $('sgColor').value, textColor: $('sgTextColor').value,
  };
  await postJson('/subgoal/config', body);
  setTimeout(refreshSubgoal, 1500);
}
onTabOpen('overlay', loadSubgoal);
onRefresh(() => { if (page.currentTab === 'settings') refreshSubgoal(); });
