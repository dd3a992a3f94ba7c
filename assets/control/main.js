// The control panel's script: each part of the page is a module of this
// folder (i18n and texts, status, tabs, delay, dump, settings, sub goal, rank
// cards, bot, poll, giveaway, highlights, update, Twitch account), loaded
// from control.html by <script type="module" src="/control/main.js">.
//
// Nothing of the page is global but one object, window.brivoPanelTest, the
// hook the page tests drive the panel through:
//   setLang(l), showTab(name), refresh(), gwRefresh(), loadRank(card)
//                      the panel's own actions, as a click would run them;
//   tr(fr)             the text shown for the French `fr` in the current language;
//   english(fr)        the dictionary's English for `fr` (undefined: none);
//   sourceText(node)   the French source the translator recorded for a text
//                      node (undefined: it never saw it).
// Keep it small: tests should otherwise act and read through the page itself.
import './texts.js';
import { applyLang, english, setLang, sourceText, tr } from './i18n.js';
import { $ } from './dom.js';
import { hudAdminUrl, page } from './page.js';
import { onTabOpen, showTab } from './tabs.js';
import { refresh } from './status.js';
import { fillAddresses } from './addresses.js';
import './twitch.js';
import './update.js';
import './delay.js';
import './dump.js';
import { loadSettings } from './settings.js';
import { loadSubgoal } from './subgoal.js';
import { loadRank } from './rank.js';
import './bot.js';
import './poll.js';
import { gwRefresh } from './giveaway.js';
import './highlights.js';

// The HUD's administration page, loaded into its frame the first time the
// tab opens.
let hudFrameLoaded = false;
onTabOpen('hud', () => {
  if (!hudFrameLoaded) { hudFrameLoaded = true; $('hudFrame').src = hudAdminUrl(); }
});
$('logo').addEventListener('error', e => { e.target.hidden = true; });

window.brivoPanelTest = Object.freeze({ setLang, showTab, refresh, gwRefresh, loadRank, tr,
                                        english, sourceText });

async function init() {
  applyLang();
  fillAddresses();
  await refresh();
  const st = page.st;
  showTab(st && (st.hasTwitchKey || st.twitchConnected) ? 'delay' : 'settings');
  // Loaded now, so that a save from the settings tab never posts them blank.
  loadSettings();
  loadSubgoal();
  loadRank('faceit');
  loadRank('valorant');
}
init();
