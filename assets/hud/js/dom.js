// Small helpers of the page: elements by id, new elements with text only,
// the page's address flags, colours.

export const $ = (id) => document.getElementById(id);
const PARAMS = new URLSearchParams(location.search);
// ?preview (or ?demo): a sample match stands in while the game sends none;
// ?preview=1 is the admin page's silent preview.
export const PREVIEW = PARAMS.has("preview") || PARAMS.has("demo");
export const SILENT = PARAMS.get("preview") === "1";

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// "#rrggbb" and an opacity as a CSS colour; anything else gives the page's dark ground.
export function rgba(hex, opacity) {
  const m = /^#([0-9a-f]{6})$/i.exec(String(hex || ""));
  const n = m ? parseInt(m[1], 16) : 0x0c0e12;
  return "rgba(" + (n >> 16) + "," + ((n >> 8) & 255) + "," + (n & 255) + "," + opacity + ")";
}
