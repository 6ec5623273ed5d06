#!/usr/bin/env bash
# Installs what is missing, builds and runs the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
app="$root/build/app/Tessary"
if [ ! -x "$app" ]; then
  echo "The application shell is not built yet: only the libraries and their tests exist."
  exit 0
fi
exec "$app" "$@"
