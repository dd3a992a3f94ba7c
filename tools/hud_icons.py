#!/usr/bin/env python3
"""Draws the HUD's icons (assets/hud/icons/*.svg).

Every icon is a flat silhouette in one fill, `currentColor`, so the pages tint
them with CSS. Guns face right (muzzle on the right), drawn on a 48-unit high
frame so that the whole set lines up at one height; each file gets a viewBox
fitted to its own drawing. Run from the repository root:

    python3 tools/hud_icons.py
"""
import math
import os
import sys


def fmt(v):
    s = ("%.1f" % v).rstrip("0").rstrip(".")
    return "0" if s == "-0" else s


class Icon:
    def __init__(self):
        self.parts = []
        self.xs = []
        self.ys = []

    def _track(self, pts):
        for x, y in pts:
            self.xs.append(x)
            self.ys.append(y)

    def poly(self, pts):
        self._track(pts)
        d = "M" + " ".join(fmt(x) + " " + fmt(y) for x, y in pts) + "Z"
        self.parts.append('<path d="%s"/>' % d)
        return self

    def rect(self, x, y, w, h, r=0):
        self._track([(x, y), (x + w, y + h)])
        rr = ' rx="%s"' % fmt(r) if r else ""
        self.parts.append('<rect x="%s" y="%s" width="%s" height="%s"%s/>' % (fmt(x), fmt(y), fmt(w), fmt(h), rr))
        return self

    def circle(self, cx, cy, r):
        self._track([(cx - r, cy - r), (cx + r, cy + r)])
        self.parts.append('<circle cx="%s" cy="%s" r="%s"/>' % (fmt(cx), fmt(cy), fmt(r)))
        return self

    def ellipse(self, cx, cy, rx, ry):
        self._track([(cx - rx, cy - ry), (cx + rx, cy + ry)])
        self.parts.append('<ellipse cx="%s" cy="%s" rx="%s" ry="%s"/>' % (fmt(cx), fmt(cy), fmt(rx), fmt(ry)))
        return self

    def holes(self, outer, *inner):
        """A shape with holes: outer outline minus the inner ones."""
        self._track(outer)
        d = ""
        for pts in (outer,) + inner:
            d += "M" + " ".join(fmt(x) + " " + fmt(y) for x, y in pts) + "Z"
        self.parts.append('<path fill-rule="evenodd" d="%s"/>' % d)
        return self

    def path(self, d, pts):
        """A raw path; `pts` are points of its extent for the viewBox."""
        self._track(pts)
        self.parts.append('<path d="%s"/>' % d)
        return self

    def line(self, x1, y1, x2, y2, w):
        dx, dy = x2 - x1, y2 - y1
        n = math.hypot(dx, dy) or 1
        ox, oy = -dy / n * w / 2, dx / n * w / 2
        return self.poly([(x1 + ox, y1 + oy), (x2 + ox, y2 + oy), (x2 - ox, y2 - oy), (x1 - ox, y1 - oy)])

    def ring(self, cx, cy, r, t):
        self._track([(cx - r, cy - r), (cx + r, cy + r)])
        a, b = r, r - t
        d = ("M%s %sa%s %s 0 1 0 %s 0a%s %s 0 1 0 -%s 0Z" % (fmt(cx - a), fmt(cy), fmt(a), fmt(a), fmt(2 * a), fmt(a), fmt(a), fmt(2 * a)) +
             "M%s %sa%s %s 0 1 0 %s 0a%s %s 0 1 0 -%s 0Z" % (fmt(cx - b), fmt(cy), fmt(b), fmt(b), fmt(2 * b), fmt(b), fmt(b), fmt(2 * b)))
        self.parts.append('<path fill-rule="evenodd" d="%s"/>' % d)
        return self

    def svg(self, box=None, pad=1):
        if box is None:
            # Tight across, one fixed band down, so every weapon is drawn at
            # the same scale when the pages give them one height.
            x0, x1 = min(self.xs) - pad, max(self.xs) + pad
            assert -1 <= min(self.ys) and max(self.ys) <= 47, "drawing outside the band"
            box = (x0, -1, x1 - x0, 48)
        x, y, w, h = box
        return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="%s %s %s %s" width="%s" height="%s" fill="currentColor">%s</svg>\n'
                % (fmt(x), fmt(y), fmt(w), fmt(h), fmt(w), fmt(h), "".join(self.parts)))


# --- gun parts (bore axis around y = 14) ---

def grip(i, x, top=21, length=18, width=9, slant=5):
    return i.poly([(x, top), (x + width, top), (x + width - slant, top + length), (x - slant, top + length)])


def guard(i, x, top=21, w=11, h=7):
    return i.holes([(x, top), (x + w, top), (x + w, top + h), (x, top + h)],
                   [(x + 1.8, top), (x + w - 1.8, top), (x + w - 1.8, top + h - 1.8), (x + 1.8, top + h - 1.8)])


def curved_mag(i, x, top, w, length, curve):
    n = 6
    left, right = [], []
    for k in range(n + 1):
        t = k / n
        off = curve * t * t
        right.append((x + w + off + t * 1.5, top + length * t))
        left.append((x + off, top + length * t))
    return i.poly(right + left[::-1])


