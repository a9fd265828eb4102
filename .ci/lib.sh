# Sourced by the CI steps: installing packages that a fresh machine lacks, bounded in time so
# that a slow mirror cannot hold up CI. The package lists are updated once per step.
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
ci_lists_updated=""
install_packages() {
  if [ -z "$ci_lists_updated" ]; then
    timeout 300 $SUDO apt-get update -qq >/dev/null 2>&1 || true
    ci_lists_updated=1
  fi
  timeout 900 $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}
