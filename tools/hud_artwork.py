#!/usr/bin/env python3
"""Draws the HUD's other artwork: the admin page's option thumbnails
(assets/hud/previews), the two side characters (assets/hud/skins, SVG and a
PNG rendered by headless Chromium when it is there) and two sample team logos
of made-up teams (assets/hud/logos). Run from the repository root:

    python3 tools/hud_artwork.py
"""
import os
import shutil
import subprocess
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "hud")
CT, T, PANEL, TEXT = "#5aa9ff", "#f0a431", "#14171e", "#e9ebf0"


def svg(w, h, body):
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" width="%d" height="%d">%s</svg>\n' % (w, h, w, h, body)


def write(rel, text):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


GROUND = '<rect width="160" height="90" rx="6" fill="#2a2f3b"/>'


# --- thumbnails of the column styles: three cards of the left column ---

def card_preview(style):
    out = GROUND
    for k in range(3):
        y = 10 + k * 26
        if style == "blast":
            out += '<rect x="12" y="%d" width="120" height="22" fill="%s"/>' % (y, PANEL)
            out += '<rect x="12" y="%d" width="%d" height="22" fill="%s" opacity=".3"/>' % (y, 90 - 20 * k, CT)
            out += '<rect x="12" y="%d" width="20" height="22" fill="%s"/>' % (y, CT)
            out += '<rect x="38" y="%d" width="44" height="5" fill="%s"/>' % (y + 5, TEXT)
            out += '<rect x="38" y="%d" width="24" height="4" fill="#8ee28e"/>' % (y + 14)
            out += '<rect x="100" y="%d" width="26" height="5" fill="%s"/>' % (y + 6, TEXT)
        elif style == "iem":
            out += '<path d="M12 %d h124 l-8 22 h-116z" fill="%s"/>' % (y, PANEL)
            out += '<path d="M12 %d h50 l-6 22 h-44z" fill="%s" opacity=".45"/>' % (y, CT)
            out += '<rect x="16" y="%d" width="16" height="10" fill="%s"/>' % (y + 5, TEXT)
            out += '<rect x="38" y="%d" width="50" height="6" fill="%s"/>' % (y + 4, TEXT)
            out += '<rect x="12" y="%d" width="%d" height="3" fill="%s"/>' % (y + 19, 110 - 25 * k, CT)
        elif style == "esl":
            out += '<rect x="12" y="%d" width="124" height="21" rx="4" fill="#eef0f5"/>' % y
            out += '<circle cx="22" cy="%d" r="6" fill="%s"/>' % (y + 10, CT)
            out += '<rect x="32" y="%d" width="44" height="5" fill="#15171d"/>' % (y + 5)
            out += '<rect x="32" y="%d" width="20" height="3" fill="#18803c"/>' % (y + 13)
            out += '<rect x="118" y="%d" width="12" height="6" fill="#15171d"/>' % (y + 5)
            out += '<rect x="12" y="%d" width="%d" height="2" fill="%s"/>' % (y + 19, 124 - 30 * k, CT)
        else:  # pgl
            out += '<path d="M18 %d h118 l-6 22 h-118z" fill="%s"/>' % (y, PANEL)
            out += '<rect x="16" y="%d" width="4" height="22" fill="#ffffff" opacity=".15"/>' % y
            out += '<rect x="16" y="%d" width="4" height="%d" fill="%s"/>' % (y + 6 * k, 22 - 6 * k, CT)
            out += '<path d="M30 %d h52 l-2 6 h-52z" fill="%s"/>' % (y + 4, TEXT)
            out += '<rect x="28" y="%d" width="26" height="6" rx="3" fill="#8ee28e" opacity=".5"/>' % (y + 13)
            out += '<path d="M110 %d h16 l-2 7 h-16z" fill="%s"/>' % (y + 4, CT)
    return svg(160, 90, out)


def flat_preview(v):
    out = GROUND
    for k in range(5):
        x = 8 + k * 29
        if v == "v1":
            out += '<rect x="%d" y="56" width="26" height="26" fill="%s"/>' % (x, PANEL)
            out += '<rect x="%d" y="56" width="3" height="26" fill="%s"/>' % (x, CT if k < 3 else T)
            out += '<rect x="%d" y="56" width="%d" height="2" fill="%s"/>' % (x, 26 - 4 * k, CT if k < 3 else T)
        else:
            out += '<rect x="%d" y="56" width="26" height="26" rx="3" fill="%s"/>' % (x, PANEL)
            out += '<rect x="%d" y="56" width="26" height="3" fill="%s"/>' % (x, CT if k < 3 else T)
            out += '<rect x="%d" y="79" width="%d" height="3" fill="%s"/>' % (x, 26 - 4 * k, CT if k < 3 else T)
        out += '<rect x="%d" y="64" width="16" height="3" fill="%s"/>' % (x + 5, TEXT)
    return svg(160, 90, out)