def straight_mag(i, x, top, w, length, slant=2):
    return i.poly([(x, top), (x + w, top), (x + w + slant, top + length), (x + slant, top + length)])


def scope(i, x0, x1, y=3, h=6, bell=3, mount_y=10):
    i.rect(x0 + 4, y, x1 - x0 - 8, h, 1)
    i.poly([(x0, y - bell + 1), (x0 + 5, y), (x0 + 5, y + h), (x0, y + h + bell - 1)])
    i.poly([(x1, y - bell), (x1 - 6, y), (x1 - 6, y + h), (x1, y + h + bell)])
    i.rect((x0 + x1) / 2 - 3, y - 2.5, 6, 3)  # turret
    i.rect(x0 + 10, y + h - 1, 3, mount_y - y - h + 2)
    i.rect(x1 - 14, y + h - 1, 3, mount_y - y - h + 2)


def barrel(i, x0, x1, y=12.5, h=3.5):
    return i.rect(x0, y, x1 - x0, h)


def front_sight(i, x, top=7, base=12):
    return i.poly([(x - 2, base), (x, top), (x + 2.5, top), (x + 4, base)])


# --- rifles ---

def ak47():
    i = Icon()
    i.poly([(0, 13), (40, 10), (40, 21), (5, 31), (0, 31)])            # wooden stock
    i.rect(38, 9, 55, 13)                                               # receiver
    i.poly([(89, 9), (95, 6.5), (98, 9)])                               # rear sight
    grip(i, 53, 21, 18, 9, 5)
    guard(i, 62, 21, 11, 6)
    curved_mag(i, 75, 21, 10, 21, 9)
    i.rect(93, 10, 26, 11, 2)                                           # handguard
    i.rect(93, 7.5, 28, 3)                                              # gas tube
    barrel(i, 119, 148)
    front_sight(i, 141, 6, 12.5)
    i.rect(146, 11.5, 7, 5.5)                                           # muzzle brake
    return i


def m4a1():  # M4A4
    i = Icon()
    i.poly([(0, 11), (26, 11), (26, 25), (8, 29), (0, 29)])             # collapsible stock
    i.rect(24, 12, 18, 6)                                               # buffer tube
    i.rect(40, 9, 52, 13)
    i.rect(44, 6, 46, 3)                                                # top rail
    for x in range(46, 90, 6):
        i.rect(x, 4.5, 3, 2)
    grip(i, 53, 21, 18, 9, 5)
    guard(i, 62, 21, 11, 6)
    straight_mag(i, 75, 21, 10, 21, 2.5)
    i.rect(92, 8, 30, 15, 1)                                            # quad rail
    for x in range(95, 120, 5):
        i.rect(x, 22.5, 2.5, 1.8)
    barrel(i, 121, 152)
    front_sight(i, 118, 2, 8.5)
    i.rect(150, 11, 8, 6.5)                                             # flash hider
    return i


def m4a1_silencer():
    i = Icon()
    i.holes([(0, 11), (28, 11), (28, 25), (8, 29), (0, 29)], [(4, 15), (22, 15), (22, 22), (8, 25), (4, 25)])
    i.rect(24, 12, 18, 6)
    i.rect(40, 9, 52, 13)
    i.rect(44, 6, 46, 3)
    grip(i, 53, 21, 18, 9, 5)
    guard(i, 62, 21, 11, 6)
    straight_mag(i, 75, 21, 9, 17, 2)
    i.rect(92, 9, 28, 12, 5)                                            # slim handguard
    barrel(i, 119, 128)
    i.rect(127, 9.5, 42, 9, 4)                                          # suppressor
    return i


def galilar():
    i = Icon()
    i.holes([(0, 12), (6, 12), (38, 14), (38, 20), (6, 28), (0, 31)], [(4, 16), (30, 16.5), (30, 18.5), (5, 24)])
    i.rect(36, 9, 56, 13)
    i.poly([(40, 9), (44, 5), (52, 5), (54, 9)])                        # rear sight hood
    grip(i, 54, 21, 18, 9, 5)
    guard(i, 63, 21, 11, 6)
    curved_mag(i, 76, 21, 10, 20, 6)
    i.holes([(92, 9), (120, 10), (120, 21), (92, 22)], [(97, 13), (102, 13), (102, 18), (97, 18)],
            [(106, 13), (111, 13), (111, 18), (106, 18)])
    barrel(i, 119, 147)
    front_sight(i, 138, 5, 12.5)
    i.rect(145, 11, 6, 6.5)
    return i


def famas():
    i = Icon()
    i.poly([(0, 12), (4, 10), (100, 10), (104, 14), (104, 22), (60, 22), (58, 28), (4, 30), (0, 28)])  # bullpup body
    i.holes([(18, 10), (24, 1), (92, 1), (98, 10)], [(28, 5), (88, 5), (92, 10), (24, 10)])            # carry handle
    grip(i, 66, 21, 17, 9, 4)
    guard(i, 75, 21, 11, 6)
    straight_mag(i, 34, 28, 9, 14, 1)
    barrel(i, 104, 126)
    i.rect(124, 11, 7, 6.5)
    i.line(108, 18, 116, 30, 2)                                         # bipod folded under
    return i


