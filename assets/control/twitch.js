// The Twitch account buttons of the settings (the line itself follows the
// status, status.js).
import { $, say } from './dom.js';
import { post } from './api.js';
import { refresh } from './status.js';

async function twitchSignIn() {
  try {
    await post('/oauth/start');
    say($('twitchMsg'), 'Connexion Twitch ouverte dans le navigateur…');
  } catch (e) { say($('twitchMsg'), 'Erreur : ' + e.message, true); }
  refresh();
}
$('twitchConnect').addEventListener('click', twitchSignIn);
$('twitchSwitch').addEventListener('click', twitchSignIn);
$('twitchDisconnect').addEventListener('click', async () => {
  try {
    await post('/oauth/disconnect');
    say($('twitchMsg'), 'Compte Twitch déconnecté.');
  } catch (e) { say($('twitchMsg'), 'Erreur : ' + e.message, true); }
  refresh();
});
