#!/usr/bin/env bash
# What Vigilon.exe carries: only Windows' own DLLs among its imports, a GUI subsystem, its icon
# and the window's pictures, each with an image of its own, and the version resource (1.0.0.0,
# Tolvane, French with code page 1252).
set -euo pipefail
export LC_ALL=C
: "${WINE_RUN:?}" "${VIGILON_EXE:?}" "${PROBE_EXE:?}" "${OBJDUMP:?}"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

headers="$("$OBJDUMP" -p "$VIGILON_EXE")"
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "not a GUI program"
imports="$(awk '/DLL Name:/ {print toupper($3)}' <<<"$headers" | sort -u)"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
# Windows' own libraries; msvcrt.dll is the C runtime every Windows ships.
allowed=" ADVAPI32.DLL GDI32.DLL KERNEL32.DLL MSVCRT.DLL SHELL32.DLL USER32.DLL VERSION.DLL WS2_32.DLL "
for dll in $imports; do
  [[ "$allowed" == *" $dll "* ]] || fail "imports $dll"
done
for dll in KERNEL32.DLL USER32.DLL SHELL32.DLL; do
  grep -qx "$dll" <<<"$imports" || fail "does not import $dll"
done

# Wine sees the root of the Unix file system as drive Z:.
exe="Z:${VIGILON_EXE//\//\\}"
version="$("$WINE_RUN" "$PROBE_EXE" version "$exe" | tr -d '\r')"
echo "$version"
for line in "file 1.0.0.0" "product 1.0.0.0" "translation 040c 1252" "CompanyName Tolvane" \
    "FileVersion 1.0.0.0" "ProductVersion 1.0.0.0" "OriginalFilename Vigilon.exe"; do
  grep -qxF "$line" <<<"$version" || fail "version resource lacks \"$line\""
done

# The program's own icon and the window's three pictures.
icons="$("$WINE_RUN" "$PROBE_EXE" icons "$exe" | tr -d '\r')"
[ "$icons" = "icons 4" ] || fail "$icons, not 4"

# Each icon's images are its own: two resource scripts numbering their images from 1 each once
# made the program icon and a tray picture share image 1, the linker keeping only one of them.
images="$("$WINE_RUN" "$PROBE_EXE" icon-images "$exe" | tr -d '\r')"
echo "$images"
grep -q "missing" <<<"$images" && fail "an icon refers to an image the file lacks"
groups="$(awk '$1 == "group" {print $2}' <<<"$images" | sort -nu | paste -sd ' ')"
[ "$groups" = "1 101 102 103" ] || fail "icons $groups, not 1 101 102 103"
entries="$(awk '$1 == "group" {print $4}' <<<"$images")"
[ "$(sort -u <<<"$entries" | wc -l)" = "$(wc -l <<<"$entries")" ] ||
  fail "icons share image numbers: $(paste -sd ' ' <<<"$entries")"
[ "images $(wc -l <<<"$entries")" = "$(grep '^images ' <<<"$images")" ] ||
  fail "$(grep '^images ' <<<"$images") for $(wc -l <<<"$entries") references"
hash_of() { awk -v g="$1" '$1 == "group" && $2 == g {print $8}' <<<"$images"; }
[ "$(hash_of 1)" = "$(hash_of 101)" ] || fail "the program icon is not the link-up picture"
[ "$(printf '%s\n' "$(hash_of 101)" "$(hash_of 102)" "$(hash_of 103)" | sort -u | wc -l)" = 3 ] ||
  fail "two of the window's pictures are the same"
echo "passed"