def aug():
    i = Icon()
    i.path("M0 14 Q0 10 6 10 L58 10 L66 12 L102 12 L102 20 L70 21 Q64 30 54 30 L10 30 Q0 30 0 24Z",
           [(0, 10), (102, 30)])
    i.rect(48, 2, 44, 6, 3)                                             # built-in optic
    i.rect(56, 7, 4, 4)
    i.rect(84, 7, 4, 4)
    i.holes([(60, 21), (78, 21), (80, 30), (62, 30)], [(64, 21), (74, 21), (75, 27), (66, 27)])  # guard
    i.poly([(86, 20), (93, 20), (91, 38), (85, 38)])                    # vertical foregrip
    straight_mag(i, 38, 28, 9, 13, 2)
    barrel(i, 100, 132)
    i.rect(130, 11, 7, 6.5)
    return i


def sg556():
    i = Icon()
    i.holes([(0, 12), (34, 12), (38, 15), (38, 21), (8, 30), (0, 30)], [(5, 16), (30, 16), (30, 20), (6, 25)])
    i.rect(36, 9, 58, 13)
    scope(i, 44, 90, 2, 5.5, 3, 9)
    grip(i, 54, 21, 18, 9, 5)
    guard(i, 63, 21, 11, 6)
    curved_mag(i, 76, 21, 10, 19, 4)
    i.rect(94, 9, 26, 13, 2)
    for x in (98, 105, 112):
        i.rect(x, 21, 3, 2)
    barrel(i, 119, 150)
    i.rect(148, 11, 8, 6.5)
    return i


def ssg08():
    i = Icon()
    i.path("M0 13 L14 12 Q30 12 40 13 L40 20 Q30 21 22 27 L4 31 L0 31Z", [(0, 12), (40, 31)])  # slim stock
    i.rect(38, 11, 40, 9)
    i.circle(62, 22, 2.5)                                               # bolt knob
    i.rect(60, 19, 2, 3)
    scope(i, 44, 86, 2, 5, 3, 11)
    grip(i, 46, 19, 14, 8, 6)
    guard(i, 54, 19, 10, 6)
    straight_mag(i, 66, 19, 8, 8, 0)
    i.poly([(78, 11), (110, 12.5), (110, 18.5), (78, 20)])              # fore-end
    barrel(i, 108, 158, 13, 3)
    i.rect(155, 12, 5, 5)
    return i


def awp():
    i = Icon()
    i.holes([(0, 11), (10, 10), (46, 11), (46, 21), (30, 34), (4, 34), (0, 31)],
            [(26, 20), (38, 20), (30, 28), (22, 28)])                   # thumbhole stock
    i.rect(0, 26, 4, 8)                                                 # butt pad
    i.rect(44, 10, 42, 12)
    scope(i, 48, 96, 2, 6.5, 3, 10)
    grip(i, 40, 21, 4, 8, 1)
    guard(i, 54, 21, 12, 7)
    straight_mag(i, 68, 21, 10, 9, 0)
    i.rect(86, 10, 34, 12, 3)
    barrel(i, 118, 162, 12.5, 4)
    i.rect(160, 10.5, 10, 8, 1)                                         # muzzle brake
    return i


def scar20():
    i = Icon()
    i.holes([(0, 10), (36, 10), (36, 24), (10, 28), (0, 30)], [(5, 14), (30, 14), (30, 20), (8, 23)])
    i.rect(34, 9, 56, 13)
    i.rect(34, 6.5, 88, 2.5)                                            # long top rail
    scope(i, 42, 88, 2, 4.5, 3, 7)
    grip(i, 52, 21, 18, 9, 5)
    guard(i, 61, 21, 11, 6)
    straight_mag(i, 74, 21, 10, 12, 1)
    i.rect(90, 8, 34, 14)
    for x in range(94, 122, 6):
        i.rect(x, 12, 3, 6, 1)
    barrel(i, 122, 156)
    i.rect(154, 11, 8, 6.5)
    return i


def g3sg1():
    i = Icon()
    i.path("M0 12 L10 12 Q26 12 38 14 L38 21 Q24 22 14 31 L0 32Z", [(0, 12), (38, 32)])
    i.rect(2, 8, 10, 4)                                                 # cheek rest
    i.rect(36, 9, 54, 13)
    scope(i, 44, 86, 2, 5.5, 3, 9)
    grip(i, 50, 21, 18, 9, 5)
    guard(i, 59, 21, 11, 6)
    curved_mag(i, 72, 21, 9, 13, 3)
    i.path("M90 9 L118 10 Q121 15 118 21 L90 22Z", [(90, 9), (121, 22)])
    barrel(i, 118, 154)
    front_sight(i, 146, 6, 12.5)
    i.rect(152, 11, 6, 6.5)
    return i


# --- pistols ---

def pistol(i, length, slide_h=7, grip_x=None, grip_len=17, grip_slant=5, frame=True):
    i.rect(0, 8, length, slide_h, 1)                                    # slide
    if frame:
        i.rect(3, 8 + slide_h - 1, length - 8, 4)
    g = grip_x if grip_x is not None else 2
    i.poly([(g, 8 + slide_h), (g + 11, 8 + slide_h), (g + 11 - grip_slant, 8 + slide_h + grip_len),
            (g - grip_slant, 8 + slide_h + grip_len)])
    return i


def hkp2000():
    i = pistol(Icon(), 40)
    guard(i, 13, 18, 11, 7)
    i.rect(36, 9, 5, 2)
    i.rect(-1, 6.5, 4, 2)
    return i


