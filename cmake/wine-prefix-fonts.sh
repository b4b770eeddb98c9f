#!/bin/sh
# Gives the Wine prefix in WINEPREFIX the fonts that the main window asks for, with the metrics
# they have on Windows: Wine's own Tahoma (regular and bold) and MS Sans Serif (the bitmap font
# sserife.fon), from the package fonts-wine. Without them Wine draws both with a wider stand-in
# (DejaVu Sans): "Envoyé par" runs under the author and the check boxes' captions are cut.
#
# A new prefix already names sserife.fon for "MS Sans Serif" in its registry, but its Fonts
# folder is empty: a link to each file is all it takes, and Wine reads that folder when each
# program starts. Safe to run again, and from tests that start together.
set -eu
: "${WINEPREFIX:?}"
fonts="${VIGILON_WINE_FONTS:-/usr/share/wine/fonts}"
folder="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$folder"
for file in tahoma.ttf tahomabd.ttf sserife.fon; do
  if [ ! -f "$fonts/$file" ]; then
    echo "$fonts/$file is missing (Debian package fonts-wine)" >&2
    exit 1
  fi
  # Another test may make the same link at the same moment.
  [ -e "$folder/$file" ] || ln -s "$fonts/$file" "$folder/$file" 2>/dev/null || [ -e "$folder/$file" ]
done
