#!/usr/bin/env bash
# Prepares the mosquitto that scripts/run.sh starts as the agent's management
# and device broker. Whoever may publish on the management topics commands
# root (a changed update source, an installation, a terminal), and whoever
# listens where the agent connects gets its password, so:
#   - the agent and trusted clients log in on 127.0.0.1:PORT, a port below
#     1024 that only root may open (883 by default), with a name and password:
#     that listener takes no anonymous client;
#   - device applications connect, anonymously too, on 127.0.0.1:DEVICE_PORT
#     (1883 by default), a port any user could take;
#   - the management tree is the management user's alone; every other user,
#     anonymous ones too, gets only the topics of the device profile's rows
#     (each topic, with every "$" segment as "+", and the topics below it,
#     where /set, /request/ and /response/ go). The tree thus stays closed
#     wherever config/set moves mqtt/base. A row the access list could not
#     hold as it is written (blanks at either end of a level, a control
#     character, "#" or "+" beside other text) is skipped with a warning;
#     such a base is refused;
#   - a message above 1 MiB is dropped, and a client that does not read gets
#     at most 64 messages queued: any local user may publish and subscribe.
#
#   scripts/broker.sh RUN_DIR [PORT [DEVICE_PORT [BROKER_DIR]]]
#
# The sections of RUN_DIR/kelmon.conf whose url names this broker (mqtt,
# device) on DEVICE_PORT move to PORT, and those that lack a username or a
# password get them: the user "kelmon" and a random password, made once and
# kept there, so every later start reuses them. Nothing else in kelmon.conf
# changes. Then it writes into BROKER_DIR (RUN_DIR by default), for root
# (and, through its group, for the broker's own account "mosquitto") alone:
#   mosquitto.passwd  the users of those sections, hashed by mosquitto_passwd
#   mosquitto.acl     the management tree for the management user only, the
#                     device profile's topics for everyone else
#   mosquitto.conf    the broker's listeners with both of the above
# The device topics are those of the profile file when this runs: restart the
# broker after a change of the profile's rows. A kelmon.conf, a profile or a
# RUN_DIR of another user, or a RUN_DIR or BROKER_DIR others may write (or
# swap, through a folder above them), is refused.
# run.sh starts the broker as its own account with the one right to open the
# low port; it never runs as root, so as root this refuses a BROKER_DIR that
# account cannot read (run.sh then gives it a folder of its own).
set -euo pipefail
# Everything written here holds a password or tells who may command root.
umask 077
if [ $# -lt 1 ] || [ $# -gt 4 ]; then
    echo "usage: $0 RUN_DIR [PORT [DEVICE_PORT [BROKER_DIR]]]" >&2
    exit 2
fi
run=$(cd -P "$1" && pwd -P)
port=${2:-883}
device_port=${3:-1883}
files=$(cd -P "${4:-$run}" && pwd -P)
for number in "$port" "$device_port"; do
    case $number in
        '' | *[!0-9]*) echo "ERROR: not a port: $number" >&2; exit 2 ;;
    esac
done
if [ "$port" = "$device_port" ]; then
    echo "ERROR: the management and the device port must differ: $port" >&2
    exit 2
fi
case $files in
    *[[:space:]]*) echo "ERROR: mosquitto cannot name files in a folder whose path holds spaces: $files" >&2; exit 1 ;;
esac
# Whoever may write the run folder may swap what root reads there, or
# plant a link where the files below are written.
. "$(dirname "$0")/folders.sh"
for dir in "$run" "$files"; do
    if [ "$(stat -c %u "$dir")" != "$(id -u)" ] || [ -n "$(find "$dir" -maxdepth 0 -perm /022)" ]; then
        echo "ERROR: $dir belongs to another user or others may write it: give it to $(id -un) with mode 0755" >&2
        exit 1
    fi
    if parent=$(open_parent "$dir"); then
        echo "ERROR: $parent, above $dir, belongs to another user or others may write it, who could swap" \
             "$dir for a folder of theirs: use a folder whose every parent is $(id -un)'s or root's and closed" >&2
        exit 1
    fi
    if left=$(foreign_entries "$dir"); then
        printf 'ERROR: %s holds what another user owns, or a folder others may write, where the files below are written or read:\n%s\nLook at what they are and delete them.\n' \
            "$dir" "$left" >&2
        exit 1
    fi
