"""Projects of qualitative-analysis software (REFI-QDA ``.qdpx``) as line tables.

A ``.qdpx`` file is a zip archive holding ``project.qde`` (an XML project: codebook, variables,
cases, sources with their coded selections) and the sources' plain texts under ``sources/``.
Every text source becomes a conversation, every line (or paragraph) of its text a line of
discourse, and every codable code of the codebook a 0/1 column named by its path in the
codebook (``Parent/Child``); a coded selection codes every line it overlaps. Positions in a
text count Unicode code points from 0, the end excluded (a selection ``[3, 8)`` holds the
characters 3 to 7).

The archive is read in memory and never unpacked to disk; every member is inflated in chunks
and refused past :data:`MAX_MEMBER_BYTES` (the sizes in its header are not trusted), and the
XML is parsed by ``defusedxml``, which refuses entity declarations (no expansion, no external
files) before anything is built. What cannot become lines (sources that are not text,
selections that point at no text, codes that are not codable) is named in the conversion lines
that the report prints under the file, never dropped without a word.
"""

from __future__ import annotations

import io
import os
import re
import zipfile
import zlib
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from xml.etree.ElementTree import Element, ParseError

import numpy as np
import pandas as pd
from defusedxml import DefusedXmlException, EntitiesForbidden, ExternalReferenceForbidden
from defusedxml.ElementTree import fromstring
from numpy.typing import NDArray

from .._memory import refuse_beyond_memory
from ..errors import ZavorerInputError
from ..settings import SPEAKER_PATTERN, Reading, project_choices
from .files import Conversion, DeclaredCodes

__all__ = [
    "read_qdpx",
    "project_table",
    "MAX_MEMBER_BYTES",
    "MAX_ARCHIVE_BYTES",
    "LINE_COLUMNS",
    "NAMESPACE",
]

NAMESPACE = "urn:QDA-XML:project:1.0"
PROJECT_MEMBER = "project.qde"
INTERNAL = "internal://"
# Inflated bytes of one member, and of all members read, past which a project is refused.
MAX_MEMBER_BYTES = 256 << 20
MAX_ARCHIVE_BYTES = 1 << 30
# Lines that the selections linked to cases may cover in all (each line once per selection).
MAX_CASE_LINKS = 50_000_000
# Characters of all code paths: a path repeats its parents' names, so a deep codebook would
# grow them with the square of its depth.
MAX_PATH_CHARS = 1 << 24
CHUNK = 1 << 20
# The columns every project's lines get, before its variables, text and codes.
LINE_COLUMNS = ("conversation", "speaker", "line")
TEXT_COLUMN = "text"
NOT_TEXT = {
    "PictureSource": "picture",
    "PDFSource": "PDF",
    "AudioSource": "audio",
    "VideoSource": "video",
}
NEWLINE = re.compile(r"\r\n|\r|\n")
# Names shown in one conversion line before "and N more".
SHOWN = 3


def _q(tag: str) -> str:
    return f"{{{NAMESPACE}}}{tag}"


def _guid(text: str) -> str:
    """A GUID as the project may write it ("{ABC-...}" or "abc-...") in one spelling."""
    return text.strip().strip("{}").lower()


def _some(names: Sequence[str]) -> str:
    shown = ", ".join(names[:SHOWN])
    return shown + (f" and {len(names) - SHOWN} more" if len(names) > SHOWN else "")


def _count(n: int, one: str, many: str | None = None) -> str:
    return f"{n} {one if n == 1 else (many or one + 's')}"


# --- the archive ------------------------------------------------------------------------------


class _Archive:
    """A ``.qdpx`` zip in memory: member names checked, members inflated within limits."""

    def __init__(self, data: bytes, name: str) -> None:
        self.name = name
        self.inflated = 0
        try:
            self.zip = zipfile.ZipFile(io.BytesIO(data))
            infos = self.zip.infolist()
        except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError):
            raise ZavorerInputError(
                f"{name} is not a zip archive; a REFI-QDA project (.qdpx) is one"
            ) from None
        for info in infos:
            if not _inside(info.filename):
                raise ZavorerInputError(
                    f"{name}: archive member {info.filename!r} lies outside the project's "
                    "folder; refused"
                )
        self.members = {info.filename: info for info in infos}

    def read(self, member: str) -> bytes:
        """The member's bytes, inflated chunk by chunk and counted as they come."""
        info = self.members[member]
        out = bytearray()
        try:
            with self.zip.open(info) as f:
                while chunk := f.read(CHUNK):
                    out += chunk
                    if len(out) > MAX_MEMBER_BYTES:
                        raise ZavorerInputError(
                            f"{self.name}: {member} inflates beyond {MAX_MEMBER_BYTES >> 20} MiB; "
                            "refused"
                        )
                    if self.inflated + len(out) > MAX_ARCHIVE_BYTES:
                        raise ZavorerInputError(
                            f"{self.name}: its members inflate beyond {MAX_ARCHIVE_BYTES >> 20} "
                            f"MiB in all (at {member}); refused"
                        )
        except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError) as e:
            first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
            raise ZavorerInputError(f"cannot read {self.name}: {member}: {first}") from None
        self.inflated += len(out)
        return bytes(out)


