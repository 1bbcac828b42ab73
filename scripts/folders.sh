# Sourced by run.sh and broker.sh: root runs and reads what it finds in the
# run folder, and mosquitto reads its access list there, so no other user may
# swap that folder, or any folder above it, for one of their own.

# Prints the first folder above the folder $1 (a physical path) that a user
# other than root and ours owns, or that others may write without the sticky
# bit (which, as on /tmp, keeps them from renaming what is not theirs); true
# when there is one.
open_parent() {
    local dir=$1 owner
    while [ "$dir" != / ]; do
        dir=$(dirname "$dir")
        owner=$(stat -c %u "$dir")
        if { [ "$owner" != 0 ] && [ "$owner" != "$(id -u)" ]; } \
           || [ -n "$(find "$dir" -maxdepth 0 -perm /022 ! -perm -1000)" ]; then
            printf '%s\n' "$dir"
            return 0
        fi
    done
    return 1
}

# Prints what the folder $1 directly holds that another user owns, or a
# folder in it that others may write: whoever could write $1 once (before
# run.sh closed it) may have left a link, a file or a folder there, which
# root would read, write or run through. One a line (a name's unprintable
# characters as "?": the names are theirs); true when there is one.
foreign_entries() {
    find "$1" -mindepth 1 -maxdepth 1 \( ! -uid "$(id -u)" -o \( -type d -perm /022 \) \) -print \
        | LC_ALL=C tr -c '[:print:]\n' '?' | grep .
}
