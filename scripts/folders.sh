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
