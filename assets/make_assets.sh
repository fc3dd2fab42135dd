#!/usr/bin/env bash
# Makes the pictures the room client and the lobby load, into the folder given
# (default: ./out). Every picture is drawn here from plain shapes and the
# DejaVu font, so the same inputs always give the same files.
#
#   face/0.bmp..face/20.bmp       member faces, 32 x 32, 24-bit BMP
#   title/t1..t20.gif             title marks, 16 x 16
#   title/v1..v31.gif             VIP marks, 16 x 16
#   title/r1..r7.gif, r128.gif,   role marks, 16 x 16
#   title/r_z.gif                 (r_z: the host of a live room)
#   res/has_video.bmp             camera mark, 16 x 16
#   res/<id>.bmp                  window icon, video placeholders and button pictures, by
#                                 resource number
#   emotions/1..82.gif            emoticons, 24 x 24
#   glyphpack/G1..G82.gif         the image library that chat refers to (res://glyphpack.dll/G%d.gif)
#
# With --icons, only the program icon instead, for the desktop, into
# OUT/hicolor/NxN/apps/parla.png for the usual sizes: a blue rounded square with a
# white speech bubble and a camera lens in it.
#
#   make_assets.sh [--icons] [OUT]
set -euo pipefail

icons=
if [ "${1:-}" = --icons ]; then
    icons=1
    shift
fi
out=${1:-out}
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# The real ImageMagick 6, also where another "convert" comes first on PATH.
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
    echo "make_assets.sh: ImageMagick's convert is needed (package imagemagick)" >&2
    exit 1
fi

if [ -n "$icons" ]; then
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
    exit 0
fi

if [ ! -r "$font" ]; then
    echo "make_assets.sh: $font is needed (package fonts-dejavu-core)" >&2
    exit 1
fi

mkdir -p "$out/face" "$out/title" "$out/res" "$out/emotions" "$out/glyphpack"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A colour on the hue circle, spread so that neighbours differ: hue n * 137.5 degrees.
hue_colour() {
    awk -v n="$1" -v s="${2:-0.75}" -v l="${3:-0.55}" 'BEGIN {
        h = (n * 137.508) % 360 / 60; c = (1 - (2 * l - 1 < 0 ? 1 - 2 * l : 2 * l - 1)) * s
        x = c * (1 - ((h % 2) - 1 < 0 ? 1 - (h % 2) : (h % 2) - 1)); m = l - c / 2
        if (h < 1) { r = c; g = x; b = 0 } else if (h < 2) { r = x; g = c; b = 0 }
        else if (h < 3) { r = 0; g = c; b = x } else if (h < 4) { r = 0; g = x; b = c }
        else if (h < 5) { r = x; g = 0; b = c } else { r = c; g = 0; b = x }
        printf "rgb(%d,%d,%d)", (r + m) * 255, (g + m) * 255, (b + m) * 255 }'
}

# -strip everywhere: no time stamps or other varying chunks in the files.
im() { "$im" "$@"; }
export MAGICK_THREAD_LIMIT=1

# Runs a command in the background, at most $jobs at a time.
max_jobs=${ASSET_JOBS:-$(nproc)}
bg() {
    "$@" &
    while (($(jobs -rp | wc -l) >= max_jobs)); do
        wait -n
    done
}

# A round glyph: size, fill, text, point size, output file (GIF, transparent outside).
circle_gif() {
    local size=$1 fill=$2 text=$3 pt=$4 file=$5
    im -size "${size}x${size}" xc:none -fill "$fill" -stroke black -strokewidth 1 \
        -draw "circle $((size / 2)),$((size / 2)) $((size / 2)),1" \
        -font "$font" -pointsize "$pt" -fill white -stroke none -gravity center \
        -annotate +0+0 "$text" -strip "GIF:$file"
}

# A square mark with a letter and a number.
mark_gif() {
    local fill=$1 text=$2 pt=$3 file=$4
    im -size 16x16 xc:none -fill "$fill" -stroke black -strokewidth 1 \
        -draw "roundrectangle 0,0 15,15 3,3" \
        -font "$font" -pointsize "$pt" -fill white -stroke none -gravity center \
        -annotate +0+0 "$text" -strip "GIF:$file"
}

# Member faces: a head on a coloured background, the number on the shoulders.
for n in $(seq 0 20); do
    back=$(hue_colour "$n" 0.6 0.7)
    bg im -size 32x32 "xc:$back" -fill "rgb(250,220,190)" -stroke black -strokewidth 1 \
        -draw "circle 16,12 16,4" -fill "$(hue_colour "$n" 0.8 0.35)" \
        -draw "ellipse 16,32 12,10 180,360" \
        -font "$font" -pointsize 9 -fill white -stroke none -gravity south \
        -annotate +0+1 "$n" -strip -type TrueColor "BMP3:$out/face/$n.bmp"
done

# Title, VIP and role marks.
for n in $(seq 1 20); do
    bg mark_gif "$(hue_colour "$n" 0.7 0.45)" "$n" 8 "$out/title/t$n.gif"
done
for n in $(seq 1 31); do
    bg mark_gif "rgb(200,150,0)" "$n" 8 "$out/title/v$n.gif"
done
for n in $(seq 1 7); do
    bg mark_gif "rgb(40,90,200)" "$n" 9 "$out/title/r$n.gif"
done
bg mark_gif "rgb(200,30,30)" "S" 10 "$out/title/r128.gif"
bg mark_gif "rgb(230,60,160)" "Z" 10 "$out/title/r_z.gif"

