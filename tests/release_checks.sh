# shellcheck shell=sh
# Sourced by the release checks, check_reproducible and
# check_signed_release, after they set `work` to a temporary folder of
# their own.  Releases are built in two clones of the current commit, at
# paths of different lengths; --verify runs from the second, on copies of
# the first one's release, with its temporary trees in $work/tmp.

# The commit under test, taken once: each clone is of it, whatever is
# committed while the check runs.
commit=$(git rev-parse HEAD)
clone_commit() { # folder
	git clone -q --no-hardlinks . "$1"
	git -C "$1" reset -q --hard "$commit"
}

# The checks change /etc/passwd, /etc/subuid and /etc/subgid under this
# lock, so that one check's sub-id ranges are never another's half-made
# change, as two suites at once would give (useradd adds a range itself).
subid_lock=/run/lock/console_programs-subids.lock
with_subid_lock() { flock -w 600 "$subid_lock" "$@"; }

# user_made ROLE [useradd option...]: a user of this run's own, named
# console-ROLE-XXXXXX, in $made, with a home and sh.  It is removed when the
# check ends, its group, home and sub-ids with it (removed_when_done).
# useradd gives up at once when another holds the lock of /etc/passwd: it
# is tried again.
user_made() {
	role=$1
	shift
	tries=0
	while :; do
		made=console-$role-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
		! id -u "$made" >/dev/null 2>&1 && with_subid_lock useradd --create-home --shell /bin/sh "$@" "$made" && break
		tries=$((tries + 1))
		[ "$tries" -lt 10 ] || { echo "FAIL: useradd $made failed $tries times"; exit 1; }
		sleep 1
	done
	removed_when_done "$made"
}

