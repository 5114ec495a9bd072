#!/usr/bin/env bash
# Remakes the sample photos (small 24-bit bitmaps) with ImageMagick (apt: imagemagick).
set -euo pipefail
cd "$(dirname "$0")"
IM=/usr/bin/convert-im6.q16
"$IM" -size 30x40 gradient:'#d8b090-#304060' -type TrueColor BMP3:1_card_valid.bmp
"$IM" -size 30x40 gradient:'#a0c0e0-#603020' -type TrueColor BMP3:2_passport_uv_fail.bmp
"$IM" -size 30x40 gradient:'#e0e0a0-#205020' -type TrueColor BMP3:3_card_expired.bmp
