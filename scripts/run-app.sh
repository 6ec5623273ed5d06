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
# The build above also made the push-service double; the example's push settings point at it.
push_url=$(sed -n 's/.*"baseURL": *"\([^"]*\)".*/\1/p' "$root/app/bundle/settings.json")
if [[ $push_url =~ ^http://127\.0\.0\.1:([0-9]+)/ ]] &&
  ! (exec 3<>"/dev/tcp/127.0.0.1/${BASH_REMATCH[1]}") 2>/dev/null; then
  echo "Nothing listens at $push_url, the example's push service, so push registration will" \
    "fail: start $root/build/PulvaneSDK/pulvane-service-double in another terminal first." >&2
fi
exec "$app" "$@"
