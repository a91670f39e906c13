#!/bin/sh
# The service's scripts against the built program and the simulator:
# mirelo-reading, which puts a reading into a file only after a good run and
# tells each missing value's cause, mirelo-textfile, which turns that file
# into the node exporter's textfile, and the simulator's device ownership.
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

# A reading with values missing is still written, byte for byte what mirelo
# prints without -v, and one line on standard error tells each missing value
# and its cause. OPTIONS go to the simulator; "device PATH" reads PATH
# without one.
while IFS='|' read -r options told; do
    if [ "${options%% *}" = device ]; then
        device=${options#device }
        plain=$($emulator "$mirelo_bin" -a -j -d "$device")
        MIRELO=$scratch/mirelo "$reading" "$device" "$run/told.json" 2>"$scratch/told" ||
            fail "$options: mirelo-reading ended with status $?"
    else
        device=$scratch/ttySIM
        # shellcheck disable=SC2086 # the options and the emulator are words
        plain=$($emulator "$sim_bin" -l "$device" $options -- $emulator "$mirelo_bin" -a -j -d "$device")
        # shellcheck disable=SC2086
        take_reading "$run/told.json" $options 2>"$scratch/told" ||
            fail "$options: mirelo-reading ended with status $?"
    fi
    if [ -z "$plain" ] || [ "$(cat "$run/told.json")" != "$plain" ] || [ -z "$(tail -c 1 "$run/told.json")" ]; then
        fail "$options: the reading is '$(cat "$run/told.json")', mirelo alone printed '$plain'"
    fi
    expected=
    [ -z "$told" ] || expected="mirelo-reading: $device: $told"
    [ "$(cat "$scratch/told")" = "$expected" ] ||
        fail "$options: mirelo-reading told '$(cat "$scratch/told")', expected '$expected'"
done <<'EOF'
-T -21.45|
-H ERR|missing humidity: the unit answered something that is no number (ERROR: Invalid response.)
-r GH=silent -r GP=silent|missing humidity, pressure: the unit did not answer (ERROR: No response.)
-r GT=900|missing temperature: the unit answered late (ERROR: Late response.)
-x GH|missing humidity: the unit did not answer (ERROR: No response.); missing pressure: the line hung up or failed (ERROR: Write)
-T 1e39 -H ERR|missing temperature: the unit answered a number that is not finite; missing humidity: the unit answered something that is no number (ERROR: Invalid response.)
device /nonexistent/ttyNONE|missing temperature, humidity, pressure: the device is not there (No such file or directory)
device /dev/null|missing temperature, humidity, pressure: the device is not a serial port (Error: Not a Terminal)
EOF
take_reading "$run/silent.json" -H ERR 2>/dev/null || fail "mirelo-reading with a missing humidity failed"
MIRELO=$scratch/mirelo "$reading" "$scratch/ttyNONE" "$run/none.json" 2>/dev/null ||
    fail "mirelo-reading without a device failed"
expect_only "$run" none.json serial0.json silent.json told.json

# mirelo-textfile on what mirelo-reading wrote: each value as a gauge, a null
# value without a series, and no value at all as a file without value series;
# each file ends with the time of the reading, the JSON file's own.
help()
{
    echo "# HELP mirelo_$1 $2 read by mirelo, in the units the sensor unit sends."
    echo "# TYPE mirelo_$1 gauge"
}
prom=$scratch/prom
mkdir "$prom"
# The time series of JSON's reading, labelled LABEL (escaped).
stamp()
{
    echo "# HELP mirelo_reading_timestamp_seconds When mirelo took the reading, in seconds since 1970."
    echo "# TYPE mirelo_reading_timestamp_seconds gauge"
    printf 'mirelo_reading_timestamp_seconds{device="%s"} %s\n' "$2" "$(stat -c %Y "$1")"
}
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
mirelo_pressure{device=\"serial0\"} 1013.3
$(stamp "$run/serial0.json" serial0)"
expect_textfile "$run/silent.json" "$(help temperature Temperature)
mirelo_temperature{device=\"silent\"} 21.4
$(help pressure Pressure)
mirelo_pressure{device=\"silent\"} 1013.3
$(stamp "$run/silent.json" silent)"
expect_textfile "$run/none.json" "$(stamp "$run/none.json" none)"
[ -f "$prom/out.prom" ] || fail "an all-null reading left no textfile"

# Any subset in mirelo's order, with or without a line end; the label is the
# one given, escaped as the text format wants it. The time is the reading's,
# not the time the textfile is made.
printf '{ "pressure": -0.5 }\n' >"$prom/p.json"
touch -d @1700000000 "$prom/p.json"
expect_textfile "$prom/p.json" "$(help pressure Pressure)
mirelo_pressure{device=\"a\\\\b\\\"c\"} -0.5
$(stamp "$prom/p.json" 'a\\b\"c')" 'a\b"c'
printf '{  }' >"$prom/empty.json"
expect_textfile "$prom/empty.json" "$(stamp "$prom/empty.json" empty)"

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

# Neither the reading nor the textfile is used in a folder that another user
# may change: status 3, and the textfile already there is left alone.
"$textfile" "$run/serial0.json" "$prom/out.prom"
before=$(cat "$prom/out.prom")
shared=$scratch/shared
mkdir "$shared"
cp "$run/serial0.json" "$shared/"
for mode in 0775 0757; do
    chmod "$mode" "$shared"
    for pair in "$shared/serial0.json $prom/out.prom" "$run/serial0.json $shared/out.prom"; do
        status=0
        # shellcheck disable=SC2086 # the pair is two paths without spaces
        "$textfile" $pair 2>/dev/null || status=$?
        [ "$status" = 3 ] || fail "mirelo-textfile $pair in a folder of mode $mode: status $status"
    done
done
[ "$(cat "$prom/out.prom")" = "$before" ] || fail "a refused run changed the textfile"
if [ -e "$shared/out.prom" ] || [ -n "$(find "$shared" -name '.out.prom.*')" ]; then
    fail "a refused run wrote into $shared"
fi
if [ "$(id -u)" = 0 ]; then
    chmod 0755 "$shared"
    chown nobody "$shared"
    status=0
    "$textfile" "$shared/serial0.json" "$prom/out.prom" 2>/dev/null || status=$?
    [ "$status" = 3 ] || fail "root used a reading in nobody's folder: status $status"
fi

# The simulator's device with the group and mode asked for, as a serial
# port's root:dialout 0660; a mode beyond 0777 is refused before it starts.
# shellcheck disable=SC2086
owned=$($emulator "$sim_bin" -l "$scratch/ttyOWN" -g "$(id -g)" -m 0640 -- stat -L -c '%a %g' "$scratch/ttyOWN")
[ "$owned" = "640 $(id -g)" ] || fail "the simulator's device with -g $(id -g) -m 0640 is '$owned'"
for bad in "-m 4755" "-m 8" "-g no-such-group-here"; do
    status=0
    # shellcheck disable=SC2086
    $emulator "$sim_bin" $bad -- true 2>/dev/null || status=$?
    [ "$status" = 2 ] || fail "the simulator with $bad: status $status"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "scripts: every check passed"
