#!/bin/sh
# The service's scripts against the built program and the simulator:
# mirelo-reading, which puts a reading into a file only after a good run, and
# mirelo-textfile, which turns that file into the node exporter's textfile.
#
#   scripts_test.sh SOURCE_DIR MIRELO MIRELO_SIM [EMULATOR...]
#
# EMULATOR, when given, starts the cross-built program and simulator.
set -eu

source_dir=$1
mirelo_bin=$2
sim_bin=$3
shift 3
emulator="$*"

reading=$source_dir/contrib/systemd/mirelo-reading
textfile=$source_dir/contrib/prometheus/mirelo-textfile

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The program as the script finds it through MIRELO, emulated where it must be.
cat >"$scratch/mirelo" <<EOF
#!/bin/sh
exec $emulator "$mirelo_bin" "\$@"
EOF
# A run that prints half an object and then fails, as one whose output cannot
# be written does.
cat >"$scratch/failing-mirelo" <<'EOF'
#!/bin/sh
printf '{ "temperature": 19.0'
exit 74
EOF
chmod 0755 "$scratch/mirelo" "$scratch/failing-mirelo"

# Runs mirelo-reading against the simulator; the arguments go to the simulator.
take_reading()
{
    output=$1
    shift
    # shellcheck disable=SC2086 # the emulator is a command with arguments
    MIRELO=$scratch/mirelo $emulator "$sim_bin" -l "$scratch/ttySIM" "$@" -- \
        "$reading" "$scratch/ttySIM" "$output"
}

# The folder holds nothing but its readings: no temporary file is left behind.
expect_only()
{
    folder=$1
    shift
    left=$(cd "$folder" && ls -A)
    wanted=$(printf '%s\n' "$@")
    [ "$left" = "$wanted" ] || fail "$folder holds '$left', expected '$wanted'"
}

# mirelo-reading: a good run, then a failed one that must leave it in place.
run=$scratch/run
mkdir "$run"
take_reading "$run/serial0.json" || fail "mirelo-reading ended with status $?"
[ "$(cat "$run/serial0.json")" = '{ "temperature": 21.4, "humidity": 48.2, "pressure": 1013.3 }' ] ||
    fail "reading: $(cat "$run/serial0.json")"
[ "$(stat -c %a "$run/serial0.json")" = 644 ] || fail "the reading is not mode 0644"
expect_only "$run" serial0.json

good=$(cat "$run/serial0.json")
status=0
MIRELO=$scratch/failing-mirelo "$reading" /dev/null "$run/serial0.json" 2>/dev/null || status=$?
[ "$status" = 74 ] || fail "a failed run gave status $status, not the program's 74"
[ "$(cat "$run/serial0.json")" = "$good" ] || fail "a failed run replaced the last good reading"
expect_only "$run" serial0.json

# A device the program cannot open still gives a reading, with every value null.
take_reading "$run/silent.json" -H ERR || fail "mirelo-reading with a missing humidity failed"
MIRELO=$scratch/mirelo "$reading" "$scratch/ttyNONE" "$run/none.json" || fail "mirelo-reading without a device failed"
expect_only "$run" none.json serial0.json silent.json

# mirelo-textfile on what mirelo-reading wrote: each value as a gauge, a null
# value without a series, and no value at all as a file without series.
help()
{
    echo "# HELP mirelo_$1 $2 read by mirelo, in the units the sensor unit sends."
    echo "# TYPE mirelo_$1 gauge"
}
prom=$scratch/prom
mkdir "$prom"
expect_textfile()
{
    json=$1 expected=$2
    shift 2
    "$textfile" "$json" "$prom/out.prom" "$@" || fail "mirelo-textfile $json $*: status $?"
    [ "$(cat "$prom/out.prom")" = "$expected" ] ||
        fail "mirelo-textfile $json $*: got '$(cat "$prom/out.prom")'"
    [ "$(stat -c %a "$prom/out.prom")" = 644 ] || fail "mirelo-textfile $json: not mode 0644"
}
expect_textfile "$run/serial0.json" "$(help temperature Temperature)
mirelo_temperature{device=\"serial0\"} 21.4
$(help humidity Humidity)
mirelo_humidity{device=\"serial0\"} 48.2
$(help pressure Pressure)
mirelo_pressure{device=\"serial0\"} 1013.3"
expect_textfile "$run/silent.json" "$(help temperature Temperature)
mirelo_temperature{device=\"silent\"} 21.4
$(help pressure Pressure)
mirelo_pressure{device=\"silent\"} 1013.3"
expect_textfile "$run/none.json" ""
[ -f "$prom/out.prom" ] || fail "an all-null reading left no textfile"

# Any subset in mirelo's order, with or without a line end; the label is the
# one given, escaped as the text format wants it.
printf '{ "pressure": -0.5 }\n' >"$prom/p.json"
expect_textfile "$prom/p.json" "$(help pressure Pressure)
mirelo_pressure{device=\"a\\\\b\\\"c\"} -0.5" 'a\b"c'
printf '{  }' >"$prom/empty.json"
expect_textfile "$prom/empty.json" ""

# Anything but mirelo's form, or no reading at all, takes the old textfile away.
while IFS='|' read -r name text; do
    printf '%b' "$text" >"$prom/bad.json"
    "$textfile" "$run/serial0.json" "$prom/out.prom"
    status=0
    "$textfile" "$prom/bad.json" "$prom/out.prom" 2>/dev/null || status=$?
    [ "$status" = 1 ] || fail "$name: status $status"
    [ ! -e "$prom/out.prom" ] || fail "$name: the old textfile is still there"
done <<'EOF'
empty file|
no space inside|{"temperature": 21.4}
members out of order|{ "pressure": 1013.3, "temperature": 21.4 }
member twice|{ "temperature": 21.4, "temperature": 21.4 }
two decimals|{ "temperature": 21.45 }
not a number|{ "temperature": nan }
unknown member|{ "temperature": 21.4, "wind": 3.0 }
two objects|{ "temperature": 21.4 }{ "temperature": 21.4 }
a message before it|ERROR: No response.\n{ "temperature": null }
cut short|{ "temperature": 21.4, "humidity": 48
EOF
"$textfile" "$run/serial0.json" "$prom/out.prom"
status=0
"$textfile" "$run/missing.json" "$prom/out.prom" 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "a missing reading gave status $status"
[ ! -e "$prom/out.prom" ] || fail "a missing reading left the old textfile"
expect_only "$prom" bad.json empty.json p.json

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "scripts: every check passed"
