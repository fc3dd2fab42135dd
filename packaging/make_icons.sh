#!/usr/bin/env bash
# Draws the program icon into OUT/hicolor/NxN/apps/parla.png for the usual
# sizes: a blue rounded square with a white speech bubble and a camera lens in it.
set -euo pipefail

out=${1:?usage: make_icons.sh OUT}
# The real ImageMagick 6, as assets/make_assets.sh finds it.
im=${CONVERT:-}
if [ -z "$im" ]; then
    for c in convert-im6.q16 /usr/bin/convert convert; do
        if command -v "$c" >/dev/null 2>&1 && "$c" -version 2>/dev/null | grep -q ImageMagick; then
            im=$c
            break
        fi
    done
fi
if [ -z "$im" ]; then
    echo "make_icons.sh: ImageMagick's convert is needed (package imagemagick)" >&2
    exit 1
fi

for n in 16 24 32 48 64 128 256; do
    dir=$out/hicolor/${n}x${n}/apps
    mkdir -p "$dir"
    # Drawn at 256 and scaled down, so that every size shows the same picture.
    "$im" -size 256x256 xc:none \
        -fill '#1881FA' -draw 'roundrectangle 8,8 247,247 48,48' \
        -fill white -draw 'roundrectangle 40,56 216,176 28,28' \
        -draw 'polygon 76,170 76,222 124,172' \
        -fill '#1881FA' -draw 'circle 128,116 128,80' \
        -fill white -draw 'circle 128,116 128,100' \
        -resize "${n}x${n}" -strip -define png:exclude-chunks=date,time \
        "PNG32:$dir/parla.png"
done
