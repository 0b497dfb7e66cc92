#!/bin/sh
# Runs every input of the seed corpus once through the harness: run_corpus.sh
# <harness> <corpus dir>. Exit 77 (skipped) when the harness was not built
# (no clang).
set -eu
bin=$1
corpus=$2
if [ ! -x "$bin" ]; then
	echo "skipped: $bin not built (the fuzzing configuration needs clang)"
	exit 77
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$bin" -timeout=120 "$corpus"/*
