# Sourced by test.sh and .ci/run: checks ctest's options and runs ctest in a temporary folder of
# its own, which must be empty after.

# nimbra_unknown_ctest_option [ctest args...]: prints the first option ctest does not know
# (by its own --help) and fails; succeeds when all are known. A value that follows an option
# which takes one is not read as an option.
nimbra_unknown_ctest_option() {
  local -A known=() takes_value=()
  local help option
  help="$(ctest --help | grep -E '^  -')"
  for option in $(grep -oE '(^|[ ,])-{1,2}[A-Za-z][A-Za-z0-9.-]*' <<< "$help" | tr -d ' ,'); do
    known[$option]=1
  done
  for option in $(grep -oE -- '-{1,2}[A-Za-z][A-Za-z0-9.-]* <' <<< "$help" | tr -d ' <'); do
    takes_value[$option]=1
  done
  local skip=false argument
  for argument in "$@"; do
    if $skip; then skip=false; continue; fi
    case "$argument" in
      --*=*) [ -n "${known[${argument%%=*}]:-}" ] && continue ;;
      -?*)
        if [ -n "${known[$argument]:-}" ]; then
          [ -n "${takes_value[$argument]:-}" ] && skip=true
          continue
        fi
        # A short option with its value attached: -j8, -R^Settings
        [ -n "${takes_value[${argument:0:2}]:-}" ] && continue ;;
      *) continue ;;
    esac
    echo "$argument"
    return 1
  done
}

# nimbra_ctest_in_own_temp <build-dir> [ctest args...]: runs ctest with TMPDIR set to a fresh
# folder (world-writable and sticky like /tmp, for the tests' children that become another user)
# and fails, naming what is left (then removes it), when a test left anything in it. The check comes after ctest
# has ended, so tests running side by side (-j) do not see each other's files as leftovers.
nimbra_ctest_in_own_temp() {
  local dir=$1; shift
  local temp status=0
  temp="$(mktemp -d "${TMPDIR:-/tmp}/nimbra-tests.XXXXXX")"
  chmod 1777 "$temp"
  TMPDIR="$temp" ctest --test-dir "$dir" "$@" || status=$?
  if [ -n "$(ls -A "$temp")" ]; then
    echo "Tests left these in their temporary folder (removed now):" >&2
    ls -lAR "$temp" >&2
    [ "$status" -ne 0 ] || status=1
  fi
  rm -rf "$temp"
  return "$status"
}
