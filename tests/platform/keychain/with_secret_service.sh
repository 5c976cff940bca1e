#!/bin/sh
# Runs a test inside a private session bus with an unlocked GNOME keyring as its Secret Service, HOME pointing at
# a fresh folder. Where either program is missing the test runs as it is (and skips what needs the service).
if command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  home=$(mktemp -d)
  # The password must not be empty, or the daemon would ask for one with a prompt.
  HOME="$home" TOLVEX_PRIVATE_SECRET_SERVICE=1 dbus-run-session -- sh -c \
    'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh "$@"
  rc=$?
  rm -rf "$home"
  exit $rc
fi
exec "$@"
