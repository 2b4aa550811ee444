#!/usr/bin/env bash
# The preview page tested in a real browser: Debian's Chromium, headless,
# driven by puppeteer-core from npm (which downloads no browser of its own).
# Installs Chromium (as root or with sudo) and the test's npm packages when
# missing; the build folder must be built (tools/test.sh does).
#   tests/preview/run.sh [BUILD]      BUILD defaults to build/
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"

chromium="${CHROMIUM:-$(command -v chromium || true)}"
if [ -z "$chromium" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: chromium"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends chromium >/dev/null
  chromium="$(command -v chromium)"
fi
cd "$here"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
CHROMIUM="$chromium" HAZMORA_BUILD="$build" node --test preview.test.js
