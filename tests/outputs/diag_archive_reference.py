"""A plain-Python reading of the diagnostics archive's text rule, the reference the
archive tests hold the native sanitiser to.

A text that is one absolute path as a whole (and holds no second path after white
space or an opening quote or bracket) becomes that path's form. Otherwise the three
patterns run one after the other, each over the text no earlier one replaced, and
every match becomes its path's form. A path that begins right after an opening
quote or bracket ends before the closing one, and so does every later path up to
that closer. A closer closes where white space, the end or another closer follows
it, or one punctuation mark before one of those ("'/a/b'.", "'/a', '/b'"); any
other is part of a name ("'/srv/o'brien/b.h'", "'/srv/v1'/b.h'"). Home and
working directory written in the text count whole: a quote or bracket in their
names neither opens nor closes, white space in their names neither ends a path nor
starts one. Paths in free text are made absolute as written, never looked up.

The patterns themselves say where a path in free text begins and ends: it may
begin right after ":", "," or "=" and ends before a colon that a new absolute
path, white space or the end follows ("/a:/b", "/a: not found"), and before a
comma or semicolon that white space, the end, a closer that closes, or a new
absolute path follows ("-I/a,/b", "x=/a, y", "C:\\a;D:\\b"); any other comma or
semicolon is part of a name ("/srv/jane,doe/fw.map"). A text holding such a
comma or semicolon, or a colon before white space or the end, is therefore no
single path. A home or working directory that is a root shortens nothing, a home
the host cannot tell is none, and a Windows absolute path becomes "<abs>/" and its
last name.
"""

import os
import re
from pathlib import Path

# An opening quote or bracket and the character that closes it.
CLOSERS = {
    "'": "'",
    '"': '"',
    "`": "`",
    "(": ")",
    "[": "]",
    "{": "}",
    "<": ">",
    "\u2018": "\u2019",
    "\u201c": "\u201d",
}
ENDS = set(CLOSERS.values())

# Characters that end a path somewhere in the patterns: white space, a comma, a
# colon (before a slash) and a semicolon (in a Windows path).
STOPS = ",:;"
# What stands for such a character inside home or working directory while the
# patterns read a text: a character none of them treats apart from any other.
INSIDE_NAME = "\0"
# A comma or semicolon that ends a list's path: white space, the end, a closer that
# closes or a new absolute path ("/", "\\\\", a drive) follows it.
_CLOSER = r"""['"`)\]}>\u2019\u201d]"""
_AFTER_CLOSER = r"""(?:[\s'"`)\]}>\u2019\u201d]|\Z)"""
_LIST_END = re.compile(rf"[,;](?=[\s/]|{_CLOSER}[,;:.!?]?{_AFTER_CLOSER}|\\\\|[a-zA-Z]:[\\/]|\Z)")
# "C:\\", "C:/" or two backslashes: a Windows absolute path.
_WINDOWS_ABSOLUTE = re.compile(r"[a-zA-Z]:[\\/]|\\\\")
# The text of a match read on the masked text, taken again from the text itself.
_SPAN = re.compile(r"(?P<path>.+)", re.DOTALL)


def _home():
    try:
        return Path.home()
    except RuntimeError:  # no HOME and no password entry
        return None


def _directories():
    """Home and working directory, resolved, and as written when that differs;
    no root, and no home when the host cannot tell it."""
    home, workdir = _home(), Path.cwd()
    homes, workdirs = [], []
    for forms, written in ((homes, home), (workdirs, workdir)):
        if written is None:
            continue
        resolved, lexical = written.resolve(), Path(os.path.abspath(written))
        forms += [d for d in dict.fromkeys((resolved, lexical)) if d.parent != d]
    return homes, workdirs


def _dir_spans(text):
    """(start, stop) of every place where home or working directory stands in
    `text` followed by a separator, white space, a closing quote or bracket, or
    the end."""
    try:
        homes, workdirs = _directories()
    except (OSError, ValueError):
        return []
    spans = []
    for name in {str(directory) for directory in homes + workdirs}:
        at = text.find(name)
        while at >= 0:
            stop = at + len(name)
            after = text[stop : stop + 1]
            if not after or after in ("/", os.sep, *STOPS) or after.isspace() or after in ENDS:
                spans.append((at, stop))
            at = text.find(name, at + 1)
    return spans


def _in_dir(spans, pos):
    return any(start <= pos < stop for start, stop in spans)


def _is_stop(c):
    return c.isspace() or c in STOPS


