#!/bin/sh
# Runs a generator built for the build machine in place of its cross-built
# twin: run-native.sh NATIVE_PROGRAM CROSS_PROGRAM ARGS...
native=$1
shift 2
exec "$native" "$@"