def _inside(member: str) -> bool:
    """Whether a member's path stays inside the archive's folder (no root, drive or '..')."""
    if member.startswith(("/", "\\")) or "\x00" in member or re.match(r"^[A-Za-z]:", member):
        return False
    return ".." not in re.split(r"[/\\]", member)


def _parse_project(data: bytes, name: str) -> Element:
    """``project.qde`` parsed with entity declarations refused, its root checked."""
    try:
        root = fromstring(data, forbid_dtd=False, forbid_entities=True, forbid_external=True)
    except EntitiesForbidden as e:
        if e.sysid or e.pubid:
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER} declares an external entity {e.name!r} "
                f"({e.sysid or e.pubid}); refused: a project reads nothing from outside itself"
            ) from None
        raise ZavorerInputError(
            f"{name}: {PROJECT_MEMBER} declares an entity {e.name!r}; refused: a project "
            "declares none, and entities can expand without bound"
        ) from None
    except ExternalReferenceForbidden as e:
        raise ZavorerInputError(
            f"{name}: {PROJECT_MEMBER} refers to an outside resource ({e.sysid or e.pubid}); "
            "refused: a project reads nothing from outside itself"
        ) from None
    except DefusedXmlException as e:
        raise ZavorerInputError(f"{name}: {PROJECT_MEMBER} refused: {e}") from None
    except ParseError as e:
        raise ZavorerInputError(f"{name}: {PROJECT_MEMBER} is not well-formed XML ({e})") from None
    if root.tag != _q("Project"):
        raise ZavorerInputError(
            f"{name}: {PROJECT_MEMBER} is not a REFI-QDA project (its root element is "
            f"{_plain_tag(root.tag)!r}, not 'Project' in the namespace {NAMESPACE})"
        )
    return root


def _plain_tag(tag: str) -> str:
    return tag.split("}", 1)[1] + f" in {tag[1:].split('}', 1)[0]}" if tag.startswith("{") else tag


def _attr(element: Element, attribute: str, name: str, where: str = "") -> str:
    """A required attribute, or a one-line error naming the element."""
    value = element.get(attribute)
    if value is None:
        tag = element.tag.split("}", 1)[-1]
        raise ZavorerInputError(
            f"{name}: {PROJECT_MEMBER}: <{tag}>{where} has no {attribute} attribute, which the "
            "project schema requires"
        )
    return value


def _position(element: Element, attribute: str, name: str, where: str) -> int:
    text = _attr(element, attribute, name, where)
    if re.fullmatch(r"\s*[+-]?[0-9]{1,18}\s*", text):
        return int(text)
    raise ZavorerInputError(
        f"{name}: {PROJECT_MEMBER}: selection{where}: {attribute} {text!r} is not a whole number"
    )


# --- the project ------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Code:
    path: str
    codable: bool


@dataclass
class _Case:
    name: str
    values: dict[str, str]


@dataclass
class _Selection:
    guid: str
    start: int
    end: int
    codes: list[str]


@dataclass
class _Source:
    guid: str
    name: str
    text: str | None
    why_not: str  # why there is no text, when there is none
    selections: list[_Selection]
    codes: list[str]  # codings of the whole source
    values: dict[str, str]


@dataclass
class _Project:
    codes: dict[str, _Code]
    variables: dict[str, str]
    cases: dict[str, _Case]
    source_cases: dict[str, list[str]]
    selection_cases: dict[str, list[str]]
    sources: list[_Source]
    not_text: list[str]
    case_codings: int