def glock():
    i = pistol(Icon(), 38, 7.5)
    guard(i, 13, 18, 12, 7)
    i.rect(-2, 30, 11, 3)                                               # mag base
    for x in range(3, 12, 3):
        i.rect(x, 9, 1.5, 5)
    return i


def p250():
    i = Icon()
    i.poly([(0, 8), (39, 8), (40, 10), (40, 15), (0, 15)])
    i.rect(2, 14, 34, 4)
    i.poly([(1, 15), (13, 15), (9, 34), (-4, 34)])
    guard(i, 13, 18, 11, 8)
    i.rect(2, 6, 3, 2)
    return i


def deagle():
    i = Icon()
    i.poly([(0, 7), (52, 7), (54, 9), (54, 16), (0, 16)])               # heavy slide
    i.rect(50, 5, 3, 2)
    i.rect(3, 15, 44, 4)
    i.poly([(2, 16), (15, 16), (11, 38), (-3, 38)])
    guard(i, 16, 19, 12, 8)
    i.rect(-3, 36, 14, 3)
    for x in range(3, 14, 3):
        i.rect(x, 8.5, 1.5, 6)
    return i


def fiveseven():
    i = Icon()
    i.poly([(0, 8), (42, 8), (44, 11), (44, 15), (0, 15)])
    i.poly([(2, 14), (40, 14), (38, 18), (2, 18)])
    i.poly([(1, 15), (13, 15), (8, 35), (-5, 35)])
    guard(i, 14, 18, 12, 7)
    i.rect(14, 6, 24, 2)                                                # rail on top
    return i


def elite():
    i = Icon()
    for dx, dy in ((14, 6), (0, 0)):
        i.rect(dx, 8 + dy, 40, 6.5, 1)
        i.rect(dx + 3, 14 + dy, 32, 3.5)
        i.poly([(dx + 2, 14 + dy), (dx + 12, 14 + dy), (dx + 8, 31 + dy), (dx - 3, 31 + dy)])
        guard(i, dx + 13, 17 + dy, 10, 6)
    return i


def tec9():
    i = Icon()
    i.rect(0, 9, 50, 7, 1)
    for x in range(30, 49, 5):
        i.rect(x, 7.5, 3, 1.5)                                          # barrel shroud vents
    i.rect(4, 15, 30, 4)
    i.poly([(2, 15), (12, 15), (8, 33), (-3, 33)])
    guard(i, 12, 18, 10, 6)
    straight_mag(i, 24, 18, 6, 22, 1)                                   # magazine ahead of the trigger
    return i


def cz75a():
    i = Icon()
    i.poly([(0, 9), (40, 9), (41, 11), (41, 15), (0, 15)])
    i.rect(4, 14, 35, 5)
    i.poly([(1, 15), (13, 15), (9, 33), (-4, 33)])
    guard(i, 13, 18, 11, 7)
    i.rect(27, 19, 6, 14)                                               # spare magazine under the frame
    i.rect(-2, 7, 5, 2)
    return i


def usp_silencer():
    i = pistol(Icon(), 38)
    guard(i, 13, 18, 11, 7)
    i.rect(37, 9, 30, 7, 3)                                             # suppressor
    return i


def revolver():
    i = Icon()
    i.rect(22, 8, 36, 5, 1)                                             # barrel
    i.rect(54, 6, 3, 3)
    i.rect(14, 7, 14, 12, 2)                                            # cylinder
    for x in (16, 20, 24):
        i.rect(x, 8, 1.5, 10)
    i.poly([(4, 8), (15, 8), (15, 19), (4, 19)])
    i.poly([(3, 6), (8, 6), (6, 9)])                                    # hammer
    i.path("M4 18 L14 18 Q12 30 8 36 L-2 36 Q2 28 4 18Z", [(-2, 18), (14, 36)])
    guard(i, 12, 18, 9, 6)
    return i


# --- submachine guns ---

def mp7():
    i = Icon()
    i.rect(0, 10, 8, 12, 1)                                             # stock pad
    i.rect(6, 12, 18, 3)
    i.rect(6, 19, 18, 2)
    i.rect(22, 9, 42, 12, 1)
    i.rect(26, 6, 32, 3)
    grip(i, 30, 20, 20, 9, 3)                                           # magazine in the grip
    guard(i, 39, 20, 10, 6)
    i.poly([(52, 20), (57, 20), (56, 32), (52, 32)])                    # folding foregrip
    barrel(i, 64, 78)
    return i


def mp9():
    i = Icon()
    i.holes([(0, 11), (4, 9), (26, 12), (26, 17), (4, 24), (0, 22)], [(4, 14), (20, 14.5), (5, 19)])
    i.rect(24, 9, 44, 11, 1)
    i.rect(28, 6.5, 32, 2.5)
    grip(i, 36, 19, 24, 9, 2)
    guard(i, 45, 19, 10, 6)
    i.poly([(56, 19), (61, 19), (60, 27), (56, 27)])
    barrel(i, 68, 78)
    return i