def header_preview(kind):
    out = GROUND
    if kind == "classic":
        out += '<rect x="14" y="10" width="132" height="20" fill="%s"/>' % PANEL
        out += '<rect x="14" y="28" width="56" height="2" fill="%s"/><rect x="90" y="28" width="56" height="2" fill="%s"/>' % (CT, T)
        out += '<rect x="70" y="10" width="20" height="20" fill="#232733"/>'
        out += '<circle cx="24" cy="20" r="6" fill="%s"/><circle cx="136" cy="20" r="6" fill="%s"/>' % (CT, T)
        out += '<rect x="50" y="36" width="60" height="7" fill="%s"/>' % PANEL
    else:
        out += '<rect x="40" y="10" width="80" height="13" fill="%s"/>' % PANEL
        out += '<rect x="40" y="21" width="30" height="2" fill="%s"/><rect x="90" y="21" width="30" height="2" fill="%s"/>' % (CT, T)
        out += '<rect x="72" y="10" width="16" height="13" fill="#232733"/>'
    return svg(160, 90, out)


def topbar_preview(v):
    out = GROUND
    if v == "v1":
        out += '<rect x="14" y="10" width="56" height="20" fill="%s"/><rect x="90" y="10" width="56" height="20" fill="%s"/>' % (PANEL, PANEL)
        out += '<rect x="70" y="10" width="20" height="20" fill="#232733"/>'
        out += '<rect x="14" y="30" width="56" height="3" fill="%s"/><rect x="90" y="30" width="56" height="3" fill="%s"/>' % (CT, T)
    elif v == "v2":
        out += '<path d="M10 10 h62 l-6 20 h-50z" fill="%s"/><path d="M88 10 h62 l-6 20 h-50z" fill="%s"/>' % (CT, T)
        out += '<rect x="70" y="10" width="20" height="24" fill="%s"/>' % PANEL
    else:
        out += '<rect x="20" y="10" width="120" height="14" rx="7" fill="%s"/>' % PANEL
        out += '<circle cx="60" cy="17" r="5" fill="%s"/><circle cx="100" cy="17" r="5" fill="%s"/>' % (CT, T)
        out += '<rect x="70" y="26" width="20" height="8" rx="4" fill="%s"/>' % PANEL
    return svg(160, 90, out)


def marker_preview(p):
    out = '<rect width="160" height="90" rx="6" fill="#3b4250"/><path d="M0 60 L50 40 L90 70 L160 30" stroke="#515a6b" stroke-width="10" fill="none"/>'
    for cx, cy, col, n in ((52, 46, CT, "2"), (108, 46, T, "7")):
        if p == "p1":
            out += '<circle cx="%d" cy="%d" r="13" fill="%s" stroke="#101218" stroke-width="2"/>' % (cx, cy, col)
        elif p == "p2":
            out += '<path d="M%d %d l26 -10 v20z" fill="%s" opacity=".45"/><circle cx="%d" cy="%d" r="11" fill="%s"/>' % (cx, cy, col, cx, cy, col)
        elif p == "p3":
            out += '<circle cx="%d" cy="%d" r="12" fill="none" stroke="%s" stroke-width="5"/>' % (cx, cy, col)
        elif p == "p4":
            out += '<path d="M%d %d l14 22 h-28z" fill="%s" stroke="#101218" stroke-width="2"/>' % (cx, cy - 14, col)
        elif p == "p5":
            out += '<rect x="%d" y="%d" width="24" height="24" rx="3" fill="%s" stroke="#101218" stroke-width="2"/>' % (cx - 12, cy - 12, col)
        else:
            out += '<path d="M%d %d l13 13 l-13 13 l-13 -13z" fill="%s" stroke="#fff" stroke-width="2"/>' % (cx, cy - 13, col)
        if p != "p3":
            # the slot number as two strokes, no text in the picture
            out += '<rect x="%d" y="%d" width="3" height="10" fill="#101218"/>' % (cx - 1, cy - 5)
    return svg(160, 90, out)


def bust(fill, head, extra):
    return ('<path d="M40 256 Q44 176 128 168 Q212 176 216 256Z" fill="%s"/>' % fill +
            '<rect x="108" y="140" width="40" height="36" fill="%s"/>' % head +
            '<ellipse cx="128" cy="106" rx="46" ry="54" fill="%s"/>' % head + extra)


def skin_ct():
    body = bust("#2f4b73", "#c79a7a",
                '<path d="M78 100 Q78 40 128 38 Q178 40 178 100 L178 110 L166 110 Q166 70 128 68 Q90 70 90 110 L78 110Z" fill="#22344f"/>'  # helmet
                '<rect x="84" y="98" width="88" height="26" rx="10" fill="#1b2230"/>'                                # goggles
                '<rect x="92" y="104" width="30" height="14" rx="6" fill="#5aa9ff" opacity=".7"/>'
                '<rect x="134" y="104" width="30" height="14" rx="6" fill="#5aa9ff" opacity=".7"/>'
                '<path d="M70 200 L186 200 L196 256 L60 256Z" fill="#1e2f48"/>'                                        # plate carrier
                '<rect x="92" y="212" width="22" height="30" rx="3" fill="#2f4b73"/><rect x="142" y="212" width="22" height="30" rx="3" fill="#2f4b73"/>')
    return svg(256, 256, body)