# Camera mark drawn on a member's picture.
im -size 16x16 xc:white -fill "rgb(40,40,40)" -stroke none \
    -draw "roundrectangle 1,4 10,12 1,1" -draw "polygon 11,8 15,4 15,12" \
    -fill "rgb(90,200,90)" -draw "circle 5,8 5,6" -strip -type TrueColor "BMP3:$out/res/has_video.bmp"

# The programs' window icon (resource 128), 32 x 32.
bg im -size 32x32 xc:white -fill "rgb(245,120,255)" -stroke "rgb(120,40,140)" -strokewidth 2 \
    -draw "roundrectangle 1,1 30,30 6,6" -font "$font" -pointsize 20 -fill white -stroke none \
    -gravity center -annotate +0+0 "P" -strip -type TrueColor "BMP3:$out/res/128.bmp"

# Button pictures on the transparent colour magenta: id, width, height, fill, label, point size.
button() {
    local id=$1 w=$2 h=$3 fill=$4 label=$5 pt=$6
    bg im -size "${w}x${h}" xc:magenta -fill "$fill" -stroke "rgb(60,60,60)" -strokewidth 1 \
        -draw "roundrectangle 0,0 $((w - 1)),$((h - 1)) 4,4" \
        -font "$font" -pointsize "$pt" -fill white -stroke none -gravity center \
        -annotate +0+0 "$label" -strip -type TrueColor "BMP3:$out/res/$id.bmp"
}
button 139 48 18 "rgb(90,120,200)" "Font" 9      # chat: font
button 148 48 18 "rgb(230,150,30)" "Smile" 9     # chat: emoticons
button 149 48 18 "rgb(220,60,120)" "Flower" 8    # chat: flower
button 150 48 18 "rgb(160,80,200)" "Gift" 9      # chat: gift
button 167 52 50 "rgb(60,160,90)" "Send" 11      # chat: send
button 170 76 26 "rgb(90,120,200)" "Video set" 9 # mic panel: video settings
button 179 100 24 "rgb(230,120,30)" "Horn" 10    # broadcast strip: publish a horn
button 181 74 26 "rgb(90,120,200)" "Preview" 9   # mic panel: preview
button 230 49 26 "rgb(200,60,60)" "Off" 10       # mic panel: leave the mic (queued or holding)
button 231 49 26 "rgb(60,160,90)" "Mic" 10       # mic panel: queue for the mic

# Small 16 x 16 icons on magenta: speaker (172), microphone (173), sound on/muted
# (270/271), picture shown/hidden (280/281).
icon() {
    local id=$1
    shift
    bg im -size 16x16 xc:magenta -stroke none "$@" -strip -type TrueColor "BMP3:$out/res/$id.bmp"
}
speaker=(-fill "rgb(40,40,40)" -draw "rectangle 2,6 5,10" -draw "polygon 5,6 9,2 9,14 5,10")
icon 172 "${speaker[@]}" -fill none -stroke "rgb(40,40,40)" -draw "arc 8,4 14,12 -60,60"
icon 173 -fill "rgb(40,40,40)" -draw "roundrectangle 6,1 10,10 2,2" -fill none \
    -stroke "rgb(40,40,40)" -draw "arc 4,5 12,12 0,180" -draw "line 8,12 8,15"
icon 270 "${speaker[@]}" -fill none -stroke "rgb(30,130,30)" -draw "arc 8,4 14,12 -60,60"
icon 271 "${speaker[@]}" -fill none -stroke "rgb(200,30,30)" -strokewidth 2 \
    -draw "line 10,5 15,11" -draw "line 15,5 10,11"
icon 280 -fill "rgb(40,40,40)" -draw "roundrectangle 1,4 10,12 1,1" -draw "polygon 11,8 15,4 15,12"
icon 281 -fill "rgb(40,40,40)" -draw "roundrectangle 1,4 10,12 1,1" -draw "polygon 11,8 15,4 15,12" \
    -fill none -stroke "rgb(200,30,30)" -strokewidth 2 -draw "line 1,1 15,15"

# Video placeholders, 320 x 240: free mic, switched off, locked; 200-202 for the
# large window, 210-212 for the small ones.
placeholder() {
    local id=$1 bg=$2 label=$3
    bg im -size 320x240 "gradient:$bg-black" -fill none -stroke "rgb(200,200,200)" -strokewidth 3 \
        -draw "roundrectangle 110,80 190,150 8,8" -draw "polygon 190,115 230,85 230,145" \
        -font "$font" -pointsize 20 -fill white -stroke none -gravity south \
        -annotate +0+30 "$label" -strip -type TrueColor "BMP3:$out/res/$id.bmp"
}
for base in 200 210; do
    placeholder $((base + 0)) "rgb(40,90,160)" "Free mic"
    placeholder $((base + 1)) "rgb(70,70,70)" "Mic off"
    placeholder $((base + 2)) "rgb(150,60,40)" "Locked mic"
done

# Emoticons and the image library: numbered coloured circles. The library holds
# the same picture under G<n>.gif, so what the sender picked is what others see.
for n in $(seq 1 82); do
    bg circle_gif 24 "$(hue_colour "$n")" "$n" 10 "$out/emotions/$n.gif"
done
# A picture that failed fails the script.
for pid in $(jobs -p); do
    wait "$pid"
done
for n in $(seq 1 82); do
    cp "$out/emotions/$n.gif" "$out/glyphpack/G$n.gif"
done
