#!/usr/bin/env bash
# Draws the panel's logo: a rounded indigo square with a white "P", 548x548 RGBA.
# The result is committed; run this only to redraw it.
set -euo pipefail
out="$(dirname "$0")/../src/assets/logo.png"
convert -size 548x548 xc:none \
  -fill '#4F46E5' -draw 'roundrectangle 0,0 547,547 124,124' \
  -fill white -font DejaVu-Sans-Bold -pointsize 360 -gravity center \
  -annotate -4+6 'P' \
  -strip -define png:color-type=6 "PNG32:$out"