def _codebook(root: Element, name: str) -> dict[str, _Code]:
    """Every code by GUID, named by its path in the codebook."""
    codes: dict[str, _Code] = {}
    book = root.find(_q("CodeBook"))
    if book is None:
        return codes
    # Depth first, in the codebook's order, without recursion: a project may nest deeply.
    stack: list[tuple[Element, str]] = []
    chars = 0
    holder = book.find(_q("Codes"))
    if holder is not None:
        stack = [(code, "") for code in reversed(holder.findall(_q("Code")))]
    while stack:
        code, prefix = stack.pop()
        guid = _guid(_attr(code, "guid", name))
        label = _attr(code, "name", name, f" {guid}")
        if label == "":
            raise ZavorerInputError(f"{name}: {PROJECT_MEMBER}: code {guid} has an empty name")
        codable = _attr(code, "isCodable", name, f" {label!r}").strip().lower()
        if codable not in ("true", "false", "1", "0"):
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER}: code {label!r}: isCodable {codable!r} is not "
                "true or false"
            )
        path = prefix + label
        chars += len(path)
        if chars > MAX_PATH_CHARS:
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER}: the paths of its codes run past {MAX_PATH_CHARS:,} "
                "characters in all (a codebook nested without end?); refused"
            )
        if guid in codes:
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER}: two codes have the GUID {guid} "
                f"({codes[guid].path!r} and {path!r})"
            )
        codes[guid] = _Code(path, codable in ("true", "1"))
        stack += [(child, path + "/") for child in reversed(code.findall(_q("Code")))]
    return codes


def _values(element: Element, variables: dict[str, str], name: str, where: str) -> dict[str, str]:
    """The variable values of a case or source, by variable name, as text."""
    out: dict[str, str] = {}
    for value in element.findall(_q("VariableValue")):
        ref = value.find(_q("VariableRef"))
        if ref is None:
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER}: a variable value of {where} names no variable"
            )
        target = _guid(_attr(ref, "targetGUID", name))
        if target not in variables:
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER}: a variable value of {where} refers to variable "
                f"{target}, which the project does not declare"
            )
        text = ""
        for child in value:
            if child is not ref:
                text = (child.text or "").strip()
        out[variables[target]] = text
    return out


def _project(root: Element, archive: _Archive) -> _Project:
    name = archive.name
    codes = _codebook(root, name)
    variables: dict[str, str] = {}
    holder = root.find(_q("Variables"))
    for v in holder.findall(_q("Variable")) if holder is not None else []:
        variables[_guid(_attr(v, "guid", name))] = _attr(v, "name", name)
    cases: dict[str, _Case] = {}
    source_cases: dict[str, list[str]] = {}
    selection_cases: dict[str, list[str]] = {}
    case_codings = 0
    holder = root.find(_q("Cases"))
    for c in holder.findall(_q("Case")) if holder is not None else []:
        guid = _guid(_attr(c, "guid", name))
        label = c.get("name") or guid
        cases[guid] = _Case(label, _values(c, variables, name, f"case {label!r}"))
        case_codings += len(c.findall(_q("CodeRef")))
        for ref in c.findall(_q("SourceRef")):
            source_cases.setdefault(_guid(_attr(ref, "targetGUID", name)), []).append(guid)
        for ref in c.findall(_q("SelectionRef")):
            selection_cases.setdefault(_guid(_attr(ref, "targetGUID", name)), []).append(guid)
    sources: list[_Source] = []
    not_text: list[str] = []
    holder = root.find(_q("Sources"))
    for s in list(holder) if holder is not None else []:
        tag = s.tag.split("}", 1)[-1]
        guid = _guid(_attr(s, "guid", name))
        label = s.get("name") or guid
        if tag in NOT_TEXT:
            codings = len(s.findall(f".//{_q('Coding')}"))
            not_text.append(
                f"{label} ({NOT_TEXT[tag]}"
                + (f", {_count(codings, 'coding')}" if codings else "")
                + ")"
            )
            continue
        if tag != "TextSource":
            continue
        text, why = _source_text(s, archive, label)
        selections = []
        for sel in s.findall(_q("PlainTextSelection")):
            sel_guid = _guid(_attr(sel, "guid", name, f" in source {label!r}"))
            where = f" {sel_guid} in source {label!r}"
            selections.append(
                _Selection(
                    sel_guid,
                    _position(sel, "startPosition", name, where),
                    _position(sel, "endPosition", name, where),
                    _coded(sel, codes, name, where),
                )
            )
        sources.append(
            _Source(
                guid,
                label,
                text,
                why,
                selections,
                _coded(s, codes, name, f" of the whole source {label!r}"),
                _values(s, variables, name, f"source {label!r}"),
            )
        )
    return _Project(
        codes, variables, cases, source_cases, selection_cases, sources, not_text, case_codings
    )


def _coded(element: Element, codes: dict[str, _Code], name: str, where: str) -> list[str]:
    """The GUIDs of the codes of an element's codings, each checked against the codebook."""
    out = []
    for coding in element.findall(_q("Coding")):
        ref = coding.find(_q("CodeRef"))
        if ref is None:
            raise ZavorerInputError(f"{name}: {PROJECT_MEMBER}: a coding{where} names no code")
        target = _guid(_attr(ref, "targetGUID", name))
        if target not in codes:
            raise ZavorerInputError(
                f"{name}: {PROJECT_MEMBER}: a coding{where} refers to code {target}, which is "
                "not in the codebook"
            )
        out.append(target)
    return out


