#!/usr/bin/env bash
# Makes the bitmap files of the Idvista photo tests with ImageMagick (apt: imagemagick), so
# that the bitmaps come from a writer other than our own code. The files are kept in the
# repository; this script only remakes them. A few forms ImageMagick does not write are
# derived from its files by changing header fields only (patch_bmp.py).
set -euo pipefail
cd "$(dirname "$0")"
IM=${IM:-convert-im6.q16}
command -v "$IM" >/dev/null || IM=/usr/bin/convert-im6.q16

# 1, 4 and 8 bits per pixel with the number of colours in the header ...
"$IM" -size 9x7 pattern:checkerboard -type Bilevel BMP3:bits1.bmp
"$IM" -size 13x5 gradient:red-blue -colors 16 BMP3:bits4.bmp
"$IM" -size 10x10 xc: -fx '(i+j*10)/99' -type Palette -compress None BMP3:bits8.bmp
"$IM" -size 16x16 xc: -fx '(i+j*16)/255' -type Palette -compress None BMP3:bits8full.bmp
# ... and without it (full colour tables, count field 0).
python3 patch_bmp.py colours0 bits1.bmp bits1_nocount.bmp
python3 patch_bmp.py colours0 bits4.bmp bits4_nocount.bmp
python3 patch_bmp.py colours0 bits8full.bmp bits8_nocount.bmp
python3 patch_bmp.py used100 bits8.bmp bits8_used100.bmp
rm -f bits8full.bmp
# 24 bits, bottom row first (a width whose rows are padded) and top row first.
"$IM" -size 21x26 gradient:'#c08040-#204080' -type TrueColor BMP3:bits24.bmp
python3 patch_bmp.py topdown bits24.bmp bits24_topdown.bmp
# The 12-byte core header (8 bits, three-byte colour entries).
"$IM" -size 13x5 xc: -fx '(i+j*13)/64' -type Palette -compress None BMP2:core8.bmp
# The 124-byte header, 24 bits and 16 bits with colour masks inside the header.
"$IM" -size 21x26 gradient:'#c08040-#204080' -type TrueColor BMP:v5.bmp
"$IM" -size 7x5 gradient:red-blue -define bmp:subtype=RGB565 BMP:v5_bitfields.bmp
# The 40-byte header with bit-field compression: three masks follow the header.
python3 patch_bmp.py info40 v5_bitfields.bmp info_bitfields.bmp
