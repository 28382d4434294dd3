#!/bin/sh
# Makes sure the Debian packages the build and the tests need are present.
# As root it installs what is missing with apt-get; otherwise it prints the
# exact command to run and fails.
set -eu

packages="r-base-core r-base-dev python3 r-cran-testthat r-cran-jsonlite r-cran-knitr \
googletest libgtest-dev libbenchmark-dev cmake make g++ clang \
libclang-rt-14-dev tmux procps python3-numpy python3-pandas python3-venv \
r-cran-rmarkdown pandoc python3-matplotlib python3-sklearn \
r-cran-future r-cran-future.apply r-cran-promises r-cran-later"
# Callers add what only their suite needs (make test-windows: mingw-w64 and
# wine).
packages="$packages ${TARNVEL_EXTRA_PACKAGES:-}"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

cmd="apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" = "0" ]; then
  echo "Installing missing packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing Debian packages:$missing" >&2
  echo "Run as root:  $cmd" >&2
  exit 1
fi