def _source_text(source: Element, archive: _Archive, label: str) -> tuple[str | None, str]:
    """The plain text of a text source, or ``None`` and why it has none."""
    name = archive.name
    content = source.find(_q("PlainTextContent"))
    path = source.get("plainTextPath")
    if content is not None and path is None:
        return content.text or "", ""
    if path is None:
        rich = source.get("richTextPath")
        return None, "only rich text" if rich else "no plain text"
    if not path.startswith(INTERNAL):
        return None, f"its text is outside the project ({path})"
    if not _inside(path[len(INTERNAL) :]):
        raise ZavorerInputError(
            f"{name}: source {label!r} names the file {path!r}, outside the project's folder; "
            "refused"
        )
    member = "sources/" + path[len(INTERNAL) :]
    if member not in archive.members:
        return None, f"{member} is not in the archive"
    data = archive.read(member)
    try:
        return data.decode("utf-8-sig"), ""
    except UnicodeDecodeError as e:
        raise ZavorerInputError(
            f"{name}: {member} (source {label!r}) is not UTF-8 text (byte "
            f"0x{data[e.start : e.start + 1].hex()} at offset {e.start})"
        ) from None


# --- lines ------------------------------------------------------------------------------------


def _segments(text: str, segment: str) -> tuple[list[int], list[int], list[int]]:
    """The lines (or paragraphs) of a text that hold more than spaces: their first line's
    number (from 1), first character and end (the character after the last, newline excluded),
    in code points."""
    bounds = []
    start = 0
    for m in NEWLINE.finditer(text):
        bounds.append((start, m.start()))
        start = m.end()
    bounds.append((start, len(text)))
    numbers: list[int] = []
    starts: list[int] = []
    ends: list[int] = []
    open_paragraph = False
    for k, (a, b) in enumerate(bounds):
        if text[a:b].strip() == "":
            open_paragraph = False
            continue
        if segment == "paragraph" and open_paragraph:
            ends[-1] = b
            continue
        numbers.append(k + 1)
        starts.append(a)
        ends.append(b)
        open_paragraph = True
    return numbers, starts, ends


@dataclass
class _Lines:
    """The lines of all text sources read, and what the conversion should say."""

    conversation: list[str] = field(default_factory=list)
    speaker: list[str] = field(default_factory=list)
    line: list[int] = field(default_factory=list)
    text: list[str] = field(default_factory=list)
    values: list[dict[str, str | None]] = field(default_factory=list)
    flags: list[NDArray[np.int8]] = field(default_factory=list)  # lines × codes, per source
    sources_read: int = 0
    not_read: list[str] = field(default_factory=list)
    no_text: list[str] = field(default_factory=list)
    on_no_line: list[str] = field(default_factory=list)
    before_speaker: list[str] = field(default_factory=list)
    lines_before_speaker: int = 0
    whole_sources: list[str] = field(default_factory=list)
    no_text_count: int = 0
    selections: int = 0
    codings: int = 0
    uncodable: dict[str, int] = field(default_factory=dict)
    conflicts: dict[str, int] = field(default_factory=dict)

    def applied(self, code: _Code) -> None:
        """Count a coding of a line read: applied, or not for a code that is not codable."""
        if code.codable:
            self.codings += 1
        else:
            self.uncodable[code.path] = self.uncodable.get(code.path, 0) + 1


