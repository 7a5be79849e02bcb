#!/usr/bin/env bash
# Draws the window's images into qml/ with ImageMagick (Debian's imagemagick package).
# Every picture is drawn at twice the size the window shows it, so it stays crisp when Qt
# scales it down (and on a high-DPI screen). Re-run after changing a colour or a shape;
# the results are committed beside the documents.
set -euo pipefail
cd "$(dirname "$0")/../qml"

BLUE="#036EB7"       # the window's own blue
BLUE_HOT="#2B8ED6"   # the same, lit (pointer over a control)
RED="#D9453B"        # stop
RED_HOT="#EE6A60"
GREY="#B4BFC9"       # disabled tone
PALE="#E9F5FF"       # a receiver's screen

canvas() { echo "-size ${1}x${1} xc:none"; }
# no time stamps or other text chunks: the same drawing gives the same bytes
PNG_OUT=(-strip -define png:exclude-chunks=date,time)

# ---- search animation: eight dots on a ring, a bright head with a fading tail ----
# 60x60 (shown 30x30). Frame n has its head on dot n-1, counted clockwise from the top.
for n in 1 2 3 4 5 6 7 8; do
  args=()
  for d in 0 1 2 3 4 5 6 7; do
    back=$(( (n - 1 - d + 8) % 8 ))          # how many steps behind the head this dot is
    case $back in
      0) a=1.0; r=5.5 ;; 1) a=0.8; r=5.0 ;; 2) a=0.6; r=4.5 ;; 3) a=0.45; r=4.0 ;;
      *) a=0.3; r=3.5 ;;
    esac
    # centre and a point on the edge
    read -r cx cy ex < <(awk -v d="$d" -v r="$r" 'BEGIN { t = d * 3.14159265 / 4;
      cx = sprintf("%.2f", 30 + 21 * sin(t)); printf "%s %.2f %.2f\n", cx, 30 - 21 * cos(t), cx + r }')
    args+=(-fill "rgba(255,255,255,$a)" -draw "circle $cx,$cy $ex,$cy")
  done
  convert $(canvas 60) "${args[@]}" "${PNG_OUT[@]}" "PNG32:$n-02.png"
done

# ---- gear: a ring with eight teeth and an open hub ----
gear() {  # colour file
  local teeth=()
  for d in 0 1 2 3 4 5 6 7; do
    read -r x0 y0 x1 y1 < <(awk -v d="$d" 'BEGIN { t = d * 3.14159265 / 4;
      printf "%.2f %.2f %.2f %.2f\n", 30 + 15 * sin(t), 30 - 15 * cos(t), 30 + 25 * sin(t), 30 - 25 * cos(t) }')
    teeth+=(-draw "line $x0,$y0 $x1,$y1")
  done
  convert $(canvas 60) -fill none -stroke "$1" -strokewidth 8 "${teeth[@]}" \
    -strokewidth 7 -draw "circle 30,30 30,14.5" "${PNG_OUT[@]}" "PNG32:$2"
}
gear white ic_menu_setting.png
gear "$BLUE" configure.png

# ---- close: a cross with round ends, 40x40 (shown 20x20) ----
convert $(canvas 40) -fill none -stroke white -strokewidth 4.5 -draw "stroke-linecap round" \
  -draw "line 11,11 29,29" -draw "line 29,11 11,29" "${PNG_OUT[@]}" "PNG32:close_normal.png"

# ---- host: a receiver's screen on a stand, 120x120 (shown 60x60) ----
convert $(canvas 120) -stroke "$BLUE" -strokewidth 6 -fill "$PALE" \
  -draw "roundrectangle 16,22 104,80 7,7" \
  -stroke none -fill "$BLUE" -draw "rectangle 54,82 66,94" \
  -draw "roundrectangle 38,93 82,100 3,3" "${PNG_OUT[@]}" "PNG32:host.png"

# ---- play and stop: a white glyph on a round badge, 120x120 (shown 60x60) ----
play() {  # colour file
  convert $(canvas 120) -fill "$1" -draw "circle 60,60 60,20" \
    -fill white -stroke white -strokewidth 4 -draw "stroke-linejoin round" \
    -draw "polygon 51,43 51,77 78,60" "${PNG_OUT[@]}" "PNG32:$2"
}
stop() {  # colour file
  convert $(canvas 120) -fill "$1" -draw "circle 60,60 60,20" \
    -fill white -draw "roundrectangle 46,46 74,74 3,3" "${PNG_OUT[@]}" "PNG32:$2"
}
play "$BLUE" play.png
play "$BLUE_HOT" play_hot.png
play "$GREY" play_disable.png
stop "$RED" stop.png
stop "$RED_HOT" stop_hot.png
stop "$GREY" stop_disable.png

# ---- cast glyph: a screen whose lower-left corner sends waves ----
# Drawn on a size x size canvas in the given colour; used by the mirror button and the logo.
# Only straight two-point lines and whole circles are drawn: the waves are rings cut down to
# their quarter by a mask.
cast_glyph() {  # size colour strokewidth output
  local s=$1 c=$2 sw=$3
  # the screen's corners, and the right edges of the two waves and of the dot at (x0, y1)
  local x0 y0 x1 y1 xm ym e1 e2 edot
  read -r x0 y0 x1 y1 xm ym e1 e2 edot < <(awk -v s="$s" 'function f(v) { return sprintf("%.1f", v) }
    BEGIN { u = s / 60; x0 = f(12*u);
    printf "%s %s %s %s %s %s %.1f %.1f %.1f\n", x0, f(14*u), f(48*u), f(44*u), f(30*u), f(24*u),
           x0 + f(8*u), x0 + f(17*u), x0 + f(3.8*u) }')
  convert $(canvas "$s") -fill none -stroke "$c" -strokewidth "$sw" \
    -draw "circle $x0,$y1 $e1,$y1" -draw "circle $x0,$y1 $e2,$y1" \
    \( $(canvas "$s") -fill white -draw "rectangle $x0,0 $s,$y1" \) -compose DstIn -composite \
    -compose Over -fill none -stroke "$c" -strokewidth "$sw" -draw "stroke-linecap round" \
    -draw "line $x0,$y0 $x1,$y0" -draw "line $x1,$y0 $x1,$y1" -draw "line $x1,$y1 $xm,$y1" \
    -draw "line $x0,$y0 $x0,$ym" \
    -stroke none -fill "$c" -draw "circle $x0,$y1 $edot,$y1" \
    "${PNG_OUT[@]}" "PNG32:$4"
}

# ip-mirror: a blue tile with the white cast glyph, 60x60 (shown 30x30)
cast_glyph 60 white 4 glyph60.png
convert $(canvas 60) -fill "$BLUE" -draw "roundrectangle 1,1 58,58 9,9" glyph60.png \
  -composite "${PNG_OUT[@]}" "PNG32:ip-mirror.png"
rm -f glyph60.png

# TALVO logo and the window icon: the same tile at 256x256; the icon holds 16 to 256
cast_glyph 256 white 16 glyph256.png
convert $(canvas 256) -fill "$BLUE" -draw "roundrectangle 4,4 251,251 44,44" glyph256.png \
  -composite "${PNG_OUT[@]}" "PNG32:TALVO.png"
rm -f glyph256.png
convert TALVO.png -define icon:auto-resize=256,48,32,16 plorimax.ico

echo "images written to $(pwd)"