def bizon():
    i = Icon()
    i.poly([(0, 12), (30, 11), (30, 20), (6, 27), (0, 27)])             # folding stock
    i.rect(28, 8, 36, 11)
    i.rect(38, 18, 46, 9, 4.5)                                          # helical magazine
    for x in range(42, 82, 5):
        i.rect(x, 19.5, 1.5, 6)
    grip(i, 36, 18, 17, 8, 5)
    barrel(i, 64, 100, 11, 3.5)
    i.rect(84, 10, 14, 7, 1)
    front_sight(i, 94, 5, 10)
    return i


def mac10():
    i = Icon()
    i.rect(0, 9, 44, 13, 1)                                             # boxy receiver
    i.rect(4, 7, 16, 2)
    i.rect(8, 21, 11, 22)                                               # magazine in the grip
    guard(i, 19, 21, 11, 7)
    barrel(i, 44, 54)
    i.rect(-6, 12, 6, 3)                                                # folded wire stock
    i.rect(-8, 10, 3, 9)
    return i


def ump45():
    i = Icon()
    i.holes([(0, 10), (30, 10), (30, 25), (4, 29), (0, 29)], [(5, 14), (24, 14), (24, 21), (5, 24)])
    i.rect(28, 9, 44, 13, 1)
    i.rect(32, 6, 36, 3)
    grip(i, 38, 21, 18, 9, 5)
    guard(i, 47, 21, 11, 6)
    straight_mag(i, 60, 21, 9, 20, 0.5)
    i.rect(72, 10, 20, 11, 1)
    barrel(i, 92, 100)
    return i


def p90():
    i = Icon()
    i.path("M0 16 Q0 8 10 8 L70 8 Q80 8 80 14 L80 22 Q72 30 58 32 L46 32 L40 22 L28 22 Q22 34 8 34 Q0 34 0 26Z",
           [(0, 8), (80, 34)])
    i.holes([(28, 22), (40, 22), (46, 32), (30, 32)], [(31, 25), (38, 25), (41, 29), (33, 29)])
    i.rect(14, 4, 58, 4, 1)                                             # magazine on top
    i.rect(50, 0, 16, 4, 1)                                             # sight
    barrel(i, 80, 90, 13, 4)
    return i


def mp5sd():
    i = Icon()
    i.holes([(0, 10), (8, 10), (26, 13), (26, 19), (8, 27), (0, 27)], [(4, 14), (18, 15), (6, 22)])
    i.rect(24, 9, 38, 12, 1)
    i.poly([(28, 9), (31, 5.5), (36, 5.5), (38, 9)])
    grip(i, 32, 20, 18, 9, 5)
    guard(i, 41, 20, 10, 6)
    curved_mag(i, 52, 20, 8, 18, 6)
    i.rect(62, 8, 44, 12, 5)                                            # integral suppressor
    return i


# --- shotguns and machine guns ---

def sawedoff():
    i = Icon()
    i.path("M0 14 Q6 10 20 10 L34 10 L34 21 L24 21 Q14 32 4 36 L-2 32 Q6 24 6 20 L0 20Z", [(-2, 10), (34, 36)])
    i.rect(32, 9, 28, 11, 1)
    guard(i, 34, 19, 11, 6)
    i.rect(60, 10, 40, 5)                                               # cut barrel
    i.rect(62, 15.5, 30, 5, 2)                                          # pump
    return i


def nova():
    i = Icon()
    i.poly([(0, 12), (6, 12), (38, 12), (38, 21), (8, 29), (0, 30)])
    i.rect(36, 9, 38, 12, 1)
    grip(i, 42, 20, 14, 8, 6)
    guard(i, 50, 20, 11, 6)
    i.rect(74, 10, 72, 4)
    i.rect(74, 15, 62, 4)                                               # magazine tube
    i.rect(84, 14, 30, 8, 3)                                            # pump
    for x in range(88, 112, 5):
        i.rect(x, 21.5, 2.5, 1.5)
    i.rect(144, 8.5, 3, 2)
    return i


def mag7():
    i = Icon()
    i.rect(0, 12, 8, 14, 2)                                             # stock pad
    i.rect(6, 14, 14, 6)
    i.rect(18, 8, 50, 14, 2)
    grip(i, 24, 21, 19, 10, 3)                                          # box magazine in the grip
    guard(i, 34, 21, 11, 6)
    i.rect(66, 9, 40, 5)
    i.rect(60, 13, 36, 10, 3)                                           # pump
    i.rect(96, 14, 6, 5)
    return i


def xm1014():
    i = Icon()
    i.holes([(0, 11), (36, 12), (36, 21), (6, 29), (0, 30)], [(5, 15), (28, 15.5), (28, 19), (7, 24)])
    i.rect(34, 9, 44, 12, 1)
    i.rect(38, 6.5, 36, 2.5)
    grip(i, 44, 20, 16, 9, 5)
    guard(i, 53, 20, 11, 6)
    i.rect(78, 10, 66, 4)
    i.rect(78, 15, 58, 5.5, 2)
    i.rect(136, 9, 8, 7)
    return i