# removed_when_done WHAT...: each user (with its group, home and sub-ids),
# sub-id line of that name, or folder (an absolute path) is removed by
# remove_made, which the check's EXIT trap calls; and else, should the
# check be killed first (the runner's stop sends SIGKILL two seconds
# after SIGTERM), by a process that waits for the check's shell to end:
# outside its process group and without RUN_TESTS, so that the stop
# passes it by.  $0 of the script is the lock.
# shellcheck disable=SC2016 # the inner sh expands them
removing='
for thing; do
	case $thing in
	/*) rm -rf "$thing" ;;
	*)
		pkill -KILL -U "$thing" 2>/dev/null
		tries=0
		while id -u "$thing" >/dev/null 2>&1 && [ "$tries" -lt 10 ] &&
			! flock -w 600 "$0" userdel --remove "$thing" 2>/dev/null; do
			tries=$((tries + 1))
			sleep 1
		done
		flock -w 600 "$0" sed -i "/^$thing:/d" /etc/subuid /etc/subgid ;;
	esac
done'
made_things=""
removed_when_done() {
	made_things="$made_things $*"
	# shellcheck disable=SC2016 # the inner sh expands them
	setsid env -u RUN_TESTS sh -c '
		while kill -0 "$0" 2>/dev/null; do sleep 1; done
		script=$1 lock=$2
		shift 2
		exec sh -c "$script" "$lock" "$@"' "$$" "$removing" "$subid_lock" "$@" </dev/null >/dev/null 2>&1 &
}
remove_made() {
	# shellcheck disable=SC2086 # one word each
	sh -c "$removing" "$subid_lock" $made_things
	made_things=""
}

first=${work:?}/a
second=$work/second/clone/at/a/longer/path
mkdir -p "$work/tmp" "$work/cases"

# expect STATUS CLAIM PATTERN... -- COMMAND...
#
# runs COMMAND, which must end with STATUS and print, on its standard
# output and error together, a line that matches each PATTERN (grep), and
# no traceback; bad input (status 2) gets one line.  A PATTERN written
# once:PATTERN must match exactly one line, !PATTERN or none:PATTERN no
# line, and last:LINE is the whole last line.  When $also names a
# command, it runs after COMMAND, with the output in $out, and prints
# what else did not hold, if anything.  Prints "ok: CLAIM", or what did
# not hold and the output, and exits 1.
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
		case $pattern in
		'') ;;
		once:*)
			[ "$(printf '%s\n' "$out" | grep -c -- "${pattern#once:}")" -eq 1 ] ||
				problem="$problem; not exactly one line matches '${pattern#once:}'" ;;
		none:* | !*)
			pattern=${pattern#none:}
			pattern=${pattern#!}
			! printf '%s\n' "$out" | grep -q -- "$pattern" ||
				problem="$problem; a line matches '$pattern'" ;;
		last:*)
			[ "$(printf '%s\n' "$out" | tail -n 1)" = "${pattern#last:}" ] ||
				problem="$problem; the last line is not '${pattern#last:}'" ;;
		*)
			printf '%s\n' "$out" | grep -q -- "$pattern" ||
				problem="$problem; no line matches '$pattern'" ;;
		esac
	done <<PATTERNS
$patterns
PATTERNS
	! printf '%s\n' "$out" | grep -q Traceback || problem="$problem; a traceback"
	[ "$expected" -ne 2 ] || [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] ||
		problem="$problem; bad input in more than one line"
	[ -z "${also:-}" ] || problem="$problem$($also | sed 's/^/; /')"
	if [ -n "$problem" ]; then
		echo "FAIL: expected: $claim; got ${problem#; }:"
		printf '%s\n' "$out" | cut -c 1-1000 | sed 's/^/    /'
		exit 1
	fi
	echo "ok: $claim"
}

# start_expect name expect-arguments...: expect, in the background, its
# lines in $work/NAME.result; expects_done waits for those started, prints
# their lines and fails when one failed.
started=""
start_expect() {
	name=$1
	shift
	(expect "$@") >"$work/$name.result" 2>&1 &
	started="$started $name:$!"
}
expects_done() {
	for check in $started; do
		status=0
		wait "${check#*:}" || status=$?
		cat "$work/${check%%:*}.result"
		[ "$status" -eq 0 ] || exit 1
	done
	started=""
}

# release_in umask folder [release option...]: a clone of the current
# commit in the folder, and its release made under the umask (and under
# the command in $under, such as env or faketime, when it is set); the
# SHA-256 of every file made in folder.sha256, its output in folder.out.
# When $owner names a user, the clone is that user's while the release is
# made (for an $under that runs it as that user), and root's again after.
release_in() {
	mask=$1 clone=$2
	shift 2
	clone_commit "$clone"
	[ -z "${owner:-}" ] || chown -R "$owner:" "$clone"
	# shellcheck disable=SC2086 # $under: a command and its words
	(umask "$mask" && cd "$clone" && ${under:-} scripts/release "$@") >"$clone.out" 2>&1 || {
		echo "FAIL: scripts/release $* failed in $clone:"
		cat "$clone.out"
		exit 1
	}
	[ -z "${owner:-}" ] || chown -R 0:0 "$clone"
	(cd "$clone/build" && sha256sum release/* linux/bin/* windows/bin/*.exe) >"$clone.sha256"
}

# start_release umask folder [release option...]: release_in, in the
# background; releases_made waits for those started, and fails when one
# did.
pids=""
start_release() {
	release_in "$@" &
	pids="$pids $!"
}
releases_made() {
	for pid in $pids; do
		wait "$pid" || exit 1
	done
	pids=""
}

# same_releases what: the two clones' releases are identical, file for file.
same_releases() {
	if ! diff -u "$first.sha256" "$second.sha256"; then
		echo "FAIL: two $1 of one commit differ"
		exit 1
	fi
	echo "ok: two $1 of $(git rev-parse --short HEAD) are identical, file for file"
}

copy() { # name: a copy of the first clone's release, printed
	cp -r "$first/build/release" "$work/cases/$1"
	echo "$work/cases/$1"
}

# verify_with folder ca pin: scripts/release --verify from the second
# clone on the folder, with --ca CA and --signer PIN unless they are empty.
verify_with() {
	env TMPDIR="$work/tmp" "$second/scripts/release" --verify "$1" ${2:+--ca} ${2:+"$2"} ${3:+--signer} ${3:+"$3"}
}
# expect_verify status folder ca claim pattern...: see expect.
expect_verify() {
	expected=$1 folder=$2 ca=$3 claim=$4
	shift 4
	expect "$expected" "$claim" "$@" -- verify_with "$folder" "$ca" ""
}
# expect_pinned status folder ca pin claim pattern...: the same, with --signer.
expect_pinned() {
	expected=$1 folder=$2 ca=$3 pin=$4 claim=$5
	shift 5
	expect "$expected" "$claim" "$@" -- verify_with "$folder" "$ca" "$pin"
}

# record_release clone: the SHA-256 of each file of its last release, in
# clone.last_release; last_release_kept clone: that release is whole and as
# recorded, with no build/release.new beside it.
record_release() {
	(cd "$1/build" && sha256sum release/*) >"$1.last_release"
}
last_release_kept() {
	(cd "$1/build" && sha256sum --quiet --strict -c "$1.last_release" && [ ! -e release.new ] &&
		[ "$(find release -type f | wc -l)" -eq "$(wc -l <"$1.last_release")" ])
}
# fresh_with_release clone: a clone of the commit whose last release is a
# copy of the first clone's, recorded.
fresh_with_release() {
	clone_commit "$1"
	mkdir "$1/build"
	cp -r "$first/build/release" "$1/build/"
	record_release "$1"
}

closed_port() { # a loopback port on which nothing listens
	/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

no_tree_left() {
	if [ -n "$(ls -A "$work/tmp")" ]; then
		echo "FAIL: release --verify left behind: $(ls -A "$work/tmp")"
		exit 1
	fi
	echo "ok: release --verify left no temporary tree behind"
}

# --- test keys, for the checks that sign ---------------------------------------
#
# Made in $keys with openssl, under the password in $keys/password.
: "${keys:=$work/keys}"

make_ca() { # name
	openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$1" \
		-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
		-keyout "$keys/$1.key" -out "$keys/$1.crt" 2>/dev/null
}
# make_signer name ca days extended_key_usage key_algorithm [subject]:
# name.p12, with the CA's certificate in its chain; the subject, in UTF-8,
# is /CN=NAME/O=console_programs unless given.
make_signer() {
	openssl req -utf8 -newkey "$5" -nodes -subj "${6:-/CN=$1/O=console_programs}" \
		-keyout "$keys/$1.key" -out "$keys/$1.csr" 2>/dev/null
	printf 'keyUsage=critical,digitalSignature\n%s\n' "$4" >"$keys/$1.ext"
	openssl x509 -req -in "$keys/$1.csr" -CA "$keys/$2.crt" -CAkey "$keys/$2.key" \
		-CAcreateserial -days "$3" -extfile "$keys/$1.ext" -out "$keys/$1.crt" 2>/dev/null
	openssl pkcs12 -export -inkey "$keys/$1.key" -in "$keys/$1.crt" -certfile "$keys/$2.crt" \
		-passout "file:$keys/password" -out "$keys/$1.p12"
}
fingerprint() { # certificate: its SHA-256 fingerprint, as the .buildinfo gives it
	openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g'
}

# --- the test timestamp authority ------------------------------------------------
#
# start_timestamp_authority name signer ca [shift]: tests/timestamp_authority.py
# on the loopback, stamping with $keys/SIGNER.crt and .key, with
# $keys/CA.crt in its replies, its clock off by SHIFT (faketime's offset)
# when given; it returns once it listens, its process id added to
# $authorities, which the check kills when it ends.  timestamp_url name:
# its URL.
authorities=${authorities:-}
start_timestamp_authority() {
	# Each with its serial file of its own: openssl ts -reply rewrites it
	# for each reply.
	echo 01 >"$keys/$1.serial"
	cat >"$keys/$1.cnf" <<CONFIG
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $keys/$1.serial
signer_cert = $keys/$2.crt
signer_key = $keys/$2.key
certs = $keys/$3.crt
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CONFIG
	/usr/bin/python3 tests/timestamp_authority.py "$keys/$1.cnf" "$work/$1.port" ${4:+"$4"} >/dev/null &
	authority=$!
	authorities="$authorities $authority"
	tries=0
	until [ -s "$work/$1.port" ]; do
		tries=$((tries + 1))
		if [ "$tries" -ge 1200 ] || ! kill -0 "$authority" 2>/dev/null; then
			echo "FAIL: the timestamp authority $1 did not start"
			exit 1
		fi
		sleep 0.1
	done
}
timestamp_url() { echo "http://127.0.0.1:$(cat "$work/$1.port")/"; }
