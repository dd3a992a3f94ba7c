// The tab bar: one panel shown at a time; each part of the panel says what
// it reloads when its tab opens.
import { page } from './page.js';

const onOpen = [];  // [tab names, what to run], in the order given

// Runs `fn` each time one of the tabs `names` opens.
export function onTabOpen(names, fn) { onOpen.push([[].concat(names), fn]); }

export function showTab(name) {
  page.currentTab = name;
  document.querySelectorAll('#tabs button').forEach(b => b.classList.toggle('active', b.dataset.tab === name));
  document.querySelectorAll('.panel').forEach(p => p.classList.toggle('active', p.id === 'panel-' + name));
  for (const [names, fn] of onOpen) if (names.includes(name)) fn();
}
document.querySelectorAll('#tabs button').forEach(b => b.addEventListener('click', () => showTab(b.dataset.tab)));