def m249():
    i = Icon()
    i.holes([(0, 10), (34, 12), (34, 22), (8, 28), (0, 30)], [(6, 15), (26, 16), (26, 20), (8, 24)])
    i.rect(32, 8, 54, 14)
    i.rect(40, 4, 40, 4)                                                # feed cover
    grip(i, 44, 21, 18, 9, 5)
    guard(i, 53, 21, 11, 6)
    i.rect(66, 21, 22, 18, 3)                                           # ammunition box
    i.rect(86, 10, 26, 11, 2)
    barrel(i, 112, 160)
    i.poly([(98, 8), (102, 4), (110, 4), (112, 8)])                     # carrying handle
    i.line(136, 16, 128, 36, 2.5)                                       # bipod
    i.line(138, 16, 146, 36, 2.5)
    i.rect(158, 11, 6, 6.5)
    return i


def negev():
    i = Icon()
    i.poly([(0, 10), (8, 10), (36, 13), (36, 21), (10, 30), (0, 30)])
    i.rect(34, 8, 56, 14)
    i.holes([(42, 8), (48, 0), (78, 0), (84, 8)], [(50, 3), (76, 3), (79, 8), (47, 8)])  # carry handle
    grip(i, 48, 21, 18, 9, 5)
    guard(i, 57, 21, 11, 6)
    i.path("M70 21 L92 21 L92 34 Q81 40 70 34Z", [(70, 21), (92, 40)])  # round belt pouch
    i.rect(90, 9, 30, 12, 1)
    for x in range(93, 118, 5):
        i.rect(x, 12, 3, 6, 1)
    barrel(i, 120, 164)
    i.line(140, 16, 132, 38, 2.5)
    i.line(142, 16, 150, 38, 2.5)
    i.rect(162, 11, 6, 6.5)
    return i


# --- other equipment ---

def taser():
    i = Icon()
    i.path("M0 12 Q0 8 6 8 L34 8 L42 6 L44 6 L44 20 L42 20 L34 18 L20 18 L10 36 L0 36 L6 18 Q0 18 0 14Z",
           [(0, 6), (44, 36)])
    guard(i, 14, 17, 10, 6)
    i.rect(44, 9, 4, 2)                                                 # electrodes
    i.rect(44, 15, 4, 2)
    return i


def c4():
    i = Icon()
    i.rect(0, 10, 44, 26, 3)
    i.holes([(4, 14), (24, 14), (24, 32), (4, 32)], [(6.5, 16.5), (21.5, 16.5), (21.5, 20.5), (6.5, 20.5)],
            [(6.5, 23), (11.5, 23), (11.5, 26), (6.5, 26)], [(14, 23), (21.5, 23), (21.5, 26), (14, 26)],
            [(6.5, 27.5), (11.5, 27.5), (11.5, 30.5), (6.5, 30.5)], [(14, 27.5), (21.5, 27.5), (21.5, 30.5), (14, 30.5)])
    i.path("M30 10 Q34 2 42 4", [(30, 2), (42, 10)])
    i.line(30, 10, 36, 3, 2)
    i.line(36, 3, 44, 5, 2)                                             # wire
    return i


def knife_shape(i, blade, handle=26, guard_h=10, spine=0, curve=0, back=0):
    """A straight knife: handle from x=0, guard, blade of length `blade`."""
    i.rect(0, 18, handle, 8, 3)
    i.rect(handle - 1, 22 - guard_h / 2, 4, guard_h, 1)
    x0 = handle + 3
    tip = (x0 + blade, 17 + curve)
    i.poly([(x0, 17 - spine), (x0 + blade * 0.65, 17 - spine), tip, (x0 + blade * 0.8, 24 - back),
            (x0 + blade * 0.4, 27), (x0, 27)])
    return i


def knife():
    i = knife_shape(Icon(), 44)
    i.ring(4, 22, 3, 1.3)                                               # lanyard hole
    return i


def knife_t():
    i = Icon()
    i.rect(0, 18, 24, 8, 2)
    for x in (5, 11, 17):
        i.rect(x, 17, 2, 10)
    i.rect(23, 15, 4, 14, 1)
    i.poly([(27, 17), (58, 15), (72, 19), (60, 25), (27, 27)])           # drop point
    return i


def bayonet():
    i = knife_shape(Icon(), 50, 28, 14, 1, 0, 1)
    i.ring(31, 13, 3.5, 1.5)                                            # muzzle ring on the guard
    return i


def knife_karambit():
    i = Icon()
    i.ring(6, 24, 6, 2.5)                                               # finger ring
    i.poly([(11, 21), (34, 18), (34, 26), (11, 27)])
    i.path("M34 18 Q52 12 62 30 Q50 22 34 26Z", [(34, 12), (62, 30)])  # claw blade
    return i


def knife_butterfly():
    i = Icon()
    i.holes([(0, 17), (30, 17), (30, 22), (0, 22)], [(4, 18.5), (26, 18.5), (26, 20.5), (4, 20.5)])
    i.holes([(0, 23), (30, 23), (30, 28), (0, 28)], [(4, 24.5), (26, 24.5), (26, 26.5), (4, 26.5)])
    i.poly([(30, 18), (62, 18), (72, 22), (62, 27), (30, 27)])           # blade between the two handles
    return i


def knife_flip():
    i = Icon()
    i.path("M0 20 Q0 17 4 17 L28 17 L30 20 L30 27 L4 27 Q0 27 0 24Z", [(0, 17), (30, 27)])
    i.circle(27, 22, 3)
    i.poly([(30, 17), (50, 16), (66, 20), (54, 24), (40, 27), (30, 27)])
    return i


