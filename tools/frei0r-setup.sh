#!/usr/bin/env bash
# Installs what the frei0r filters and their tests need (Debian packages):
# the frei0r header, the two frei0r hosts the tests drive, ffmpeg and melt,
# and libxml2, which reads the editors' effect descriptions in the tests.
set -euo pipefail

"$(dirname "$0")/need-packages.sh" --no-install-recommends frei0r-plugins-dev ffmpeg melt libxml2-dev
