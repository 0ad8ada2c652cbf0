#!/bin/sh
# Installs the Debian packages that building, running and testing quorvanel need.
# With --if-missing it does nothing when every one is installed already, so a
# prepared machine builds and tests without a package download.
set -e
# dante-server, squid, chromium and pyftpdlib are real peers of the tests (SOCKS server,
# upstream proxy with Basic authentication, browser through the proxy, driven
# by selenium through chromium-driver); clamav-daemon is the real virus
# scanner, clamav brings sigtool, with which the tests make its signatures;
# python3-pil makes and reads the image filter's test images; c-icap with its
# virus-scan (pointed at that clamd) and URL-check modules is the real ICAP
# server, started by the tests in the foreground, never as a system service.
# slapd (with ldap-utils for ldapmodify) is the real LDAP directory, started
# by the tests in the foreground with their own configuration and data,
# never as a system service.
# ccache is the compiler cache the builds share, lld the faster linker;
# python3-pytest-xdist runs the end-to-end tests side by side. heimdal-kdc and
# heimdal-clients are the real KDC (started by the tests in the foreground with
# a realm of their own, never as a system service) and kinit; python3-gssapi
# makes bare Kerberos tokens. tzdata holds the time zones the clock tests run
# the daemon in. libc-ares-dev is the resolver library the daemon's name
# lookups run through, each with a deadline of its own.
PACKAGES="build-essential cmake pkg-config ca-certificates
    libtinyxml-dev libpcre2-dev zlib1g-dev libssl-dev libldap-dev libc-ares-dev
    heimdal-multidev libntlm0-dev libpam0g-dev libpam-wrapper libgd-dev
    libgtest-dev clang libclang-rt-14-dev ccache lld
    python3 python3-pytest python3-pytest-xdist curl openssl procps dante-server squid chromium
    chromium-driver python3-selenium python3-pyftpdlib clamav-daemon clamav
    python3-pil c-icap libc-icap-mod-virus-scan libc-icap-mod-urlcheck
    heimdal-kdc heimdal-clients python3-gssapi slapd ldap-utils tzdata"

missing_packages() {
    for package in $PACKAGES; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
        if [ "$status" != installed ]; then echo "$package"; fi
    done
}

if [ "${1:-}" = --if-missing ] && command -v dpkg-query >/dev/null 2>&1; then
    missing=$(missing_packages)
    if [ -z "$missing" ]; then exit 0; fi
    echo "installing missing packages:" $missing
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086 # one word per package
apt-get install -y -qq --no-install-recommends $PACKAGES >/dev/null
# Where services may start, the KDC package starts a system KDC; the tests run
# their own, so it is stopped and kept from starting again.
if [ -x /etc/init.d/heimdal-kdc ]; then
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
        systemctl disable --now heimdal-kdc >/dev/null 2>&1 || true
    else
        /etc/init.d/heimdal-kdc stop >/dev/null 2>&1 || true
        update-rc.d heimdal-kdc disable >/dev/null 2>&1 || true
    fi
fi