def _lines(project: _Project, reading: Reading, name: str) -> _Lines:
    out = _Lines()
    pattern = re.compile(reading.speaker_pattern)
    group: str | int = "speaker" if "speaker" in pattern.groupindex else 1
    column = {guid: k for k, guid in enumerate(_codable(project.codes))}
    width = len(column) + len(project.variables)
    seen_names: dict[str, str] = {}
    links = 0
    case_named: dict[str, set[str]] = {}
    for g, case in project.cases.items():
        case_named.setdefault(case.name, set()).add(g)
    for source in project.sources:
        out.selections += len(source.selections)
        if source.text is None:
            out.not_read.append(f"{source.name} ({source.why_not})")
            if source.selections:
                out.no_text.append(f"{source.name} (all its selections: {source.why_not})")
                out.no_text_count += len(source.selections)
            continue
        if source.name in seen_names:
            raise ZavorerInputError(
                f"{name}: two text sources are named {source.name!r} ({seen_names[source.name]} "
                f"and {source.guid}); rename one, as each becomes a conversation"
            )
        seen_names[source.name] = source.guid
        numbers, starts, ends = _segments(source.text, reading.segment)
        n = len(numbers)
        length = len(source.text)
        valid: list[_Selection] = []
        for sel in source.selections:
            if not 0 <= sel.start < sel.end <= length:
                why = (
                    "empty"
                    if sel.start >= sel.end
                    else "before its first character"
                    if sel.start < 0
                    else f"beyond its {_count(length, 'character')}"
                )
                out.no_text.append(f"{source.name} [{sel.start}, {sel.end}) {why}")
                out.no_text_count += 1
            else:
                valid.append(sel)
        # The lines a selection overlaps: from the first ending after its start to the last
        # starting before its end.
        firsts = np.searchsorted(
            np.asarray(ends, dtype=np.int64), [s.start for s in valid], side="right"
        )
        lasts = (
            np.searchsorted(np.asarray(starts, dtype=np.int64), [s.end for s in valid], side="left")
            - 1
        )
        spans: list[tuple[_Selection, int, int]] = []
        for sel, first, last in zip(valid, firsts.tolist(), lasts.tolist()):
            if first > last:
                out.on_no_line.append(f"{source.name} [{sel.start}, {sel.end}) (blank)")
            else:
                spans.append((sel, first, last))
        seg_cases: dict[int, set[str]] = {}
        for sel, first, last in spans:
            linked = project.selection_cases.get(sel.guid)
            if not linked:
                continue
            links += last - first + 1
            if links > MAX_CASE_LINKS:
                raise ZavorerInputError(
                    f"{name}: the selections linked to cases cover more than {MAX_CASE_LINKS:,} "
                    "lines in all; refused"
                )
            for k in range(first, last + 1):
                seg_cases.setdefault(k, set()).update(linked)
        src_cases = project.source_cases.get(source.guid, [])
        speakers = _speakers(
            source,
            numbers,
            starts,
            ends,
            seg_cases,
            src_cases,
            project,
            reading,
            pattern,
            group,
            name,
        )
        kept = [k for k in range(n) if speakers[k] is not None]
        if not kept:
            why = "no text" if n == 0 else "no line has a speaker"
            if n and reading.speakers == "cases":
                why += " (no case)"
            out.not_read.append(f"{source.name} ({why})")
            out.on_no_line += [
                f"{source.name} [{s.start}, {s.end}) (not read)" for s, _, _ in spans
            ]
            continue
        refuse_beyond_memory(name, len(out.line) + len(kept), width, "codes and variables")
        out.sources_read += 1
        if kept[0] > 0:
            out.lines_before_speaker += kept[0]
            out.before_speaker.append(f"{source.name} ({_count(kept[0], 'line')})")
        # Codings as (code column, first line, line after the last), counted as they apply.
        ranges: list[tuple[int, int, int]] = []
        for sel, first, last in spans:
            if last < kept[0]:
                out.on_no_line.append(f"{source.name} [{sel.start}, {sel.end}) (left out)")
                continue
            for c in sel.codes:
                out.applied(project.codes[c])
                if c in column:
                    ranges.append((column[c], first, last + 1))
        for c in source.codes:
            out.applied(project.codes[c])
            if c in column:
                ranges.append((column[c], 0, n))
        if source.codes:
            paths = [project.codes[c].path for c in dict.fromkeys(source.codes)]
            out.whole_sources.append(f"{source.name} ({', '.join(paths)})")
        out.flags.append(_flags(ranges, n, len(column))[kept])
        values: dict[frozenset[str], dict[str, str | None]] = {}
        for k in kept:
            speaker = speakers[k]
            assert speaker is not None
            out.conversation.append(source.name)
            out.speaker.append(speaker)
            out.line.append(numbers[k])
            out.text.append(source.text[starts[k] : ends[k]])
            cases = seg_cases.get(k, set()) | set(src_cases)
            if reading.speakers == "cases":
                cases |= case_named.get(speaker, set())
            key = frozenset(cases)
            if key not in values:  # lines of the same cases share their values
                values[key] = _line_values(source, key, project)
            out.values.append(values[key])
    # Lines of the same cases share one dict of values: count blanks per dict.
    shared = Counter(id(vals) for vals in out.values)
    dicts = {id(vals): vals for vals in out.values}
    for ident, count in shared.items():
        for v, value in dicts[ident].items():
            if value is None:
                out.conflicts[v] = out.conflicts.get(v, 0) + count
    return out


