#!/bin/sh
# Makes the checkout's own virtual environment DIR from the python3 on PATH, and
# makes it again when its Python no longer serves: an upgrade leaves bin/python
# dangling, an old python3 made it, or it lacks pip. Only an environment bearing
# the marker this script writes is ever removed, and only when this user may make
# it again; anything else at DIR is the user's and is left as it is. A Python that
# is there but that this user may not run (another user's, under a folder this one
# cannot enter) is no broken one: it too is left as it is.
# Usage: sh tools/venv.sh DIR
set -eu

venv=$1
marker=$venv/.made-by-make
# "3 11 True": version and whether pip is there; nothing when it does not run.
facts='import importlib.util, sys; print(*sys.version_info[:2], importlib.util.find_spec("pip") is not None)'

# Prints why the Python $1 cannot serve (nor an environment without pip when $2
# is "pip"), or nothing when it can. The shell's status 126 is a command that is
# there but may not be run (a file or a folder on its way this user lacks the
# rights to); 127, one that is not there, such as a dangling link.
problem() {
	need=${2-}
	status=0
	found=$("$1" -c "$facts" 2>/dev/null) || status=$?
	if [ "$status" -eq 126 ]; then
		echo "may not be run by this user" && return
	fi
	[ "$status" -eq 0 ] || found=
	case $found in
	[0-9]*' '[0-9]*' '*) ;;
	*) echo "does not run" && return ;;
	esac
	set -- $found
	if [ "$1" -lt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -lt 11 ]; }; then
		echo "is $1.$2, older than 3.11"
	elif [ "$need" = pip ] && [ "$3" != True ]; then
		echo "has no pip"
	fi
}

# Whether this user may remove DIR whole and make it again: write and search
# rights on the folder holding it and on every folder in it (the files' own rights
# do not matter). Checked first, so rm never stops half-way.
may_make_again() {
	parent=$(dirname "$1")
	[ -w "$parent" ] && [ -x "$parent" ] || return 1
	locked=$(find "$1" -type d -exec sh -c 'for d; do [ -w "$d" ] && [ -x "$d" ] || echo "$d"; done' sh {} + 2>/dev/null) || return 1
	[ -z "$locked" ]
}

# A working environment costs this one start of its Python.
if [ -e "$venv" ] || [ -L "$venv" ]; then
	broken=$(problem "$venv/bin/python" pip)
	[ -z "$broken" ] && exit 0
	again="run make as the user who made it, or name a Python with PYTHON="
	if [ "$broken" = "may not be run by this user" ]; then
		echo "$venv: its Python $broken; $again" >&2
		exit 1
	fi
	if [ -L "$venv" ] || [ ! -f "$marker" ]; then
		echo "$venv exists and is not an environment this Makefile made: remove it, or name a Python with PYTHON=" >&2
		exit 1
	fi
	if ! may_make_again "$venv"; then
		echo "$venv: its Python $broken, and this user may not make it again; $again" >&2
		exit 1
	fi
fi

# The old environment stays until a new one can be made.
if ! command -v python3 > /dev/null; then
	echo "cannot make $venv: no python3 on PATH; install Python 3.11 or later, or name one with PYTHON=" >&2
	exit 1
fi
why=$(problem python3)
if [ -n "$why" ]; then
	echo "cannot make $venv: python3 on PATH $why; install a newer one, or name a Python with PYTHON=" >&2
	exit 1
fi
if [ -e "$venv" ]; then
	echo "$venv: its Python $broken (made again)" >&2
	rm -rf "$venv"
fi

# The marker goes in first, so a creation that fails or is cut short is ours to remove.
mkdir "$venv"
: > "$marker"
if ! python3 -m venv "$venv"; then
	rm -rf "$venv"
	echo "cannot make $venv: python3 -m venv failed (on Debian: apt-get install python3-venv)" >&2
	exit 1
fi
broken=$(problem "$venv/bin/python" pip)
if [ -n "$broken" ]; then
	rm -rf "$venv"
	echo "cannot make $venv: the Python python3 -m venv made $broken" >&2
	exit 1
fi
