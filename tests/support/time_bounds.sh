# shellcheck shell=bash
# Time bounds of the shell tests, sourced by them. Bounds are written in the normal build's
# seconds; ctest hands every test the build's factor in PLX_TIME_SCALE (tests/CMakeLists.txt:
# five in the sanitizer builds, which run the program several times slower). Run by hand,
# a script uses 1.
time_scale=${PLX_TIME_SCALE:-1}
if ! [[ $time_scale =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "PLX_TIME_SCALE is not a number: $time_scale" >&2
  exit 2
fi

# bound <seconds>: the bound in this build, in seconds
bound() { awk -v s="$1" -v f="$time_scale" 'BEGIN { print s * f }'; }

# bound_ns <seconds>: the same in nanoseconds (for date +%s%N arithmetic)
bound_ns() { awk -v s="$1" -v f="$time_scale" 'BEGIN { printf "%.0f", s * f * 1e9 }'; }

# within <seconds> <command...>: 0 as soon as the command succeeds (tried every 0.05 s), 1 when
# it still fails once the bound has passed
within() {
  local end
  end=$(($(date +%s%N) + $(bound_ns "$1")))
  shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$end" ] || return 1
    sleep 0.05
  done
}
