#!/usr/bin/env bash
# The foreign test host of a Windows build under Wine, against our own host's
# Linux renders:
#
#     tests/foreign_host/run-windows.sh LINUX_BUILD WINDOWS_BUILD
#
# WINDOWS_BUILD is build-win32 (the foreign host reads the legacy 32-bit
# layout) or a 64-bit Windows build (the current layout): foreign_host.exe is
# built for the same target as the modules in WINDOWS_BUILD/plugins. For
# every module it declares and renders the defaults of a small picture at low
# and high quality; each picture must equal, byte for byte, what our host
# renders with the Linux module of the same file name. A 64-bit build renders
# them again through SmartFX at 8 bits, 16 bits and in float, each equal to
# our host's SmartFX render at that depth; a 32-bit module, which declares no
# SmartFX, must refuse or ignore its pre-render. Runs inside
# tests/win32/run.sh's Wine set-up, or on its own with the prefix
# WINDOWS_BUILD/wine-prefix. Ends with "N passed, N failed"; exits non-zero
# on any failure.
set -uo pipefail
linux_build="$(cd "${1:?LINUX_BUILD}" && pwd)"
windows_build="$(cd "${2:?WINDOWS_BUILD}" && pwd)"
foreign_host="$windows_build/bin/foreign_host.exe"
reference="$linux_build/bin/foreign_host_reference"

export WINEPREFIX="${WINEPREFIX:-$windows_build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

source "$(dirname "$0")/../tally.sh"

for program in "$foreign_host" "$reference"; do
  if [ ! -x "$program" ] && [ ! -f "$program" ]; then
    one failed "$program is built"
    tally
    exit 1
  fi
done

# Wine takes the paths as drive Z:, which is the Unix root in every prefix.
windows_path() { echo "Z:${1//\//\\}"; }

"$reference" picture 40 30 "$scratch/input.raw" || one failed "the input picture is written"

# One module: the foreign host under Wine, our host on Linux, then the compare.
check_module() {
  local file="$1" dir="$scratch/${1%.*}"
  mkdir -p "$dir"
  if [ ! -f "$linux_build/plugins/$file" ]; then
    echo "FAILED: $file: the Linux build has no $file"
    return
  fi
  "$reference" render "$linux_build/plugins/$file" "$scratch/input.raw" \
    --low "$dir/ours-low.raw" --high "$dir/ours-high.raw" >"$dir/ours.log" 2>&1
  local ours=$?
  # A module whose error shows a message box would wait for a click: the
  # guard ends it.
  timeout 300 wine "$foreign_host" "$(windows_path "$windows_build/plugins/$file")" \
    "$(windows_path "$scratch/input.raw")" --low "$(windows_path "$dir/foreign-low.raw")" \
    --high "$(windows_path "$dir/foreign-high.raw")" >"$dir/foreign.log" 2>&1
  local foreign=$?
  if [ "$ours" -ne 0 ]; then
    echo "FAILED: $file: our host's render (exit $ours): $(tr '\n' ' ' <"$dir/ours.log")"
  elif [ "$foreign" -ne 0 ]; then
    echo "FAILED: $file: the foreign host under Wine (exit $foreign): $(tr -d '\r' <"$dir/foreign.log" | tr '\n' ' ')"
  else
    local quality
    for quality in low high; do
      if cmp -s "$dir/ours-$quality.raw" "$dir/foreign-$quality.raw"; then
        echo "ok: $file: declares and renders at $quality quality as our host on Linux"
      else
        echo "FAILED: $file: the $quality quality render differs from our host's on Linux"
      fi
    done
    if grep -q "legacy 32-bit" "$dir/foreign.log"; then
      check_smart_refused "$file" "$dir"
    else
      local depth
      for depth in 8 16 float; do check_smart "$file" "$dir" "$depth"; done
    fi
  fi
}

# SmartFX at one depth: our host on Linux, the foreign host under Wine, the compare.
check_smart() {
  local file="$1" dir="$2" depth="$3"
  "$reference" render "$linux_build/plugins/$file" "$scratch/input.raw" --smart "$depth" \
    --low "$dir/ours-low-$depth.raw" --high "$dir/ours-high-$depth.raw" >"$dir/ours-$depth.log" 2>&1
  local ours=$?
  timeout 300 wine "$foreign_host" "$(windows_path "$windows_build/plugins/$file")" \
    "$(windows_path "$scratch/input.raw")" --smart "$depth" --low "$(windows_path "$dir/foreign-low-$depth.raw")" \
    --high "$(windows_path "$dir/foreign-high-$depth.raw")" >"$dir/foreign-$depth.log" 2>&1
  local foreign=$?
  if [ "$ours" -ne 0 ]; then
    echo "FAILED: $file: our host's SmartFX render at $depth (exit $ours): $(tr '\n' ' ' <"$dir/ours-$depth.log")"
  elif [ "$foreign" -ne 0 ]; then
    echo "FAILED: $file: the foreign host's SmartFX render at $depth under Wine (exit $foreign):" \
      "$(tr -d '\r' <"$dir/foreign-$depth.log" | tr '\n' ' ')"
  elif cmp -s "$dir/ours-low-$depth.raw" "$dir/foreign-low-$depth.raw" &&
    cmp -s "$dir/ours-high-$depth.raw" "$dir/foreign-high-$depth.raw"; then
    echo "ok: $file: renders through SmartFX at $depth, both qualities, as our host on Linux"
  else
    echo "FAILED: $file: the SmartFX render at $depth differs from our host's on Linux"
  fi
}

# A module without SmartFX, sent its pre-render: refused or ignored, nothing written.
check_smart_refused() {
  local file="$1" dir="$2"
  timeout 300 wine "$foreign_host" "$(windows_path "$windows_build/plugins/$file")" \
    "$(windows_path "$scratch/input.raw")" --smart 8 >"$dir/foreign-smart.log" 2>&1
  local foreign=$?
  if [ "$foreign" -eq 0 ] && grep -qE "smart pre-render: (refused|ignored)" "$dir/foreign-smart.log"; then
    echo "ok: $file: declares no SmartFX and $(grep -oE "(refused|ignored)" "$dir/foreign-smart.log" | head -1) its pre-render"
  else
    echo "FAILED: $file: SmartFX sent to a module without it (exit $foreign):" \
      "$(tr -d '\r' <"$dir/foreign-smart.log" | tr '\n' ' ')"
  fi
}

# Two modules at a time; the lines are gathered in module order.
modules=()
for module in "$windows_build"/plugins/*.AEX; do
  [ -f "$module" ] && modules+=("$(basename "$module")")
done
[ ${#modules[@]} -gt 0 ] || one failed "$windows_build/plugins holds modules"
export -f check_module check_smart check_smart_refused windows_path
export linux_build windows_build foreign_host reference scratch
printf '%s\n' "${modules[@]}" | xargs -P 2 -I{} bash -c 'check_module "$1" >"$scratch/$1.result"' _ {}
for file in "${modules[@]}"; do
  [ -s "$scratch/$file.result" ] || one failed "$file: no result"
  while IFS= read -r line; do
    case "$line" in
      ok:*) one ok "${line#ok: }" ;;
      *) one failed "${line#FAILED: }" ;;
    esac
  done <"$scratch/$file.result"
done

tally