def _flags(ranges: list[tuple[int, int, int]], n: int, codes: int) -> NDArray[np.int8]:
    """Lines × codes, 1 where some range of the code holds the line: a running count of the
    ranges open at each line (+1 where one starts, -1 after it ends), linear in the ranges."""
    out = np.zeros((n, codes), dtype=np.int8)
    if not ranges:
        return out
    spans = np.asarray(ranges, dtype=np.int64)
    for code in np.unique(spans[:, 0]).tolist():
        mine = spans[spans[:, 0] == code]
        open_ = np.zeros(n + 1, dtype=np.int64)
        np.add.at(open_, mine[:, 1], 1)
        np.add.at(open_, mine[:, 2], -1)
        out[:, code] = np.cumsum(open_[:n]) > 0
    return out


def _codable(codes: dict[str, _Code]) -> list[str]:
    return [guid for guid, code in codes.items() if code.codable]


def _speakers(
    source: _Source,
    numbers: list[int],
    starts: list[int],
    ends: list[int],
    seg_cases: dict[int, set[str]],
    src_cases: list[str],
    project: _Project,
    reading: Reading,
    pattern: re.Pattern[str],
    group: str | int,
    name: str,
) -> list[str | None]:
    """The speaker of every line; ``None`` before the first one (such lines are left out)."""
    text = source.text or ""
    out: list[str | None] = []
    current: str | None = None
    for k in range(len(numbers)):
        found: str | None = None
        if reading.speakers == "prefix":
            # A slice, not match(text, pos): "^" anchors only at the string's real start.
            m = pattern.match(text[starts[k] : ends[k]])
            if m is not None and m.group(group):
                found = m.group(group).strip() or None
        else:
            cases = seg_cases.get(k) or set(src_cases)
            names = sorted({project.cases[c].name for c in cases if c in project.cases})
            if len(names) > 1:
                raise ZavorerInputError(
                    f"{name}: source {source.name!r}, line {numbers[k]}: the project links it to "
                    f"{len(names)} cases ({_some(names)}); speakers from cases need one per line"
                )
            found = names[0] if names else None
        current = found if found is not None else current
        out.append(current)
    return out


def _line_values(source: _Source, cases: Iterable[str], project: _Project) -> dict[str, str | None]:
    """The variables of a line: its source's and its cases'; ``None`` for a variable they give
    different values (the line's cell is blank)."""
    found: dict[str, set[str]] = {k: {v} for k, v in source.values.items()}
    for c in cases:
        case = project.cases.get(c)
        for k, v in (case.values if case is not None else {}).items():
            found.setdefault(k, set()).add(v)
    return {k: next(iter(vs)) if len(vs) == 1 else None for k, vs in found.items()}


# --- the table --------------------------------------------------------------------------------


def project_table(
    data: bytes, name: str, reading: Reading
) -> tuple[pd.DataFrame, str, DeclaredCodes, Conversion]:
    """A project's lines as a table, and what the conversion made of it.

    Parameters
    ----------
    data : bytes
        The ``.qdpx`` file.
    name : str
        Its name, for messages.
    reading : Reading
        ``segment``, ``speakers`` and ``speaker_pattern``.

    Returns
    -------
    frame : pandas.DataFrame
        One row per line: ``conversation`` (the source's name), ``speaker``, ``line`` (the
        number of its first line in the source's text, from 1), the variables of its cases and
        source (one column each, by name; blank where none or differing values are given),
        ``text``, and one 0/1 column per codable code, named by its path in the codebook.
    format : str
        How the file was read, for the record.
    declared : DeclaredCodes
        The code columns.
    conversion : Conversion
        What was read, left out or not applied, for the report's first lines.

    Raises
    ------
    ZavorerInputError
        With one line: not a zip, a member outside the folder or inflating beyond the limit, no
        ``project.qde``, XML that declares entities, is not well-formed or is not a project, a
        reference to a code or variable the project does not declare, a column name taken
        twice, or no line read.
    """
    archive = _Archive(data, name)
    if PROJECT_MEMBER not in archive.members:
        raise ZavorerInputError(
            f"{name}: no {PROJECT_MEMBER} in the archive; not a REFI-QDA project"
        )
    root = _parse_project(archive.read(PROJECT_MEMBER), name)
    project = _project(root, archive)
    codable = _codable(project.codes)
    paths = [project.codes[c].path for c in codable]
    taken: dict[str, str] = {c: "column" for c in (*LINE_COLUMNS, TEXT_COLUMN)}
    for path in paths:
        if path in taken:
            raise ZavorerInputError(
                f"{name}: the codebook names two codes {path!r}"
                if taken[path] == "code"
                else f"{name}: code {path!r} has the name of a column of the lines "
                f"({', '.join((*LINE_COLUMNS, TEXT_COLUMN))}); rename the code"
            )
        taken[path] = "code"
    lines = _lines(project, reading, name)
    if not lines.conversation:
        raise ZavorerInputError(
            f"{name}: no lines read from its {_count(len(project.sources), 'text source')}"
            + (f" ({_some(lines.not_read)})" if lines.not_read else "")
        )
    variables: list[str] = []
    left_variables: list[str] = []
    named = Counter(project.variables.values())
    for v in named:
        # A name taken by a column, or by two variables, would make one column of two things.
        if v in taken or named[v] > 1:
            left_variables.append(v)
        else:
            variables.append(v)
            taken[v] = "variable"
    columns: dict[str, object] = {
        "conversation": lines.conversation,
        "speaker": lines.speaker,
        "line": np.asarray(lines.line, dtype=np.int64),
    }
    for v in variables:
        columns[v] = pd.array([vals.get(v) for vals in lines.values], dtype="string")
    columns[TEXT_COLUMN] = lines.text
    flags = np.concatenate(lines.flags) if lines.flags else np.zeros((0, len(paths)), np.int8)
    for k, path in enumerate(paths):
        columns[path] = flags[:, k]
    frame = pd.DataFrame(columns)
    frame[["conversation", "speaker", TEXT_COLUMN]] = frame[
        ["conversation", "speaker", TEXT_COLUMN]
    ].astype("string")
    conversion = _conversion(project, lines, reading, paths, variables, left_variables, flags)
    segment = f"{reading.segment}s of {_count(lines.sources_read, 'text source')}"
    declared = DeclaredCodes(tuple(paths), "the project's codebook")
    return frame, f"REFI-QDA project, {segment}", declared, conversion


