# The rig of the install tests (sourced): a stand-in checkout holding the real install scripts,
# throw-away homes with a registered stand-in installation, and the failures counted by `problem`.
#   source rig.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
problem() {
  echo "FAILED: $case_name: $*" >&2
  failures=$((failures + 1))
}

# A checkout holding the real install scripts and names, whose setup and build steps only note
# that they ran (in $work/steps) and whose product build installs a stand-in application
# directory: the manifest, a `corvane` that writes its arguments to $work/started, and a real
# program (a copy of sleep) as `corvane-headless`, to run from the installation.
checkout=$work/checkout
mkdir -p "$checkout/scripts/lib" "$checkout/config" "$checkout/build"
cp "$source_dir/scripts/install" "$source_dir/scripts/install-desktop" "$checkout/scripts/"
cp "$source_dir/scripts/lib/desktop.sh" "$checkout/scripts/lib/"
cp -r "$source_dir/config/install-names" "$source_dir/config/corvane.desktop" "$source_dir/config/corvane-send.desktop" \
  "$source_dir/config/icons" "$checkout/config/"
for step in setup build; do
  printf '#!/bin/sh\necho %s >>"%s"\n' "$step" "$work/steps" >"$checkout/scripts/$step"
  chmod 0755 "$checkout/scripts/$step"
done
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$work/started" >"$checkout/build/corvane"
cp "$(command -v sleep)" "$checkout/build/corvane-headless"
printf '{"version": "1.0.6"}\n' >"$checkout/build/.corvane-install"
cat >"$checkout/build/cmake_install.cmake" <<'CMAKE'
if(CMAKE_INSTALL_COMPONENT STREQUAL "app")
  file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/corvane" "${CMAKE_CURRENT_LIST_DIR}/corvane-headless"
       DESTINATION "${CMAKE_INSTALL_PREFIX}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/.corvane-install" DESTINATION "${CMAKE_INSTALL_PREFIX}")
endif()
CMAKE

# A home under $work/NAME with an installation in "opt/my corvane" (a space, so its entries quote
# the path), registered for the user unless the second argument is "unregistered".
make_world() {
  root=$work/$1
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
  apps=$XDG_DATA_HOME/applications
  ours="$root/opt/my corvane"
  mkdir -p "$HOME" "$ours" "$XDG_CONFIG_HOME" "$root/opt/other app"
  printf '{"version": "1.0.6"}\n' >"$ours/.corvane-install"
  printf '#!/bin/sh\n' >"$ours/corvane"
  chmod 0755 "$ours/corvane"
  # Another application's associations, which Corvane's join, and a list in the old location that
  # holds no Corvane line and ends without a newline.
  mkdir -p "$apps"
  printf '[Default Applications]\nx-scheme-handler/https=browser.desktop\n\n[Added Associations]\ntext/plain=editor.desktop;\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
  cp "$XDG_CONFIG_HOME/mimeapps.list" "$root/users-list"
  printf '[Default Applications]\ntext/plain=editor.desktop;' >"$apps/mimeapps.list"
  cp "$apps/mimeapps.list" "$root/old-list"
  [[ ${2:-} == unregistered ]] || "$source_dir/scripts/install-desktop" "$ours/corvane" >/dev/null || exit 1
  # Beside the installation: another application, an interrupted install and update of this one,
  # and an update in progress of another Corvane directory.
  printf 'keep\n' >"$root/opt/other app/notes.txt"
  mkdir -p "$root/opt/.corvane-install-my corvane.Xy12Zw" "$root/opt/.corvane-update-my corvane.Ab12Cd34.old" \
    "$root/opt/.corvane-update-corvane2.Ef56Gh78" "$root/opt/.corvane-update-my corvane.old"
  printf '{"version": "1.0.7"}\n' >"$root/opt/.corvane-update-corvane2.Ef56Gh78/.corvane-install"
}

# Every path under the world with its type, mode and, for files, content hash.
snapshot() {
  (cd "$root" && find . -printf '%p %y %m\n' | sort && find . -type f -exec sha256sum {} + | sort -k2)
}

# What is registered for the user: the files under the data home and the user's list.
registration() {
  (cd "$XDG_DATA_HOME" && find . -type f -exec sha256sum {} + | sort -k2; sha256sum "$XDG_CONFIG_HOME/mimeapps.list")
}

# `scripts/install --remove --prefix PREFIX` run from the directory DIR (default $work), as the
# user running the test or, with a third argument "user", as an ordinary user owning the world
# (nobody, when the test runs as root), so that a file's mode binds.
run_remove() {
  local as=()
  if [[ ${3:-} == user ]] && ((EUID == 0)); then
    chmod 0711 "$work"
    chown -R nobody:nogroup "$root"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  output=$(cd "${2:-$work}" && "${as[@]}" "$checkout/scripts/install" --remove --prefix "$1" 2>&1)
  status=$?
}

# `scripts/install ARGS...` run from the directory $HOME, its output and status kept.
run_install() {
  output=$(cd "$HOME" && "$checkout/scripts/install" "$@" 2>&1)
  status=$?
}