def knife_gut():
    i = Icon()
    i.rect(0, 18, 26, 8, 3)
    i.rect(25, 16, 4, 12, 1)
    i.path("M29 17 L42 17 Q44 13 48 14 L52 17 Q62 18 68 24 L29 27Z", [(29, 13), (68, 27)])  # gut hook
    return i


KNIVES = {"knife": knife, "knife_t": knife_t, "bayonet": bayonet, "knife_karambit": knife_karambit,
          "knife_butterfly": knife_butterfly, "knife_flip": knife_flip, "knife_gut": knife_gut}


# --- grenades (upright, 48 high) ---

def spoon(i, x_top, y_top):
    i.poly([(x_top, y_top), (x_top + 10, y_top), (x_top + 13, y_top + 4), (x_top + 13, y_top + 20), (x_top + 10, y_top + 20),
            (x_top + 10, y_top + 5)])
    i.ring(x_top - 2, y_top - 2, 3.5, 1.4)                              # pin ring


def flashbang():
    i = Icon()
    i.rect(4, 12, 16, 32, 3)
    i.rect(6, 8, 12, 5)
    spoon(i, 8, 6)
    for y in (18, 24, 30):
        i.rect(2, y, 20, 2.5, 1)                                        # ribs
    return i


def smokegrenade():
    i = Icon()
    i.holes([(3, 12), (21, 12), (21, 44), (3, 44)], [(6, 16), (18, 16), (18, 19), (6, 19)], [(6, 38), (18, 38), (18, 41), (6, 41)])
    i.rect(6, 8, 12, 5)
    spoon(i, 8, 6)
    return i


def hegrenade():
    i = Icon()
    i.ellipse(13, 30, 11, 13)
    i.rect(7, 12, 12, 6, 1)
    spoon(i, 9, 10)
    return i


def molotov():
    i = Icon()
    i.path("M9 20 L9 14 L17 14 L17 20 Q24 24 24 32 L24 44 Q24 46 22 46 L4 46 Q2 46 2 44 L2 32 Q2 24 9 20Z", [(2, 14), (24, 46)])
    i.rect(8, 10, 10, 5, 1)
    i.path("M13 10 Q8 4 12 0 Q13 5 17 3 Q19 8 13 10Z", [(8, 0), (19, 10)])  # burning rag
    return i


def incgrenade():
    i = Icon()
    i.holes([(3, 12), (21, 12), (21, 44), (3, 44)], [(5, 22), (19, 22), (19, 24.5), (5, 24.5)], [(5, 29), (19, 29), (19, 31.5), (5, 31.5)])
    i.rect(6, 8, 12, 5)
    spoon(i, 8, 6)
    i.path("M12 34 Q9 38 12 42 Q15 38 12 34Z", [(9, 34), (15, 42)])
    return i


def decoy():
    i = Icon()
    i.rect(4, 14, 16, 30, 8)
    i.rect(7, 8, 10, 7)
    spoon(i, 8, 6)
    for x in (7, 11, 15):
        i.rect(x, 30, 2, 9, 1)                                          # speaker slots
    return i


WEAPONS = {
    "hkp2000": hkp2000, "glock": glock, "p250": p250, "deagle": deagle, "fiveseven": fiveseven, "elite": elite,
    "tec9": tec9, "cz75a": cz75a, "usp_silencer": usp_silencer, "revolver": revolver,
    "mp7": mp7, "mp9": mp9, "bizon": bizon, "mac10": mac10, "ump45": ump45, "p90": p90, "mp5sd": mp5sd,
    "sawedoff": sawedoff, "nova": nova, "mag7": mag7, "xm1014": xm1014, "m249": m249, "negev": negev,
    "galilar": galilar, "famas": famas, "ak47": ak47, "m4a1": m4a1, "m4a1_silencer": m4a1_silencer,
    "ssg08": ssg08, "sg556": sg556, "aug": aug, "awp": awp, "scar20": scar20, "g3sg1": g3sg1,
    "taser": taser, "c4": c4,
    "decoy": decoy, "molotov": molotov, "incgrenade": incgrenade, "flashbang": flashbang,
    "smokegrenade": smokegrenade, "hegrenade": hegrenade,
}
WEAPONS.update(KNIVES)


# --- HUD glyphs, on a 32 x 32 square ---

def g_armor():
    i = Icon()
    i.path("M16 2 L28 6 L28 15 Q28 25 16 30 Q4 25 4 15 L4 6Z", [(4, 2), (28, 30)])  # shield
    return i


def g_helmet():
    i = Icon()
    i.path("M3 21 Q3 6 16 6 Q29 6 29 19 L29 23 L20 23 L20 19 L13 19 L13 25 L3 25Z", [(3, 6), (29, 25)])
    i.rect(20, 24, 10, 2.5, 1)                                          # brim
    return i


def g_health():
    i = Icon()
    i.rect(12, 3, 8, 26, 1.5)
    i.rect(3, 12, 26, 8, 1.5)
    return i


def g_kills():
    i = Icon()
    i.ring(16, 16, 11, 2.5)
    for x, y, w, h in ((15, 1, 2, 10), (15, 21, 2, 10), (1, 15, 10, 2), (21, 15, 10, 2)):
        i.rect(x, y, w, h)
    i.circle(16, 16, 2)
    return i


