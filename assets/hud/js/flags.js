// Team flags beside the names. The game sends a country code per side
// (`team_ct.flag`); it becomes a picture address only when it is one of the
// flags the program has (the server's list, asked once), so a code from the
// game never builds a path of its own and no missing flag is ever asked for.
let codes = null; // Set of the built-in codes, once known
const waiting = new Set(); // pictures to fill when the list comes
fetch("flags/codes.json")
  .then((r) => (r.ok ? r.json() : []))
  .catch(() => [])
  .then((list) => {
    codes = new Set(Array.isArray(list) ? list.filter((c) => typeof c === "string") : []);
    for (const img of waiting) setFlag(img, img.dataset.want || "");
    waiting.clear();
  });

// The built-in code for what the game sent ("FR", " de "), or "".
export function flagCode(raw) {
  const code = typeof raw === "string" ? raw.trim().toLowerCase() : "";
  return codes && /^[a-z0-9-]{1,6}$/.test(code) && codes.has(code) ? code : "";
}

// Shows the flag of `raw` in `img`, or hides it.
export function setFlag(img, raw) {
  img.dataset.want = typeof raw === "string" ? raw : "";
  if (!codes) {
    img.hidden = true;
    if (img.dataset.want) waiting.add(img);
    return;
  }
  const code = flagCode(raw);
  const src = code ? "flags/" + code + ".svg" : "";
  img.hidden = !src;
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  if (src) img.src = src;
  else img.removeAttribute("src");
}
