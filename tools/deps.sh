#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -eu
need="g++ make cmake r-base-dev r-cran-testthat libgsl-dev libgtest-dev libgmock-dev libbenchmark-dev liblapack-dev libblas-dev libsleef-dev r-cran-mclust r-cran-future r-cran-future.apply r-cran-progressr r-cran-knitr r-cran-rmarkdown r-cran-gclus pandoc"
missing=""
for p in $need; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "missing Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install$missing" >&2
  exit 1
fi