def g_assists():
    i = Icon()
    i.circle(11, 9, 5)
    i.path("M2 28 Q2 16 11 16 Q20 16 20 28Z", [(2, 16), (20, 28)])
    i.rect(23, 8, 3, 13)
    i.rect(18, 13, 13, 3)
    return i


def g_skull():
    i = Icon()
    i.holes([(16, 2), (25, 4), (28, 12), (27, 19), (23, 22), (23, 29), (9, 29), (9, 22), (5, 19), (4, 12), (7, 4)],
            [(8, 12), (14, 12), (14, 17), (9, 17)], [(18, 12), (24, 12), (23, 17), (18, 17)],
            [(15, 19), (17, 19), (18, 22), (14, 22)],
            [(12, 25), (13.5, 25), (13.5, 29), (12, 29)], [(18.5, 25), (20, 25), (20, 29), (18.5, 29)])
    return i


def g_defuse():
    i = Icon()  # wire cutters
    i.line(9, 4, 20, 19, 3.5)
    i.line(23, 4, 12, 19, 3.5)
    i.circle(16, 12, 2.6)
    i.ring(9, 24, 6, 2.4)
    i.ring(23, 24, 6, 2.4)
    return i


def g_blind():
    i = Icon()  # an eye struck through
    i.holes([(2, 16), (8, 9), (16, 7), (24, 9), (30, 16), (24, 23), (16, 25), (8, 23)],
            [(6, 16), (11, 12), (16, 11), (21, 12), (26, 16), (21, 20), (16, 21), (11, 20)])
    i.circle(16, 16, 3.5)
    i.line(4, 28, 28, 4, 3)
    return i


def g_headshot():
    i = Icon()
    i.path("M9 30 L9 23 Q4 20 4 13 Q4 3 15 3 Q27 3 27 13 L29 18 L26 19 L26 24 L20 25 L20 30Z", [(4, 3), (29, 30)])
    return i


def g_bomb():
    i = Icon()
    i.circle(14, 19, 11)
    i.rect(18, 6, 7, 5, 1)
    i.path("M22 6 Q24 1 29 2", [(22, 1), (29, 6)])
    i.line(22, 6, 25, 2, 1.8)
    i.line(25, 2, 29, 2.5, 1.8)
    return i


def g_smoke():
    i = Icon()
    for cx, cy, r in ((9, 19, 6), (16, 13, 8), (23, 18, 7), (14, 22, 6)):
        i.circle(cx, cy, r)
    i.rect(6, 20, 20, 5)
    return i


def g_fire():
    i = Icon()
    i.path("M16 2 Q22 10 24 14 Q26 10 25 7 Q31 14 29 21 Q27 30 16 30 Q5 30 3 21 Q2 14 8 9 Q8 14 11 16 Q10 8 16 2Z",
           [(2, 2), (30, 30)])
    return i


def g_timer():
    i = Icon()
    i.ring(16, 18, 12, 2.5)
    i.rect(13, 1, 6, 3, 1)
    i.rect(15, 3, 2, 4)
    i.path("M16 18 L16 9 A9 9 0 0 1 24 14Z", [(16, 9), (25, 18)])
    return i


def g_elimination():
    i = Icon()
    i.line(5, 5, 27, 27, 5)
    i.line(27, 5, 5, 27, 5)
    return i


def g_ammo():
    i = Icon()
    for x in (5, 13, 21):
        i.path("M%d 12 Q%d 2 %d 2 Q%d 2 %d 12Z" % (x, x, x + 3, x + 6, x + 6), [(x, 2), (x + 6, 12)])
        i.rect(x, 13, 6, 15, 0.5)
    return i


def g_star():
    i = Icon()
    pts = []
    for k in range(10):
        a = -math.pi / 2 + k * math.pi / 5
        r = 14 if k % 2 == 0 else 6
        pts.append((16 + r * math.cos(a), 17 + r * math.sin(a)))
    return i.poly(pts)


def g_money():
    i = Icon()  # a banknote
    i.holes([(2, 8), (30, 8), (30, 24), (2, 24)], [(4.5, 10.5), (27.5, 10.5), (27.5, 21.5), (4.5, 21.5)])
    i.circle(16, 16, 4)
    i.circle(8, 16, 1.5)
    i.circle(24, 16, 1.5)
    return i


GLYPHS = {"armor": g_armor, "helmet": g_helmet, "health": g_health, "kills": g_kills, "assists": g_assists,
          "skull": g_skull, "defuse": g_defuse, "blind": g_blind, "headshot": g_headshot, "bomb": g_bomb,
          "smoke": g_smoke, "fire": g_fire, "timer": g_timer, "elimination": g_elimination, "ammo": g_ammo,
          "star": g_star, "money": g_money}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "hud", "icons")
    os.makedirs(out, exist_ok=True)
    n = 0
    for name, draw in sorted(WEAPONS.items()):
        with open(os.path.join(out, name + ".svg"), "w") as f:
            f.write(draw().svg())
        n += 1
    for name, draw in sorted(GLYPHS.items()):
        with open(os.path.join(out, name + ".svg"), "w") as f:
            f.write(draw().svg(box=(0, 0, 32, 32)))
        n += 1
    print("%d icons in %s" % (n, os.path.normpath(out)), file=sys.stderr)


if __name__ == "__main__":
    main()
