// Team logos, player pictures and map pictures. The payload says which exist
// ("pictures": logo, photo, radar, mapshot, each name -> revision): the page
// asks only for those, with their revision, so a new upload is fetched and a
// missing picture is never asked for.
import { el } from "./dom.js";
import { monogram, payload, sideOf, slugOf } from "./state.js";

// The revision of a picture the server has, or 0 when it has none.
export function pictureRev(kind, key) {
  const all = (payload() && payload().pictures) || {};
  const rev = key && all[kind] ? all[kind][key] : 0;
  return typeof rev === "number" && rev > 0 ? rev : 0;
}
function pictureUrl(route, kind, key) {
  const rev = pictureRev(kind, key);
  return rev ? route + encodeURIComponent(key) + "?v=" + rev : "";
}

export function setLogo(box, name) {
  const img = box.querySelector("img"), mono = box.querySelector(".mono");
  mono.textContent = monogram(name);
  const src = pictureUrl("logo/", "logo", slugOf(name));
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  box.classList.remove("has-logo");
  if (!src) { img.removeAttribute("src"); return; }
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-logo"); };
  img.onerror = () => { box.classList.remove("has-logo"); };
  img.src = src;
}


// The observed player's picture as portraitSource says: the player's photo,
// the side's character, or the logo of the player's team.
export function setPortrait(box, p, d, opts, names) {
  const source = opts.portraitSource === "skin" || opts.portraitSource === "logo" ? opts.portraitSource : "photo";
  box.dataset.source = source;
  if (source === "photo") return setPhoto(box, p);
  const img = box.querySelector("img");
  const side = sideOf(p);
  const src = source === "skin" ? "skins/" + (side === "t" ? "hudterro" : "hudct") + ".png"
    : pictureUrl("logo/", "logo", slugOf(names[side]));
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  box.classList.remove("has-photo");
  if (!src) return;
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-photo"); };
  img.onerror = () => {};
  img.src = src;
}

// The player's own picture, else the Steam avatar fetched for the player.
function setPhoto(box, p) {
  const img = box.querySelector("img");
  const steam = /^\d{17}$/.test(String(p.steamid || "")) ? "steam-" + p.steamid : "";
  const src = pictureUrl("photo/", "photo", slugOf(p.name)) || pictureUrl("photo/", "photo", steam);
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  box.classList.remove("has-photo");
  if (!src) { img.removeAttribute("src"); return; }
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-photo"); };
  img.onerror = () => {};
  img.src = src;
}

// A logo box of its own (the veto and break screens), monogram beneath.
export function logoBox(name) {
  const b = el("div", "logo");
  b.append(el("img"), el("span", "mono"));
  setLogo(b, name);
  return b;
}
