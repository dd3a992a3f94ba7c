// The update offer: shown only once the companion service has told of a
// newer version.
import { $, say } from './dom.js';
import { getJson, post } from './api.js';
import { onRefresh } from './status.js';

async function checkUpdate() {
  const u = await getJson('/update/check');
  if (!u) return;
  $('updateCard').dataset.latest = u.latest;
  $('updateCard').hidden = !u.available;
  if (u.available)
    $('updateText').textContent = 'Nouvelle version disponible : ' + u.latest + ' (installée : ' + u.current + ')';
}
onRefresh(checkUpdate);
$('updateBtn').addEventListener('click', async () => {
  $('updateBtn').disabled = true;
  say($('updateMsg'), 'Téléchargement de la mise à jour…');
  try {
    await post('/update');
    say($('updateMsg'), 'Installeur lancé : Brivo va se fermer.');
  } catch (e) {
    say($('updateMsg'), e.message, true);
    $('updateBtn').disabled = false;
  }
});
