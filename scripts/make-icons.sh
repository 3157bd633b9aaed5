#!/usr/bin/env bash
# Draws the application icon (a rounded indigo square with a white "P") and
# writes every size the bundle carries into icons/. Run it again after
# changing the artwork; the results are committed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/icons"
convert=/usr/bin/convert
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The master at 1024 pixels.
"$convert" -size 1024x1024 xc:none -fill '#4F46E5' -draw 'roundrectangle 64,64 959,959 200,200' \
  -font DejaVu-Sans-Bold -pointsize 700 -fill white -gravity center -annotate +24+30 'P' \
  "PNG32:$work/master.png"

size() { "$convert" "$work/master.png" -resize "$1x$1" -strip "PNG32:$2"; }
size 32 "$out/32x32.png"
size 128 "$out/128x128.png"
size 256 "$out/128x128@2x.png"
for s in 16 24 32 48 64 256; do size "$s" "$work/ico-$s.png"; done
"$convert" "$work"/ico-{16,24,32,48,64,256}.png "$out/icon.ico"

# An Apple icon file: the "icns" header, then one entry per size, each a type
# code, a big-endian length that counts its 8-byte header, and PNG data.
be32() { printf "\\$(printf %03o $(($1 >> 24 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 & 255)))"; }
: >"$work/body"
for entry in ic07:128 ic08:256 ic09:512 ic10:1024; do
  type=${entry%%:*} px=${entry##*:}
  size "$px" "$work/$type.png"
  len=$(($(stat -c %s "$work/$type.png") + 8))
  { printf %s "$type"; be32 "$len"; cat "$work/$type.png"; } >>"$work/body"
done
{ printf icns; be32 $(($(stat -c %s "$work/body") + 8)); cat "$work/body"; } >"$out/icon.icns"
echo "icons written to $out"