def _conversion(
    project: _Project,
    lines: _Lines,
    reading: Reading,
    paths: list[str],
    variables: list[str],
    left_variables: list[str],
    flags: np.ndarray,
) -> Conversion:
    n = len(lines.conversation)
    coded = int(flags.any(axis=1).sum()) if flags.size else 0
    speakers = len(set(lines.speaker))
    out = [
        f"{_count(lines.sources_read, 'text source')} read as {_count(n, reading.segment)} of "
        f"{_count(speakers, 'speaker')}; {coded} lines coded by "
        f"{_count(lines.codings, 'coding')} in {_count(lines.selections, 'selection')}",
    ]
    if reading.speakers == "prefix":
        how = (
            "a 'Name:' prefix"
            if reading.speaker_pattern == SPEAKER_PATTERN
            else f"the prefix {reading.speaker_pattern!r}"
        )
        out.append(
            f"speakers: {how} at the start of a {reading.segment}; one without it continues "
            "the last speaker's turn"
        )
    else:
        out.append(
            f"speakers: the case linked to a {reading.segment}'s selection, else to its source; "
            "one without a case continues the last speaker's turn"
        )
    uncodable = [c.path for c in project.codes.values() if not c.codable]
    out.append(f"codes: the {_count(len(paths), 'codable code')} of the codebook, by path")
    if uncodable:
        out.append(f"codes not codable, not columns: {_some(uncodable)}")
    if lines.uncodable:
        shown = [f"{p} ({k})" for p, k in lines.uncodable.items()]
        out.append(f"codings of codes not codable, not applied: {_some(shown)}")
    if project.not_text:
        out.append(f"sources not text, not read: {_some(project.not_text)}")
    if lines.not_read:
        out.append(f"text sources not read: {_some(lines.not_read)}")
    if lines.no_text:
        out.append(f"selections that point at no text, not applied: {_some(lines.no_text)}")
    if lines.on_no_line:
        out.append(f"selections on no line read, not applied: {_some(lines.on_no_line)}")
    if lines.before_speaker:
        out.append(f"lines before the first speaker, left out: {_some(lines.before_speaker)}")
    if lines.whole_sources:
        out.append(f"codings of whole sources code all their lines: {_some(lines.whole_sources)}")
    if project.case_codings:
        out.append(f"codings of cases (not of text), not applied: {project.case_codings}")
    if variables:
        out.append(f"variables (columns): {_some(variables)}")
    if left_variables:
        out.append(f"variables named like a column or code, not columns: {_some(left_variables)}")
    for v, k in lines.conflicts.items():
        out.append(f"variable {v!r}: blank on {_count(k, 'line')} whose cases differ")
    counts = {
        "text sources read": lines.sources_read,
        "lines": n,
        "lines coded": coded,
        "speakers": speakers,
        "selections": lines.selections,
        "codings applied": lines.codings,
        "codable codes": len(paths),
        "codes not codable": len(uncodable),
        "codings of codes not codable": sum(lines.uncodable.values()),
        "sources not text": len(project.not_text),
        "text sources not read": len(lines.not_read),
        "selections that point at no text": lines.no_text_count,
        "selections on no line read": len(lines.on_no_line),
        "lines before the first speaker": lines.lines_before_speaker,
        "codings of cases": project.case_codings,
    }
    return Conversion("project", tuple(out), counts)


