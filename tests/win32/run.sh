#!/usr/bin/env bash
# A Windows build's tests under Wine, against the Linux build:
#
#     tests/win32/run.sh LINUX_BUILD WINDOWS_BUILD [i686|x86_64]
#
# The kind (default i686) says which Windows build WINDOWS_BUILD is: the
# 32-bit one or the 64-bit one; each runs in a Wine prefix of its own kind.
# PE checks of every .AEX, renders of every effect compared with the Linux
# build's, the brush lookup by module file name, and the About box and the
# message box on a virtual display. Needs wine (32-bit, and 64-bit for
# x86_64), Xvfb and python3.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
linux_build="$(cd "${1:?LINUX_BUILD}" && pwd)"
win32_build="$(cd "${2:?WINDOWS_BUILD}" && pwd)"
kind="${3:-i686}"
source_dir="$(cd "$here/../.." && pwd)"
case "$kind" in
  i686) wine_arch=win32 platform_word=Win32 ;;
  x86_64) wine_arch=win64 platform_word=Win64 ;;
  *) echo "unknown kind of Windows build: $kind (i686 or x86_64)" >&2; exit 2 ;;
esac

export WINEPREFIX="$win32_build/wine-prefix"
export WINEARCH="$wine_arch"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no runtime installers on first start
scratch="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

source "$here/../tally.sh"
# Runs one section, shows its lines and adds up its closing "N passed, N failed".
section() {
  local title="$1"
  shift
  echo "== $title"
  local out="$scratch/section.log"
  "$@" 2>&1 | tr -d '\r' >"$out"
  local rc=${PIPESTATUS[0]}
  cat "$out"
  local tally
  tally="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out" | tail -1)"
  if [ -z "$tally" ]; then
    echo "FAILED: $title ended without a tally (exit $rc)"
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + $(echo "$tally" | cut -d' ' -f1)))
  failed=$((failed + $(echo "$tally" | cut -d' ' -f3)))
  if [ "$rc" -ne 0 ] && [ "$(echo "$tally" | cut -d' ' -f3)" -eq 0 ]; then
    echo "FAILED: $title exited $rc"
    failed=$((failed + 1))
  fi
}

# A virtual display of its own (-displayfd picks a free display number),
# there before Wine first starts: Wine's desktop keeps the display it began
# with.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
if [ ! -s "$scratch/display" ]; then
  echo "FAILED: Xvfb did not start: $(cat "$scratch/xvfb.log")"
  echo "0 passed, 1 failed"
  exit 1
fi
export DISPLAY=":$(head -1 "$scratch/display")"

timeout 300 wineboot -i >/dev/null 2>&1
wineserver -w

section "PE files" python3 "$here/checks.py" pe "$kind" "$win32_build" "$linux_build"
section "Renders, Wine against Linux" python3 "$here/checks.py" renders "$win32_build" "$linux_build" \
  "$source_dir/samples/sample.png" "$scratch/renders"
section "Foreign test host, Wine against Linux" "$source_dir/tests/foreign_host/run-windows.sh" \
  "$linux_build" "$win32_build"

echo "== Brush lookup by module file name"
hazmora="$win32_build/bin/hazmora.exe"
plugins="$win32_build/plugins"
if [ -f "$plugins/QF_Rivad.AEX" ]; then
  mkdir -p "$scratch/renamed"
  cp "$plugins/QF_Rivad.AEX" "$scratch/renamed/QF_Beam.AEX"
  if wine "$hazmora" render rired "$source_dir/samples/sample.png" "$scratch/as-named.png" >"$scratch/b.log" 2>&1; then
    one ok "QF_Rivad.AEX finds its brushes"
  else
    one failed "QF_Rivad.AEX finds its brushes: $(cat "$scratch/b.log")"
  fi
  if wine "$hazmora" --plugins "$scratch/renamed" render rired "$source_dir/samples/sample.png" \
       "$scratch/renamed.png" >"$scratch/b.log" 2>&1; then
    one failed "the same module stored as QF_Beam.AEX finds no brush"
  elif grep -q "failed with error -1" "$scratch/b.log" && [ ! -e "$scratch/renamed.png" ]; then
    one ok "the same module stored as QF_Beam.AEX finds no brush (error -1, no picture written)"
  else
    one failed "the same module stored as QF_Beam.AEX: $(cat "$scratch/b.log")"
  fi
fi

probe="$win32_build/bin/window_probe.exe"
if [ -f "$plugins/QF_Pinchex.AEX" ]; then
  section "About box (QF_Pinchex.AEX)" timeout 300 wine "$probe" about "$plugins/QF_Pinchex.AEX" \
    "QF Pinchex (Hazmora) version:1.12 $platform_word" "$win32_build/about-box.png"
fi
for module in "$plugins"/*.AEX; do
  file="$(basename "$module")"
  [ "$file" = QF_Pinchex.AEX ] && continue
  name="$(wine "$hazmora" list 2>/dev/null | awk -v f="$file" '$0 ~ f {print $1" "$2}')"
  section "About box ($file)" timeout 300 wine "$probe" about "$module" "$name (Hazmora) version:1.12 $platform_word"
  break  # one more module is enough to show the lines follow the module
done
if [ -f "$plugins/QF_Rararidar.AEX" ]; then
  mkdir -p "$scratch/renamed-halftone"
  cp "$plugins/QF_Rararidar.AEX" "$scratch/renamed-halftone/QF_Halftone.AEX"
  section "Message box (QF_Rararidar.AEX stored as QF_Halftone.AEX)" timeout 300 wine "$probe" message \
    "$scratch/renamed-halftone/QF_Halftone.AEX" "Error loading stain image."
fi

tally
