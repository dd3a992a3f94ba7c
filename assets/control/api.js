// The control server's routes, through relative paths only.

// POST `url`; resolves to the answer when it is 2xx, otherwise throws an
// Error carrying the server's text (or the status) and its `status`.
export async function post(url, body, type) {
  const opts = { method: 'POST' };
  if (body !== undefined) {
    opts.body = body;
    if (type) opts.headers = { 'Content-Type': type };
  }
  const r = await fetch(url, opts);
  if (!r.ok) {
    const text = (await r.text()).trim();
    const err = new Error(text || String(r.status));
    err.status = r.status;
    throw err;
  }
  return r;
}

// POST `value` as JSON.
export const postJson = (url, value) => post(url, JSON.stringify(value), 'application/json');

// GET `url` as JSON, never from a cache; null when it fails in any way.
export async function getJson(url) {
  try {
    const r = await fetch(url, { cache: 'no-store' });
    return r.ok ? await r.json() : null;
  } catch (e) { return null; }
}

// A picked file sent as the form field "file" (the upload routes' shape).
export function postFile(url, file) {
  const fd = new FormData();
  fd.append('file', file);
  return post(url, fd);
}
