# shellcheck shell=sh
# Sourced by the release checks.
#
#   expect STATUS CLAIM PATTERN... -- COMMAND...
#
# runs COMMAND, which must end with STATUS and print, on its standard
# output and error together, a line that matches each PATTERN (grep), and
# no traceback; bad input (status 2) gets one line.  Prints "ok: CLAIM",
# or what did not hold and the output, and exits 1.

expect() {
	expected=$1 claim=$2
	shift 2
	patterns=""
	while [ "$1" != -- ]; do
		patterns="$patterns$1
"
		shift
	done
	shift
	status=0
	out=$("$@" 2>&1) || status=$?
	problem=""
	[ "$status" -eq "$expected" ] || problem="status $status, expected $expected"
	while IFS= read -r pattern; do
		[ -z "$pattern" ] || printf '%s\n' "$out" | grep -q -- "$pattern" ||
			problem="$problem; no line matches '$pattern'"
	done <<PATTERNS
$patterns
PATTERNS
	if printf '%s\n' "$out" | grep -q Traceback ||
		{ [ "$expected" -eq 2 ] && [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ]; }; then
		problem="$problem; more than one clear line"
	fi
	if [ -n "$problem" ]; then
		echo "FAIL: expected: $claim; got ${problem#; }:"
		printf '%s\n' "$out"
		exit 1
	fi
	echo "ok: $claim"
}
