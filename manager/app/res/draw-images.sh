#!/usr/bin/env bash
# Draws the manager's pictures (the PNG resources of VemoManager.rc) from
# plain shapes with ImageMagick (tools/setup.sh installs it); no font and no
# outside artwork is used. Run it from anywhere after changing a picture and
# commit the PNGs it writes beside this script:
#   bash manager/app/res/draw-images.sh
set -euo pipefail
cd "$(dirname "$0")"

# Reproducible files: no time stamps or other chunks that change per run.
out() { convert "$@" -define png:exclude-chunks=date,time -strip "PNG32:$_name"; }

BRAND='rgb(6,88,154)'       # the links' and separators' colour
BRAND_LIGHT='rgb(28,118,190)'

# 205: the main page's header band, 503 x 64: the brand colour with a soft
# light falling from the upper right and two faint arcs.
_name=header.png out -size 503x64 "gradient:$BRAND_LIGHT-$BRAND" \
    -fill 'rgba(255,255,255,0.06)' -draw 'circle 470,-40 470,60' \
    -fill none -stroke 'rgba(255,255,255,0.10)' -strokewidth 2 \
    -draw 'arc 300,-120 640,140 100,200' -draw 'arc 360,-90 600,110 100,200'

# 211 and 209: the header's About and close buttons, three 28 x 28 frames
# each (normal, hover, pressed), opaque: each frame is the header's own
# piece under the button (at x 447 and 475) with the state's shade and the
# glyph, so a frame painted over another leaves nothing of the first.
button_strip() {
    local x=$1 glyph=$2
    local frames=()
    local shade
    for shade in 'rgba(0,0,0,0)' 'rgba(255,255,255,0.18)' 'rgba(0,0,0,0.22)'; do
        frames+=( '(' header.png -crop "28x28+$x+0" +repage -fill "$shade" -draw 'rectangle 0,0 27,27'
                  -fill none -stroke white -strokewidth 2 -draw "$glyph" ')' )
    done
    out "${frames[@]}" +append
}
# A ring with a dot and a stem: information.
_name=about_button.png button_strip 447 'circle 14,14 14,6 fill white stroke none circle 14,10 14,11.2 rectangle 13,13 15,19'
# Two crossing strokes.
_name=close_button.png button_strip 475 'line 9,9 19,19 line 19,9 9,19'

# 206 and 216: a token, 60 x 76: the plug on top, the body with a light
# edge and the status light; the locked one greyed with a padlock.
token() {
    local body=$1 edge=$2
    shift 2
    out -size 60x76 xc:none \
        -fill 'rgb(196,200,206)' -stroke 'rgb(150,156,164)' -strokewidth 1 -draw 'roundrectangle 19,2 40,20 2,2' \
        -fill 'rgb(120,126,134)' -stroke none -draw 'rectangle 24,7 27,11' -draw 'rectangle 32,7 35,11' \
        -fill "$body" -stroke "$edge" -strokewidth 1 -draw 'roundrectangle 10,18 49,73 9,9' \
        -fill 'rgba(255,255,255,0.18)' -stroke none -draw 'roundrectangle 14,22 24,69 5,5' \
        -fill 'rgba(0,0,0,0.18)' -draw 'circle 30,52 30,58' \
        "$@"
}
_name=token.png token "$BRAND_LIGHT" "$BRAND" -fill 'rgb(120,230,140)' -draw 'circle 30,30 30,33'
_name=token_locked.png token 'rgb(150,154,160)' 'rgb(110,114,120)' \
    -fill none -stroke 'rgb(226,39,39)' -strokewidth 3 -draw 'arc 22,30 38,50 180,360' \
    -stroke none -fill 'rgb(226,39,39)' -draw 'roundrectangle 19,40 41,60 3,3' \
    -fill white -draw 'circle 30,48 30,50' -draw 'rectangle 29,49 31,55'

# 207: a certificate, 16 x 16: a sheet with text lines and a seal.
_name=certificate.png out -size 16x16 xc:none \
    -fill white -stroke 'rgb(150,156,164)' -strokewidth 1 -draw 'rectangle 1,2 14,12' \
    -stroke 'rgb(170,176,184)' -draw 'line 3,5 12,5' -draw 'line 3,7 9,7' \
    -stroke none -fill 'rgb(6,88,154)' -draw 'polygon 9,12 9,15 10.5,14 12,15 12,12' \
    -fill 'rgb(226,120,40)' -draw 'circle 10.5,10.5 10.5,8'

# 210: the empty list, 279 x 97: a token on its way into a port, in the
# soft grey of the text under it.
_name=no_device.png out -size 279x97 xc:none \
    -fill none -stroke 'rgb(206,206,199)' -strokewidth 3 \
    -draw 'roundrectangle 40,30 130,66 10,10' -draw 'line 130,40 150,40' -draw 'line 130,56 150,56' \
    -draw 'line 150,40 150,56' \
    -stroke 'rgb(206,206,199)' -strokewidth 2 -draw 'line 162,48 186,48' -draw 'line 178,42 186,48' \
    -draw 'line 178,54 186,48' \
    -strokewidth 3 -draw 'rectangle 196,34 240,62' -fill 'rgb(206,206,199)' -draw 'rectangle 204,42 232,54'

# 217 to 220: the message page's icons, 16 x 16: failure (red, a cross),
# success (green, a tick), warning (amber, a bar and a dot), information
# (blue, a dot and a stem).
badge() {
    local colour=$1 glyph=$2
    out -size 16x16 xc:none -fill "$colour" -stroke none -draw 'circle 7.5,7.5 7.5,0.5' \
        -fill none -stroke white -strokewidth 2 -draw "$glyph"
}
_name=message_failure.png badge 'rgb(226,39,39)' 'line 5,5 10,10 line 10,5 5,10'
_name=message_success.png badge 'rgb(60,179,113)' 'polyline 4,8 7,11 12,5'
_name=message_warning.png badge 'rgb(255,165,0)' 'line 7.5,3.5 7.5,8 fill white stroke none circle 7.5,11.5 7.5,12.7'
_name=message_info.png badge 'rgb(64,144,224)' 'line 7.5,7 7.5,12 fill white stroke none circle 7.5,4 7.5,5.2'
