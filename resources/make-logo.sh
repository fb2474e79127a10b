#!/usr/bin/env bash
# Draws the window's logo and the application icon with ImageMagick:
#   logo.png     340 x 50, the instrument's name as a white word mark on a
#                transparent background (the layout shows it on the red panel);
#   appicon.png  48 x 48, a white "V4" on the panel's red, with rounded corners.
# The PNGs are kept in the repository; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"

convert=/usr/bin/convert
[ -x "$convert" ] || { echo "make-logo.sh: needs ImageMagick (apt-get install imagemagick)" >&2; exit 1; }
bold=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
light=$(fc-match -f '%{file}' 'DejaVu Sans:extralight')
[ -n "$light" ] || light=$(fc-match -f '%{file}' 'DejaVu Sans')

# Same bytes on every run: no time stamps, no text chunks.
png_options=(-strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt -define png:color-type=6)

# "ARVIK" bold, "VELMO 4" light, side by side, centred in 340 x 50.
"$convert" -background none -fill white \
  \( -font "$bold" -pointsize 30 -kerning 2 label:'ARVIK' \) \
  \( -size 12x1 xc:none +size \) \
  \( -font "$light" -pointsize 30 -kerning 2 label:'VELMO 4' \) \
  +append -trim +repage \
  -gravity center -extent 340x50 \
  "${png_options[@]}" PNG32:logo.png

"$convert" -size 48x48 xc:none -fill '#b31515' -draw 'roundrectangle 0,0 47,47 8,8' \
  \( +size -background none -fill white -font "$bold" -pointsize 26 label:'V4' \) \
  -gravity center -composite \
  "${png_options[@]}" PNG32:appicon.png