done

/usr/bin/python3 - "$run" "$port" "$device_port" "$files" <<'PYTHON'
import json
import os
import re
import secrets
import sys
import unicodedata

run, port, device_port, files = sys.argv[1:5]
conf = os.path.join(run, "kelmon.conf")


def fail(text):
    sys.stderr.write("ERROR: " + text + "\n")
    sys.exit(1)


def loopback_port(url):
    """The port of an agent's broker address on this loopback broker, or None;
    with the scheme and the rest, to write the address back with another."""
    if not isinstance(url, str):
        return None
    scheme = ""
    if "://" in url:
        scheme, url = url.split("://", 1)
        if scheme not in ("tcp", "mqtt"):
            return None
        scheme += "://"
    address, slash, rest = url.partition("/")
    host, _, number = address.rpartition(":")
    if not host:
        host, number = number, "1883"
    if host not in ("localhost", "127.0.0.1"):
        return None
    return number, lambda new: "%s%s:%s%s%s" % (scheme, host, new, slash, rest)


def on_this_broker(url):
    """Whether an agent's broker address names this broker's login port."""
    found = loopback_port(url)
    return found is not None and found[0] == port


def load_own(path, what):
    """A JSON object from a file of our own user: another user's could be
    swapped at will, and a password written into it would be theirs."""
    try:
        if os.stat(path).st_uid != os.geteuid():
            fail("%s belongs to another user: root takes no %s from it" % (path, what))
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
        if not isinstance(value, dict):
            raise ValueError("not a JSON object")
        return value
    except (OSError, ValueError) as e:
        fail("cannot read %s (%s): mend it, or delete it to start afresh" % (path, e))


config = load_own(conf, "configuration")

def unwritable(level):
    """Why the access list cannot hold a topic level as it is written, or
    None. mosquitto trims the blanks at either end of a rule, so a base
    " vorn" would close "vorn/#" instead; it refuses the whole file over one
    filter with "#" or "+" beside other text; and a control character (of any
    range), a surrogate or a non-character is no topic's text."""
    if level != level.strip(" "):
        return "a blank at an end of a level"
    for char in level:
        code = ord(char)
        if unicodedata.category(char) in ("Cc", "Cs") or (code & 0xFFFE) == 0xFFFE or 0xFDD0 <= code <= 0xFDEF:
            return "the character U+%04X" % code
    if len(level) > 1 and ("#" in level or "+" in level):
        return "\"#\" or \"+\" beside other text"
    return None


# The topics of the device applications, as the device link subscribes and
# writes them: a "$" variable stands for any one level.
thingsboard = config.get("thingsboard") if isinstance(config.get("thingsboard"), dict) else {}
profile_path = thingsboard.get("profile", "./profile.json")
device_topics = []
if isinstance(profile_path, str) and profile_path:
    profile_path = os.path.join(run, profile_path)
    if os.path.exists(profile_path):
        rows = load_own(profile_path, "device profile").get("data")
        for row in rows if isinstance(rows, list) else []:
            if not isinstance(row, list) or len(row) < 4 or not isinstance(row[2], str):
                continue
            levels = ["+" if "$" in level else level for level in row[2].split("/")]
            if levels[-1] != "#":
                levels.append("#")
            topic = "/".join(levels)
            why = next(filter(None, map(unwritable, levels)), None)
            if why is None and "#" in levels[:-1]:
                why = "\"#\" before its last level"
            if why is None and len(topic.encode("utf-8")) > 65535:
                why = "longer than a topic may be"
            if why is not None:
                # Skipped, not fatal: one odd row, which profile/set or the
                # server may bring, must not keep the broker from starting.
                sys.stderr.write("WARNING: skipped the device profile topic %s (%s): device applications cannot use "
                                 "it until the row is mended and run.sh starts again\n"
                                 % (json.dumps(row[2])[:200], why))
                continue
            if topic not in device_topics:
                device_topics.append(topic)

