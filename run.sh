#!/usr/bin/env bash
# Installs the dependencies, builds and installs the sender under /opt/plorimax/bin, starts it.
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" != 0 ]; then
  echo "run.sh installs packages and writes /opt/plorimax/bin: run it as 'sudo ./run.sh'" >&2
  exit 1
fi
echo "The sender program is not built yet: so far only its libraries and tests exist."
echo "Run ./test.sh to build them and run the tests."
exit 0
