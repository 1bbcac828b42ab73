#!/usr/bin/env bash
# Prepares the mosquitto that scripts/run.sh starts as the agent's management
# and device broker. Whoever may publish on the management topics commands
# root (a changed update source, an installation, a terminal), so this broker
# gives the management tree (mqtt/base in kelmon.conf) to the agent's own user
# alone; every other topic stays open to device applications, anonymous ones
# too.
#
#   scripts/broker.sh RUN_DIR [PORT]      (PORT: 1883 by default)
#
# The sections of RUN_DIR/kelmon.conf whose url names this broker (mqtt,
# device) that lack a username or a password get them: the user "kelmon" and
# a random password, made once and kept there, so every later start reuses
# them. Nothing else in kelmon.conf changes. Then it writes, for root (and,
# through its group, for the broker's own account "mosquitto") alone:
#   mosquitto.passwd  the users of those sections, hashed by mosquitto_passwd
#   mosquitto.acl     the management tree for the management user only
#   mosquitto.conf    the broker on 127.0.0.1:PORT with both of the above
# Start the broker with: mosquitto -c RUN_DIR/mosquitto.conf
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 RUN_DIR [PORT]" >&2
    exit 2
fi
run=$(cd "$1" && pwd)
port=${2:-1883}
case $port in
    '' | *[!0-9]*) echo "ERROR: not a port: $port" >&2; exit 2 ;;
esac
case $run in
    *[[:space:]]*) echo "ERROR: mosquitto cannot name files in a folder whose path holds spaces: $run" >&2; exit 1 ;;
esac
# Everything written here holds a password or tells who may command root.
umask 077

/usr/bin/python3 - "$run" "$port" <<'PYTHON'
import json
import os
import re
import secrets
import sys

run, port = sys.argv[1], sys.argv[2]
conf = os.path.join(run, "kelmon.conf")


def fail(text):
    sys.stderr.write("ERROR: " + text + "\n")
    sys.exit(1)


def on_this_broker(url):
    """Whether an agent's broker address names this loopback broker."""
    if not isinstance(url, str):
        return False
    if "://" in url:
        scheme, url = url.split("://", 1)
        if scheme not in ("tcp", "mqtt"):
            return False
    url = url.split("/", 1)[0]
    host, _, number = url.rpartition(":")
    if not host:
        host, number = number, "1883"
    return host in ("localhost", "127.0.0.1") and number == port


try:
    with open(conf, encoding="utf-8") as f:
        config = json.load(f)
    if not isinstance(config, dict):
        raise ValueError("not a JSON object")
except (OSError, ValueError) as e:
    fail("cannot read %s (%s): mend it, or delete it to start afresh" % (conf, e))

mqtt = config.get("mqtt") if isinstance(config.get("mqtt"), dict) else {}
base = mqtt.get("base", "vorn/device")
base = base.rstrip("/") if isinstance(base, str) else ""
# The access list names the tree as a topic filter, one line each.
if not base or re.search(r"[+#\x00-\x1f]", base):
    fail("mqtt/base %s in %s cannot be told apart from the device topics: give it a plain topic "
         "such as \"vorn/device\"" % (json.dumps(mqtt.get("base")), conf))

# The password file and the access list take one name a line, and
# mosquitto_passwd reads up to the first colon.
name_ok = re.compile(r"[A-Za-z0-9._@-]{1,64}$")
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

if filled:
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
    print("Filled the username and password of the broker into %s (%s)" % (conf, ", ".join(filled)))

manager = config["mqtt"]["username"] if "mqtt" in sections else None
others = "topic readwrite #\ntopic deny %s/#\n" % base
acl = ["# Written by scripts/broker.sh at each start: the management tree %s/# is\n"
       "# the agent's user's alone, every other topic is open to all.\n" % base,
       others]
for user in sorted(known):
    acl.append("\nuser %s\n" % user + ("topic readwrite #\n" if user == manager else others))

def write_private(name, text):
    fd = os.open(os.path.join(run, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)

write_private("mosquitto.acl", "".join(acl))
write_private("mosquitto.passwd", "".join("%s:%s\n" % item for item in sorted(known.items())))
PYTHON

# Hashes the passwords in place. With no user (neither section on this
# broker) the file stays empty and admits nobody by name.
if [ -s "$run/mosquitto.passwd" ]; then
    mosquitto_passwd -U "$run/mosquitto.passwd"
fi

# mosquitto started as root reads these two files only after giving up root
# for its own account: they are root's, and that account may read them
# through its group. Where it cannot reach them (a run folder under /root),
# the broker keeps root instead.
broker_user=
if [ "$(id -u)" -eq 0 ]; then
    broker_user=root
    if group=$(id -gn mosquitto 2>/dev/null); then
        chgrp "$group" "$run/mosquitto.passwd" "$run/mosquitto.acl"
        chmod 0640 "$run/mosquitto.passwd" "$run/mosquitto.acl"
        if setpriv --reuid=mosquitto --regid="$group" --clear-groups -- \
            test -r "$run/mosquitto.passwd" -a -r "$run/mosquitto.acl" 2>/dev/null; then
            broker_user=mosquitto
        else
            chgrp root "$run/mosquitto.passwd" "$run/mosquitto.acl"
            chmod 0600 "$run/mosquitto.passwd" "$run/mosquitto.acl"
            echo "The broker keeps root: its account mosquitto cannot reach $run"
        fi
    fi
fi

{
    echo "# Written by scripts/broker.sh at each start."
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "password_file $run/mosquitto.passwd"
    echo "acl_file $run/mosquitto.acl"
    echo "persistence false"
    if [ -n "$broker_user" ]; then
        echo "user $broker_user"
    fi
    echo "log_dest stderr"
    echo "log_type error"
    echo "log_type warning"
} >"$run/mosquitto.conf.new"
mv -f "$run/mosquitto.conf.new" "$run/mosquitto.conf"
