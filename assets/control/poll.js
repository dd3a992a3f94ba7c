// The bot tab's state of BrivoBot on the companion service, and the poll.
// Chat lines and service texts are set as text.
import { $, say, textEl } from './dom.js';
import { getJson, post, postJson } from './api.js';
import { page } from './page.js';
import { onTabOpen } from './tabs.js';
import { onRefresh } from './status.js';

// BrivoBot's state on the service, first matching case.
export async function loadBotStatus() {
  const s = await getJson('/bot/status');
  if (!s) return;
  const b = s.brivobot || {};
  let text;
  if (!b.reachable) text = '🔴 Serveur BrivoBot injoignable' + (b.error ? ' : ' + b.error : '');
  else if (!b.botConfigured) text = '⚠ BrivoBot n’est pas encore autorisé sur le serveur.';
  else if (!b.botOnline) text = '🔴 BrivoBot hors ligne.';
  else if (!b.joined) text = '🟠 BrivoBot en ligne, mais pas encore sur ta chaîne.';
  else if (!b.isMod) text = '🟡 BrivoBot est sur ta chaîne mais n’est pas modérateur : tape /mod ' +
                            (b.botLogin || 'BrivoBot') + ' dans ton chat.';
  else text = '🟢 BrivoBot actif et modérateur sur #' + (b.channel || '');
  $('botStatus').textContent = text;
  renderPoll(s.poll || {});
}

function renderPoll(p) {
  const view = $('pollView');
  view.replaceChildren();
  if (p.announceError) say($('pollMsg'), '⚠ ' + p.announceError, true);
  if (!p.question) return;
  view.append(textEl('h3', (p.open ? 'Sondage en cours : ' : 'Sondage terminé : ') + p.question));
  const list = document.createElement('ol');
  (p.options || []).forEach((o, i) => list.append(textEl('li', o + ' — ' + ((p.counts || [])[i] || 0))));
  view.append(list, textEl('div', 'Total : ' + (p.total || 0) + ' vote(s)', 'muted'));
}
$('pollStart').addEventListener('click', async () => {
  const options = $('pollOptions').value.split('\n').map(o => o.trim()).filter(o => o);
  try {
    await postJson('/bot/poll/start', { question: $('pollQuestion').value.trim(), options,
                                        subDouble: $('pollSubDouble').checked });
    say($('pollMsg'), '✓');
  } catch (e) { say($('pollMsg'), e.message, true); }
  loadBotStatus();
});
$('pollStop').addEventListener('click', async () => {
  try { await post('/bot/poll/stop'); say($('pollMsg'), '✓'); } catch (e) { say($('pollMsg'), e.message, true); }
  loadBotStatus();
});

onTabOpen('bot', loadBotStatus);
onRefresh(() => { if (page.currentTab === 'bot') loadBotStatus(); });