def read_qdpx(
    path: str | os.PathLike[str],
    segment: str = "line",
    speakers: str = "prefix",
    speaker_pattern: str = SPEAKER_PATTERN,
) -> pd.DataFrame:
    """Read a REFI-QDA project (``.qdpx``) as a line table, one row per line of its texts.

    Every text source becomes a conversation; a coded selection codes every line it overlaps
    (positions count Unicode code points, the end excluded); codes are the codable codes of the
    codebook, named by their path (``Parent/Child``). ``zavorer.analyze("project.qdpx")``
    reads the file the same way.

    Parameters
    ----------
    path : str or path
        The ``.qdpx`` file.
    segment : {"line", "paragraph"}, default "line"
        A line of discourse is a line of the text, or a paragraph (lines up to a blank line).
    speakers : {"prefix", "cases"}, default "prefix"
        The speaker is the name a line starts with (``speaker_pattern``), or the case the
        project links to the line's selection or else to its source. A line without one
        continues the last speaker's turn; lines before the first speaker are left out.
    speaker_pattern : str, default SPEAKER_PATTERN
        A regular expression matched at the start of a line; its group ``speaker`` (or first
        group) is the name. The default takes a name of one to three words and a colon.

    Returns
    -------
    pandas.DataFrame
        Columns ``conversation``, ``speaker``, ``line``, one per variable of the project's
        cases and sources, ``text``, and one 0/1 column per code. ``attrs["codes"]`` lists the
        code columns (so a 0/1 variable is never taken for a code: :func:`zavorer.analyze`
        honours it) and ``attrs["conversion"]`` says what was read, left out or not applied.

    Raises
    ------
    ZavorerInputError
        With one line: a missing file, a hostile or damaged archive, XML that declares
        entities or is not a project, or no line read.

    Examples
    --------
    >>> import tempfile, zipfile
    >>> from pathlib import Path
    >>> import zavorer
    >>> text = "Anna: the data are late\\nBen: then the design waits\\nAnna: agreed\\n"
    >>> xml = ('<Project xmlns="urn:QDA-XML:project:1.0" name="demo">'
    ...        '<CodeBook><Codes><Code guid="c0000000-0000-4000-8000-000000000001" name="Design"'
    ...        ' isCodable="true"/></Codes></CodeBook><Sources>'
    ...        '<TextSource guid="50000000-0000-4000-8000-000000000001" name="meeting"'
    ...        ' plainTextPath="internal://50000000-0000-4000-8000-000000000001.txt">'
    ...        '<PlainTextSelection guid="e0000000-0000-4000-8000-000000000001"'
    ...        ' startPosition="38" endPosition="44">'
    ...        '<Coding guid="d0000000-0000-4000-8000-000000000001">'
    ...        '<CodeRef targetGUID="c0000000-0000-4000-8000-000000000001"/></Coding>'
    ...        '</PlainTextSelection></TextSource></Sources></Project>')
    >>> project = Path(tempfile.mkdtemp()) / "meeting.qdpx"
    >>> with zipfile.ZipFile(project, "w") as archive:   # a project as such software exports it
    ...     archive.writestr("project.qde", xml)
    ...     archive.writestr("sources/50000000-0000-4000-8000-000000000001.txt", text)
    >>> lines = zavorer.read_qdpx(project)
    >>> lines[["conversation", "speaker", "line", "Design"]]   # "design" (38-44) is on line 2
      conversation speaker  line  Design
    0      meeting    Anna     1       0
    1      meeting     Ben     2       1
    2      meeting    Anna     3       0
    >>> lines.attrs["codes"]
    ['Design']
    """
    project_choices("read_qdpx", segment, speakers, speaker_pattern)
    if not isinstance(path, (str, os.PathLike)):
        raise ZavorerInputError(f"read_qdpx: path must be a file path, not {type(path).__name__}")
    file = Path(path)
    try:
        data = file.read_bytes()
    except FileNotFoundError:
        raise ZavorerInputError(f"data file not found: {file}") from None
    except IsADirectoryError:
        raise ZavorerInputError(f"{file} is a folder; give a .qdpx file") from None
    except OSError as e:
        raise ZavorerInputError(f"cannot read {file}: {e.strerror or e}") from None
    reading = Reading(
        segment="paragraph" if segment == "paragraph" else "line",
        speakers="cases" if speakers == "cases" else "prefix",
        speaker_pattern=speaker_pattern,
    )
    frame, _, declared, conversion = project_table(data, file.name, reading)
    frame.attrs["codes"] = list(declared.codes)
    frame.attrs["conversion"] = list(conversion.lines)
    return frame
