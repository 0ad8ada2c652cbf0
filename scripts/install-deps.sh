#!/bin/sh
# Installs the Debian packages that building, running and testing quorvanel need.
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# dante-server, squid and chromium are real peers of the tests (SOCKS server,
# upstream proxy with Basic authentication, browser through the proxy).
apt-get install -y -qq --no-install-recommends \
    build-essential cmake pkg-config ca-certificates \
    libtinyxml-dev libpcre2-dev zlib1g-dev libssl-dev libldap-dev \
    heimdal-multidev libntlm0-dev libpam0g-dev libgd-dev \
    libgtest-dev clang libclang-rt-14-dev \
    python3 python3-pytest curl openssl procps dante-server squid chromium >/dev/null
