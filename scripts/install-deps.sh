#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: packages already present are left alone, and apt is only touched
# when something is missing. This is the only place the project installs packages.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libspdlog-dev libfmt-dev libyaml-cpp-dev libsimdjson-dev nlohmann-json3-dev
  libcpp-httplib-dev zlib1g-dev libcurl4-openssl-dev librabbitmq-dev libssl-dev
  libsqlite3-dev sqlite3 libc-ares-dev libgoogle-perftools-dev google-perftools libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # the Debian package: CPack's DEB generator runs file and dpkg-shlibdeps;
  # pandoc writes the manual pages, lintian checks the package
  dpkg-dev file binutils pandoc lintian
  # test peers
  prometheus dnsmasq-base xrootd-server xrootd-client python3-xrootd
  rabbitmq-server activemq openssl
  # independent clients for the broker tests (AMQP, STOMP, JSON web tokens)
  python3-pika python3-stomp python3-jwcrypto
  # the JSON Schema validator the record schema test uses
  python3-jsonschema
  # a real browser for the status page (driven through its WebDriver)
  chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Services the packages would start on install (prometheus, dnsmasq,
# rabbitmq-server) are not wanted: tests start their own private instances
# on loopback ports.
printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
$SUDO chmod +x /usr/sbin/policy-rc.d
trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
