#!/usr/bin/env bash
# Regenerates the tray icons with ImageMagick (Debian package imagemagick).
# Icon 169: agent active (green gauge). Icon 174: agent paused by the user
# (grey disc with pause bars). Each is drawn once at 256 px and scaled down,
# so the small sizes stay smooth. The PNGs are committed; the build only
# embeds them (resource/cmake/EmbedIcons.cmake).
set -euo pipefail
cd "$(dirname "$0")"
sizes="16 32 64"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Active: green disc, white gauge (a half ring as a polygon) with a needle
# pointing up-right and a round hub.
band=$(awk 'BEGIN { cx = 128; cy = 160; ro = 96; ri = 66; pi = atan2(0, -1);
  for (a = 180; a <= 360; a += 6) printf "%.1f,%.1f ", cx + ro * cos(a * pi / 180), cy + ro * sin(a * pi / 180);
  for (a = 360; a >= 180; a -= 6) printf "%.1f,%.1f ", cx + ri * cos(a * pi / 180), cy + ri * sin(a * pi / 180) }')
convert -size 256x256 xc:none \
  -fill '#1f8f4e' -stroke '#15663a' -strokewidth 8 -draw 'circle 128,128 128,8' \
  -stroke none -fill white -draw "polygon $band" \
  -draw 'polygon 118,152 138,168 186,100 180,94' \
  -draw 'circle 128,160 128,182' \
  "$tmp/169.png"

# Paused: grey disc, two white vertical bars.
convert -size 256x256 xc:none \
  -fill '#8a8f96' -stroke '#5f646a' -strokewidth 8 -draw 'circle 128,128 128,8' \
  -stroke none -fill white -draw 'roundrectangle 84,70 116,186 8,8' \
  -draw 'roundrectangle 140,70 172,186 8,8' \
  "$tmp/174.png"

for id in 169 174; do
  for s in $sizes; do
    convert "$tmp/$id.png" -filter Lanczos -resize ${s}x${s} -depth 8 -strip \
      -define png:exclude-chunks=date,time -define png:color-type=6 \
      "icon_${id}_${s}.png"
  done
done
