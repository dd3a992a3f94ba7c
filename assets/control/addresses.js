// The addresses OBS needs, as this panel is reached (the control server's
// real port) and as the RTMP listener is set (listenAddr).
import { $ } from './dom.js';
import { page } from './page.js';

function controlBase() {
  return /^https?:$/.test(location.protocol) && location.host
    ? location.protocol + '//' + location.host : 'http://localhost:7265';
}
function rtmpPort(addr) {
  const m = /:(\d{1,5})$/.exec(String(addr || ''));
  return m ? m[1] : '1935';
}
export function fillAddresses() {
  const base = controlBase();
  document.querySelectorAll('code[data-src]').forEach(el => {
    const url = el.dataset.src === '/' ? base : base + el.dataset.src;
    if (el.textContent !== url) el.textContent = url;
  });
  const rtmp = 'rtmp://localhost:' + rtmpPort(page.cfg.listenAddr) + '/live';
  if ($('rtmpUrl').textContent !== rtmp) $('rtmpUrl').textContent = rtmp;
  // With an ingest key, OBS must give it; without, any key goes.
  $('obsKeyFree').hidden = !!page.cfg.hasIngestKey;
  $('obsKeyIngest').hidden = !page.cfg.hasIngestKey;
}