mqtt = config.get("mqtt") if isinstance(config.get("mqtt"), dict) else {}
base = mqtt.get("base", "vorn/device")
base = base.rstrip("/") if isinstance(base, str) else ""
# The access list closes the tree with one rule, which must read back as
# exactly this base. One that cannot stops the start rather than leave the
# tree open: the agent would take commands there from every user.
why = "empty" if not base else next(filter(None, map(unwritable, base.split("/"))), None)
if why is None and re.search(r"[+#]", base):
    why = "a wildcard"
if why is not None:
    fail("mqtt/base %s in %s (%s) cannot be closed to the device applications: give it a plain topic such as "
         "\"vorn/device\"" % (json.dumps(mqtt.get("base"))[:200], conf, why))

# The password file and the access list take one name a line, and
# mosquitto_passwd reads up to the first colon.
name_ok = re.compile(r"[A-Za-z0-9._@-]{1,64}$")

# A link on the device port, which any user could take, moves to the login
# port of the same broker: it carries the password.
moved = []
for section in ("mqtt", "device"):
    values = config.get(section)
    found = loopback_port(values.get("url")) if isinstance(values, dict) else None
    if found is not None and found[0] == device_port:
        values["url"] = found[1](port)
        moved.append(section)

known = {}
sections = [s for s in ("mqtt", "device") if isinstance(config.get(s), dict) and on_this_broker(config[s].get("url"))]
for section in sections:
    user, password = config[section].get("username", ""), config[section].get("password", "")
    if not isinstance(user, str) or not isinstance(password, str):
        fail("%s/username and %s/password in %s must be text" % (section, section, conf))
    if user and not name_ok.match(user):
        fail("%s/username %s in %s: use letters, digits and . _ @ - only" % (section, json.dumps(user), conf))
    if re.search(r"[\x00-\x1f]", password):
        fail("%s/password in %s holds a control character" % (section, conf))
    if user and password:
        if known.setdefault(user, password) != password:
            fail("%s names the user %s with two different passwords" % (conf, user))

filled = []
for section in sections:
    values = config[section]
    user = values.get("username") or "kelmon"
    password = values.get("password") or known.get(user) or secrets.token_hex(16)
    known.setdefault(user, password)
    if values.get("username") != user or values.get("password") != password:
        values["username"], values["password"] = user, password
        filled.append(section)

if filled or moved:
    # Whole or not at all, through a link to the file it names, with the
    # owner it had; the mode is the owner's only, as it now holds a password.
    target = os.path.realpath(conf)
    old = os.stat(target)
    temp = "%s.broker-%d" % (target, os.getpid())
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(config, indent=4, ensure_ascii=False) + "\n")
            f.flush()
            if os.geteuid() == 0:
                os.fchown(f.fileno(), old.st_uid, old.st_gid)
            os.fchmod(f.fileno(), 0o600)
            os.fsync(f.fileno())
        os.rename(temp, target)
    except BaseException:
        os.unlink(temp)
        raise
    if moved:
        print("Moved %s in %s to the login port %s: the device port is open to any user"
              % (" and ".join(s + "/url" for s in moved), conf, port))
    if filled:
        print("Filled the username and password of the broker into %s (%s)" % (conf, ", ".join(filled)))

manager = config["mqtt"]["username"] if "mqtt" in sections else None
others = "".join("topic readwrite %s\n" % topic for topic in device_topics) + "topic deny %s/#\n" % base
acl = ["# Written by scripts/broker.sh at each start: the management tree %s/# is\n"
       "# the agent's user's alone, everyone else gets the device profile's topics.\n" % base,
       others]
for user in sorted(known):
    acl.append("\nuser %s\n" % user + ("topic readwrite #\n" if user == manager else others))

