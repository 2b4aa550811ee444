#!/usr/bin/env bash
# Installs what the frei0r filters and their tests need (Debian packages):
# the frei0r header, the frei0r hosts the tests drive (ffmpeg, melt, and
# GStreamer's gst-launch-1.0 with its frei0r element, videotestsrc and
# pngenc), libxml2, which reads the editors' effect descriptions in the
# tests, Shotcut with xvfb-run to start it on a virtual display, and Qt 5's
# qmllint, which reads the Shotcut pages.
set -euo pipefail

"$(dirname "$0")/need-packages.sh" --no-install-recommends frei0r-plugins-dev ffmpeg melt libxml2-dev \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  shotcut xvfb xauth qtdeclarative5-dev-tools
