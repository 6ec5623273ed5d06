#!/usr/bin/env bash
# Installs what is missing, builds and runs the application in the foreground with its example
# bundle; its log lines go to the terminal. Ctrl-C (SIGINT) or SIGTERM ends it cleanly.
# Arguments go to the application: --data <dir>, --bundle <dir>, --open-url <url>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
app="$root/build/app/Tessary"
echo "Starting $app (Ctrl-C ends it; drive it with $root/build/app/tessary-sim)" >&2
exec "$app" "$@"
