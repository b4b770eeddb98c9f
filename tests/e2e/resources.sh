#!/usr/bin/env bash
# What Vigilon.exe carries: only Windows' own DLLs among its imports, a GUI subsystem, its icon,
# and the version resource (1.0.0.0, Tolvane, French with code page 1252).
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
echo "passed"
