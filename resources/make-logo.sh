#!/usr/bin/env bash
# Draws the window's logo and the application icon:
#   logo.svg     340 x 50, the instrument's name as a white word mark on a
#                transparent background (the layout shows it on the red panel),
#                as outlines of the font's glyphs (python3-fonttools), so that
#                it renders alike on every machine. The build renders it with
#                rsvg-convert at 1x, 1.5x and 2x (logo.png, logo@1.5x.png,
#                logo@2x.png), and the window shows the one for its scale;
#   appicon.png  48 x 48, a white "V4" on the panel's red, with rounded
#                corners (ImageMagick).
# Both are kept in the repository; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"

convert=/usr/bin/convert
[ -x "$convert" ] || { echo "make-logo.sh: needs ImageMagick (apt-get install imagemagick)" >&2; exit 1; }
/usr/bin/python3 -c 'import fontTools' 2>/dev/null ||
  { echo "make-logo.sh: needs fontTools (apt-get install python3-fonttools)" >&2; exit 1; }
bold=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
light=$(fc-match -f '%{file}' 'DejaVu Sans:extralight')
[ -n "$light" ] || light=$(fc-match -f '%{file}' 'DejaVu Sans')

# Same bytes on every run: no time stamps, no text chunks.
png_options=(-strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt -define png:color-type=6)

# "ARVIK" bold, "VELMO 4" extra light, 30 pixels high with 2 pixels between
# letters and 12 between the words, the ink centred in 340 x 50.
/usr/bin/python3 - "$bold" "$light" >logo.svg <<'PYTHON'
import sys
from fontTools.ttLib import TTFont
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.transformPen import TransformPen

W, H, SIZE, KERN, GAP = 340, 50, 30.0, 2.0, 12.0

def run(font_file, text, x0):
    font = TTFont(font_file)
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    scale = SIZE / font["head"].unitsPerEm
    x = x0
    out = []
    for ch in text:
        name = cmap[ord(ch)]
        t = (scale, 0, 0, -scale, x, 0)
        out.append((name, glyphs, t))
        x += hmtx[name][0] * scale + KERN
    return out, x - KERN

bold, light = sys.argv[1], sys.argv[2]
a, end = run(bold, "ARVIK", 0.0)
b, _ = run(light, "VELMO 4", end + GAP)
parts = a + b
bp = BoundsPen(None)
for name, glyphs, t in parts:
    glyphs[name].draw(TransformPen(bp, t))
xmin, ymin, xmax, ymax = bp.bounds
dx = (W - (xmax - xmin)) / 2 - xmin
dy = (H - (ymax - ymin)) / 2 - ymin
paths = []
for name, glyphs, (sx, _, _, sy, tx, ty) in parts:
    pen = SVGPathPen(None, ntos=lambda v: ("%.2f" % v).rstrip("0").rstrip("."))
    glyphs[name].draw(TransformPen(pen, (sx, 0, 0, sy, tx + dx, ty + dy)))
    d = pen.getCommands()
    if d:
        paths.append(d)
print('<?xml version="1.0" encoding="UTF-8"?>')
print(f'<!-- The window\'s logo: the instrument\'s name as a white word mark on a transparent\n'
      f'     background, {W} x {H} logical pixels. Made by make-logo.sh from DejaVu Sans. -->')
print(f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">')
print('  <path fill="#ffffff" d="' + " ".join(paths) + '"/>')
print('</svg>')
PYTHON

"$convert" -size 48x48 xc:none -fill '#b31515' -draw 'roundrectangle 0,0 47,47 8,8' \
  \( +size -background none -fill white -font "$bold" -pointsize 26 label:'V4' \) \
  -gravity center -composite \
  "${png_options[@]}" PNG32:appicon.png
