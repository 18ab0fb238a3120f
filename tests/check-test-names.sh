#!/bin/sh
# Fails when a test name in the build folder $1 holds a parameter dump
# ("40-byte object <60-4A ...>", "GetParam() = ...") or an unnamed case ("/0").
set -eu
names=$(ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed in $1" >&2; exit 1; }
bad=$(printf '%s\n' "$names" | grep -E 'byte object|GetParam|TypeParam|/[0-9]+$|/[0-9]+ ' || true)
if [ -n "$bad" ]; then
  echo "tests with unreadable names:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
