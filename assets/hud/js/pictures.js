// Team logos and player pictures: asked by their slug, with the revision the
// payload carries so that an upload shows without reloading the page.
import { el } from "./dom.js";
import { monogram, sideOf, slugOf } from "./state.js";

const photoMiss = new Map(); // slug -> time of the last failed try

export function setLogo(box, name, rev) {
  const img = box.querySelector("img"), mono = box.querySelector(".mono");
  mono.textContent = monogram(name);
  const slug = slugOf(name);
  const src = slug ? "logo/" + slug + "?v=" + (rev || 0) : "";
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
  if (source === "photo") return setPhoto(box, p, d.photo_rev);
  const img = box.querySelector("img");
  const side = sideOf(p);
  const slug = slugOf(names[side]);
  const src = source === "skin" ? "skins/" + (side === "t" ? "hudterro" : "hudct") + ".png"
    : slug ? "logo/" + slug + "?v=" + (d.logo_rev || 0) : "";
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  box.classList.remove("has-photo");
  if (!src) return;
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-photo"); };
  img.onerror = () => {};
  img.src = src;
}

function setPhoto(box, p, rev) {
  const img = box.querySelector("img");
  const slug = slugOf(p.name);
  let src = slug ? "photo/" + slug + (rev ? "?v=" + rev : "") : "";
  if (img.dataset.src === src) return;
  const missed = photoMiss.get(src);
  if (missed && Date.now() - missed < 15000) return;
  img.dataset.src = src;
  box.classList.remove("has-photo");
  if (!src) return;
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-photo"); };
  img.onerror = () => {
    if (img.dataset.src !== src) return;
    photoMiss.set(src, Date.now());
    if (/^\d{17}$/.test(String(p.steamid || "")) && !img.dataset.steam) {
      img.dataset.steam = "1";
      img.src = "photo/steam-" + p.steamid;
    }
  };
  delete img.dataset.steam;
  img.src = src;
}

// A logo box of its own (the veto and break screens), monogram beneath.
export function logoBox(name, rev) {
  const b = el("div", "logo");
  b.append(el("img"), el("span", "mono"));
  setLogo(b, name, rev);
  return b;
}