def write_private(name, text):
    fd = os.open(os.path.join(files, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)

write_private("mosquitto.acl", "".join(acl))
write_private("mosquitto.passwd", "".join("%s:%s\n" % item for item in sorted(known.items())))
PYTHON

# Hashes the passwords in place. With no user (neither section on this
# broker) the file stays empty and admits nobody by name. mosquitto_passwd
# keeps a plain copy in mosquitto.passwd.tmp meanwhile, opened through a
# link and truncated with the mode it had: whatever stands there goes first.
rm -f "$files/mosquitto.passwd.tmp"
if [ -s "$files/mosquitto.passwd" ]; then
    mosquitto_passwd -U "$files/mosquitto.passwd"
fi

# The broker never runs as root, where a fault of its would be root's:
# run.sh starts it as its own account, which reads these files itself.
# They are root's, and that account may read them through its group.
broker_user=
if [ "$(id -u)" -eq 0 ]; then
    if ! group=$(id -gn mosquitto 2>/dev/null); then
        echo "ERROR: there is no account mosquitto for the broker to run as: install Debian's mosquitto package" \
             "(bash scripts/setup.sh)" >&2
        exit 1
    fi
    broker_user=mosquitto
    if [ "$files" != "$run" ]; then
        chgrp "$group" "$files"
        chmod 0750 "$files"
    fi
    chgrp "$group" "$files/mosquitto.passwd" "$files/mosquitto.acl"
    chmod 0640 "$files/mosquitto.passwd" "$files/mosquitto.acl"
    if ! setpriv --reuid=mosquitto --regid="$group" --clear-groups -- \
        test -r "$files/mosquitto.passwd" -a -r "$files/mosquitto.acl" 2>/dev/null; then
        chgrp root "$files/mosquitto.passwd" "$files/mosquitto.acl"
        chmod 0600 "$files/mosquitto.passwd" "$files/mosquitto.acl"
        echo "ERROR: the broker's account mosquitto cannot reach $files, and the broker never runs as root:" \
             "give BROKER_DIR a folder it can reach (run.sh does)" >&2
        exit 1
    fi
fi

# Each listener has its own logins and access list (per_listener_settings):
# the login port takes no anonymous client, so a management link without
# credentials is refused there rather than let in with nothing to read. The
# device port keeps the password file, or any client could name itself the
# management user there unchecked. Any local user may publish on the device
# port and subscribe without reading: a message is at most 1 MiB (the device
# link's bound too), and a client that does not read has at most 64 queued.
# The device port is held on every loopback address: "localhost" names ::1
# first where it exists, and a user who listened there alone (any user may,
# on a port above 1023) would get every device application that connects by
# that name. The login port is below 1024, which only root may open anywhere.
# The file is made new (noclobber): whatever stands under its name, a link
# to a file of root's among them, goes first rather than being written through.
device_addresses=127.0.0.1
if grep -qs '^0\{31\}1 .* lo$' /proc/net/if_inet6; then
    device_addresses="$device_addresses ::1"
fi
rm -f "$files/mosquitto.conf.new"
set -o noclobber
{
    echo "# Written by scripts/broker.sh at each start."
    echo "per_listener_settings true"
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous false"
    echo "password_file $files/mosquitto.passwd"
    echo "acl_file $files/mosquitto.acl"
    for address in $device_addresses; do
        echo "listener $device_port $address"
        echo "allow_anonymous true"
        echo "password_file $files/mosquitto.passwd"
        echo "acl_file $files/mosquitto.acl"
    done
    echo "message_size_limit 1048576"
    echo "max_queued_messages 64"
    echo "max_queued_bytes 16777216"
    echo "persistence false"
    if [ -n "$broker_user" ]; then
        echo "user $broker_user"
    fi
    echo "log_dest stderr"
    echo "log_type error"
    echo "log_type warning"
} >"$files/mosquitto.conf.new"
set +o noclobber
# run.sh starts the broker as its own account, which reads this file itself.
if [ "$broker_user" = mosquitto ]; then
    chgrp "$group" "$files/mosquitto.conf.new"
    chmod 0640 "$files/mosquitto.conf.new"
fi
mv -f "$files/mosquitto.conf.new" "$files/mosquitto.conf"