def _masked(text, spans):
    """`text` with the characters that end a path inside home and working directory
    replaced, so that no pattern ends a path there or starts one after it; `text`
    itself when there is none."""
    inside = {pos for start, stop in spans for pos in range(start, stop) if _is_stop(text[pos])}
    if not inside:
        return text
    return "".join(INSIDE_NAME if pos in inside else c for pos, c in enumerate(text))


def _form(text):
    """The form of a path written in free text, or None when the path operations fail."""
    if _WINDOWS_ABSOLUTE.match(text):
        rest = text[3:] if text[1] == ":" else text[2:]
        return "<abs>/" + re.split(r"[\\/]", rest.rstrip("\\/"))[-1]
    try:
        path = Path(os.path.abspath(text))
        homes, workdirs = _directories()
    except (OSError, ValueError):
        return None
    for prefix, directories in (("~/", homes), ("$WORKDIR/", workdirs)):
        for directory in directories:
            if path.is_relative_to(directory):
                return prefix + path.relative_to(directory).as_posix()
    return "<abs>/" + path.name


def replace_match(match):
    """The replacement of one match: its path's form, or the matched text itself."""
    text = match.group("path")
    form = _form(text)
    return text if form is None else form


def _opens(text, pos, dirs):
    """Whether the character before `pos` opens a quoted path."""
    return pos > 0 and text[pos - 1] in CLOSERS and not _in_dir(dirs, pos - 1)


def _may_follow_closer(text, at):
    after = text[at : at + 1]
    return not after or after.isspace() or after in ENDS


def _closes(text, at, dirs):
    """Whether the closer at `at` closes: not inside home or working directory, and
    followed by white space, the end or another closer, or by one punctuation mark
    before one of those; any other closer is part of a name."""
    if _in_dir(dirs, at):
        return False
    after = text[at + 1 : at + 2]
    return _may_follow_closer(text, at + 1) or (
        after != "" and after in ",;:.!?" and _may_follow_closer(text, at + 2)
    )


def _limit(text, pos, dirs):
    """Where a path starting at `pos` must end: before the closer of the quote or
    bracket right before it, when that closer follows; else at the end."""
    if not _opens(text, pos, dirs):
        return len(text)
    found = text.find(CLOSERS[text[pos - 1]], pos)
    while found >= 0 and not _closes(text, found, dirs):
        found = text.find(CLOSERS[text[pos - 1]], found + 1)
    return len(text) if found < 0 else found


def _scan(piece, pattern, replace):
    """(text, replaced) parts of `piece` with every match of `pattern` replaced."""
    parts, rest, pos, spans = [], 0, 0, []
    dirs = _dir_spans(piece)
    masked = _masked(piece, dirs)
    while pos < len(piece):
        while spans and pos >= spans[-1]:
            spans.pop()
        span_end = spans[-1] if spans else len(piece)
        limit = min(span_end, _limit(piece, pos, dirs))
        match = pattern.match(masked, pos, limit)
        if match is None:
            pos += 1
            continue
        if limit < span_end:
            spans.append(limit)
        if masked is not piece:
            match = _SPAN.match(piece, match.start(), match.end())
        parts += [(piece[rest:pos], False), (replace(match), True)]
        rest = pos = match.end()
    parts.append((piece[rest:], False))
    return parts


def replace_embedded(text, patterns, replace=replace_match):
    """Each pattern over the text no earlier one replaced, left to right."""
    parts = [(text, False)]
    for pattern in patterns:
        scanned = []
        for piece, done in parts:
            scanned += [(piece, True)] if done else _scan(piece, pattern, replace)
        parts = scanned
    return "".join(piece for piece, _ in parts)


def has_later_path(text, patterns):
    """Whether `text` is more than one path: it holds a comma or semicolon that ends a
    list's path or a colon before white space or the end, or a path begins in it after
    white space, a colon or an opening quote or bracket."""
    dirs = _dir_spans(text)
    masked = _masked(text, dirs)
    if _LIST_END.search(masked) or re.search(r":(?:\s|\Z)", masked):
        return True
    for pos in range(1, len(text)):
        before = masked[pos - 1]
        if not before.isspace() and before != ":" and not _opens(text, pos, dirs):
            continue
        limit = _limit(text, pos, dirs)
        if any(pattern.match(masked, pos, limit) for pattern in patterns):
            return True
    return False


def sanitize_string(text, patterns):
    """The text rule: one path as a whole, or the paths inside the text rewritten."""
    stripped = text.strip()
    if not stripped:
        return text
    whole = Path(stripped).is_absolute() or stripped.startswith(("\\\\", "//"))
    if whole and not has_later_path(stripped, patterns):
        form = _form(stripped)
        if form is not None:
            return form
    return replace_embedded(text, patterns)