def skin_t():
    body = bust("#5b4632", "#b88462",
                '<path d="M82 96 Q80 48 128 46 Q176 48 174 96 L174 150 Q150 168 128 168 Q106 168 82 150Z" fill="#2b2622"/>'  # balaclava
                '<rect x="92" y="92" width="72" height="24" rx="12" fill="#b88462"/>'                                      # eye opening
                '<circle cx="112" cy="104" r="5" fill="#1a1512"/><circle cx="144" cy="104" r="5" fill="#1a1512"/>'
                '<path d="M54 206 L110 176 L128 200 L146 176 L202 206 L206 256 L50 256Z" fill="#6f5337"/>'                 # jacket
                '<path d="M110 176 L128 200 L146 176 L146 256 L110 256Z" fill="#f0a431" opacity=".85"/>')                  # scarf
    return svg(256, 256, body)


def logo_nord():
    return svg(200, 200,
               '<path d="M100 6 L182 36 L182 104 Q182 164 100 196 Q18 164 18 104 L18 36Z" fill="#16324f"/>'
               '<path d="M100 18 L170 44 L170 104 Q170 154 100 182 Q30 154 30 104 L30 44Z" fill="none" stroke="#5aa9ff" stroke-width="6"/>'
               '<path d="M100 38 L112 92 L160 104 L112 116 L100 168 L88 116 L40 104 L88 92Z" fill="#e9f3ff"/>'
               '<path d="M100 38 L112 92 L100 104Z M160 104 L112 116 L100 104Z M100 168 L88 116 L100 104Z M40 104 L88 92 L100 104Z" fill="#5aa9ff"/>')


def logo_sud():
    rays = ""
    for k in range(12):
        rays += '<path d="M100 14 L108 44 L92 44Z" fill="#f0a431" transform="rotate(%d 100 100)"/>' % (k * 30)
    return svg(200, 200,
               rays + '<circle cx="100" cy="100" r="52" fill="#7a2e12"/>'
               '<circle cx="100" cy="100" r="44" fill="#f0a431"/>'
               '<path d="M100 66 Q124 92 114 114 Q126 110 128 98 Q140 124 118 140 Q100 152 82 140 Q60 124 72 98 Q74 110 86 114 Q76 92 100 66Z" fill="#7a2e12"/>')


def render_png(svg_path, png_path, size):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium absent: %s not rendered" % png_path)
        return
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "p.html")
        with open(page, "w") as f:
            f.write('<html><body style="margin:0;background:transparent"><img src="file://%s" width="%d" height="%d"></body></html>'
                    % (os.path.abspath(svg_path), size, size))
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--default-background-color=00000000", "--user-data-dir=" + os.path.join(tmp, "prof"),
                        "--screenshot=" + os.path.abspath(png_path), "--window-size=%d,%d" % (size, size), "file://" + page],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    for s in ("iem", "esl", "blast", "pgl"):
        write("previews/cardStyle-%s.svg" % s, card_preview(s))
    for v in ("v1", "v2"):
        write("previews/flatStyle-%s.svg" % v, flat_preview(v))
    for v in ("classic", "compact"):
        write("previews/headerStyle-%s.svg" % v, header_preview(v))
    for v in ("v1", "v2", "v3"):
        write("previews/topbarStyle-%s.svg" % v, topbar_preview(v))
    for p in ("p1", "p2", "p3", "p4", "p5", "p6"):
        write("previews/radarMarker-%s.svg" % p, marker_preview(p))
    write("skins/hudct.svg", skin_ct())
    write("skins/hudterro.svg", skin_t())
    # portrait sources: a photo frame, the character, a logo
    write("previews/portraitSource-photo.svg", svg(160, 90, GROUND +
          '<rect x="56" y="12" width="48" height="66" rx="3" fill="#4b5466"/><circle cx="80" cy="36" r="12" fill="#c7ccd6"/>'
          '<path d="M60 78 Q62 54 80 54 Q98 54 100 78Z" fill="#c7ccd6"/>'))
    write("previews/portraitSource-skin.svg", svg(160, 90, GROUND +
          '<g transform="translate(48 10) scale(.27)">' + skin_ct().split(">", 1)[1].rsplit("<", 1)[0] + '</g>'))
    write("previews/portraitSource-logo.svg", svg(160, 90, GROUND +
          '<g transform="translate(48 8) scale(.37)">' + logo_nord().split(">", 1)[1].rsplit("<", 1)[0] + '</g>'))
    write("logos/brivo-nord.svg", logo_nord())
    write("logos/brivo-sud.svg", logo_sud())
    for side in ("hudct", "hudterro"):
        render_png(os.path.join(ROOT, "skins", side + ".svg"), os.path.join(ROOT, "skins", side + ".png"), 256)
    print("previews: %d" % len(os.listdir(os.path.join(ROOT, "previews"))))


if __name__ == "__main__":
    main()
