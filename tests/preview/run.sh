#!/usr/bin/env bash
# The preview page tested in a real browser: Debian's Chromium, headless,
# driven by puppeteer-core from npm (which downloads no browser of its own).
# Installs Chromium, Node.js and npm (Debian's packages, as root or with
# sudo) and the test's npm packages when missing; the build folder must be
# built (tools/test.sh does).
#   tests/preview/run.sh [BUILD]      BUILD defaults to build/
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"

# A pristine machine has none of them; a node from elsewhere (with its own
# npm) is used as it is, and CHROMIUM names another browser.
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null || missing+=(chromium)
[ ${#missing[@]} -eq 0 ] || "$here/../../tools/need-packages.sh" --no-install-recommends "${missing[@]}"
chromium="${CHROMIUM:-$(command -v chromium)}"
cd "$here"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
CHROMIUM="$chromium" HAZMORA_BUILD="$build" node --test preview.test.js
