"""Coded data as qualitative-analysis software writes it: REFI-QDA projects and coded segments.

Every project here is built from a few lines of XML and validated against the REFI-QDA Project
schema 1.0 (a copy in ``refi_qda/``) before it is read; the expected line tables are computed
directly with pandas from the texts and the selections' positions (Unicode code points, the end
excluded), never by the reader's own code.
"""

import hashlib
import json
import os
import struct
import subprocess
import sys
import uuid
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer import Columns, Reading, ZavorerInputError
from zavorer.cli import main

etree = pytest.importorskip("lxml.etree")

NS = "urn:QDA-XML:project:1.0"
SCHEMA = etree.XMLSchema(etree.parse(str(Path(__file__).parent / "refi_qda" / "Project.xsd")))
NAME = r"^(\w+):"  # the speaker prefix every text here uses


def guid(n):
    return f"{n:08x}-0000-4000-8000-000000000000"


# Codes of the projects: two codable top-level codes with a codable child, and a folder that is
# not codable holding a codable code.
DESIGN, CRITIQUE, FOLDER, DATA, TOOLS = (guid(k) for k in (1, 2, 3, 4, 5))
CODEBOOK = f"""<CodeBook><Codes>
  <Code guid="{DESIGN}" name="Design" isCodable="true">
    <Code guid="{CRITIQUE}" name="Critique" isCodable="true"/>
  </Code>
  <Code guid="{FOLDER}" name="Topics" isCodable="false">
    <Code guid="{DATA}" name="Data" isCodable="true"/>
  </Code>
  <Code guid="{TOOLS}" name="Tools" isCodable="true"/>
</Codes></CodeBook>"""
PATHS = {DESIGN: "Design", CRITIQUE: "Design/Critique", DATA: "Topics/Data", TOOLS: "Tools"}
CODES = list(PATHS.values())


def selection(start, end, *codes):
    """A PlainTextSelection of [start, end) with one coding per code."""
    codings = "".join(
        f'<Coding guid="{uuid.uuid4()}"><CodeRef targetGUID="{c}"/></Coding>' for c in codes
    )
    return (
        f'<PlainTextSelection guid="{uuid.uuid4()}" startPosition="{start}" '
        f'endPosition="{end}">{codings}</PlainTextSelection>'
    )


def text_source(k, name, selections=(), extra="", guid_=None):
    """A TextSource whose plain text is the archive's sources/<guid>.txt."""
    g = guid_ or guid(100 + k)
    return (
        f'<TextSource guid="{g}" name="{name}" plainTextPath="internal://{g}.txt">'
        + "".join(selections)
        + extra
        + "</TextSource>"
    )


def project_xml(body):
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<Project xmlns="{NS}" name="test">{body}</Project>'


def write_qdpx(path, xml, members, validate=True):
    """A .qdpx archive of project.qde and the given members; the XML checked by the schema."""
    if validate:
        doc = etree.fromstring(xml.encode())
        assert SCHEMA.validate(doc), SCHEMA.error_log
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("project.qde", xml)
        for name, data in members.items():
            z.writestr(name, data.encode() if isinstance(data, str) else data)
    return path


def texts_of(sources):
    """The archive members of {k: text}."""
    return {f"sources/{guid(100 + k)}.txt": text for k, text in sources.items()}


def expected_lines(texts, selections, codes=CODES, segment="line"):
    """The line table by pandas: lines (or paragraphs) with their code-point spans, the speaker
    from NAME carried forward, a code on every line a selection of it overlaps."""
    frames = []
    for conv, text in texts.items():
        lines = pd.Series(text.split("\n"))
        start = lines.str.len().add(1).cumsum().shift(fill_value=0)
        frame = pd.DataFrame({"line": np.arange(1, len(lines) + 1), "text": lines, "start": start})
        frame["end"] = frame.start + lines.str.len()
        frame = frame[lines.str.strip() != ""]
        if segment == "paragraph":
            block = (frame.line.diff() != 1).cumsum()
            frame = frame.groupby(block).agg(
                line=("line", "first"),
                text=("text", "\n".join),
                start=("start", "first"),
                end=("end", "last"),
            )
        frame["speaker"] = frame.text.str.extract(NAME)[0].ffill()
        frame = frame.dropna(subset=["speaker"]).assign(conversation=conv)
        for code in codes:
            frame[code] = 0
        for start, end, paths in selections.get(conv, []):
            frame.loc[(frame.start < end) & (frame.end > start), list(paths)] = 1
        frames.append(frame)
    out = pd.concat(frames)[["conversation", "speaker", "line", "text", *codes]]
    return out.reset_index(drop=True)


def plain(frame, columns):
    """A frame's columns as plain Python values, for comparison across dtypes."""
    return frame[columns].astype(object).where(frame[columns].notna(), None).reset_index(drop=True)


# --- positions, lines, speakers ----------------------------------------------------------------

# Emoji (outside the Basic Multilingual Plane) and accents before the selections: counted in
# code points, a selection lands on another line than counted in UTF-8 bytes or UTF-16 units.
WIDE = (
    "Zoë: 😀😀😀😀😀😀😀😀 naïve café 🎉🎉🎉🎉🎉🎉\n"
    "Ben: ok\n"
    "Zoë: 🙂 fine\n"
    "Ben: idea\n"
    "\n"
    "Zoë: 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 end\n"
)


def _span(text, word, nth=0):
    start = -1
    for _ in range(nth + 1):
        start = text.index(word, start + 1)
    return start, start + len(word)


def test_positions_are_code_points_even_past_emoji(tmp_path):
    ok = _span(WIDE, "ok")
    fine = _span(WIDE, "fine")
    # The same characters counted as UTF-8 bytes or UTF-16 units fall on other lines.
    for unit in (1, 2):
        encoding = "utf-8" if unit == 1 else "utf-16-le"
        offset = len(WIDE[: ok[0]].encode(encoding)) // unit
        assert WIDE[:offset].count("\n") != WIDE[: ok[0]].count("\n")
    sels = {"wide": [(*ok, ["Design"]), (*fine, ["Tools"])]}
    xml = project_xml(
        CODEBOOK
        + "<Sources>"
        + text_source(1, "wide", [selection(*ok, DESIGN), selection(*fine, TOOLS)])
        + "</Sources>"
    )
    path = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: WIDE}))
    got = zavorer.read_qdpx(path)
    want = expected_lines({"wide": WIDE}, sels)
    pd.testing.assert_frame_equal(plain(got, list(want.columns)), plain(want, list(want.columns)))
    assert got.loc[got.Design == 1, "text"].tolist() == ["Ben: ok"]
    assert got.loc[got.Tools == 1, "line"].tolist() == [3]


# A transcript with a title line before the first speaker, a turn broken over two lines, a
# blank line, and selections across lines, within a line, over a blank line only, and twice.
TALK = (
    "Interview 3, 12 March\n"
    "Anna: we start with the data\n"
    "Ben: the data are messy\n"
    "and the tools are old\n"
    "\n"
    "Anna: then critique the design\n"
    "Ben: agreed\n"
)


def _talk_selections():
    data = _span(TALK, "data", 1)
    data_to_tools = (data[0], _span(TALK, "tools")[1])
    return [
        (*data_to_tools, ["Topics/Data"]),  # lines 3-4
        (*_span(TALK, "critique"), ["Design/Critique", "Design"]),
        (*_span(TALK, "agreed"), ["Design"]),
        (*_span(TALK, "agreed"), ["Design"]),  # a repeat codes once
        (*_span(TALK, "start"), ["Tools"]),
    ]


@pytest.mark.parametrize("segment", ["line", "paragraph"])
def test_a_project_reads_as_the_line_table_pandas_makes(tmp_path, segment):
    sels = _talk_selections()
    codes = {v: k for k, v in PATHS.items()}
    xml = project_xml(
        CODEBOOK
        + "<Sources>"
        + text_source(1, "talk", [selection(s, e, *(codes[p] for p in ps)) for s, e, ps in sels])
        + "</Sources>"
    )
    path = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: TALK}))
    got = zavorer.read_qdpx(path, segment=segment)
    want = expected_lines({"talk": TALK}, {"talk": sels}, segment=segment)
    assert list(got.columns) == ["conversation", "speaker", "line", "text", *CODES]
    pd.testing.assert_frame_equal(plain(got, list(want.columns)), plain(want, list(want.columns)))
    assert got.attrs["codes"] == CODES
    conversion = got.attrs["conversion"]
    assert "codes not codable, not columns: Topics" in conversion
    assert "lines before the first speaker, left out: talk (1 line)" in conversion
    if segment == "line":
        # The second line of Ben's turn has no prefix: it continues his turn.
        assert got.loc[got.line == 4, "speaker"].item() == "Ben"


def test_crlf_line_ends_count_as_two_characters(tmp_path):
    text = TALK.replace("\n", "\r\n")
    sels = [(*_span(text, "agreed"), ["Design"]), (*_span(text, "messy"), ["Tools"])]
    xml = project_xml(
        CODEBOOK
        + "<Sources>"
        + text_source(1, "talk", [selection(*sels[0][:2], DESIGN), selection(*sels[1][:2], TOOLS)])
        + "</Sources>"
    )
    got = zavorer.read_qdpx(write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: text})))
    assert got.loc[got.Design == 1, "line"].tolist() == [7]
    assert got.loc[got.Tools == 1, "line"].tolist() == [3]
    assert got.text.str.contains("\r").sum() == 0


def test_speakers_from_cases_linked_to_selections_and_sources(tmp_path):
    text = "hello there\nsecond line\nthird line\nfourth line\nfifth line\n"
    anna, ben = guid(900), guid(901)
    sels = (
        f'<PlainTextSelection guid="{anna}" startPosition="0" endPosition="11">'
        f'<Coding guid="{guid(902)}"><CodeRef targetGUID="{DESIGN}"/></Coding>'
        "</PlainTextSelection>"
        f'<PlainTextSelection guid="{ben}" startPosition="{text.index("third")}" '
        f'endPosition="{text.index("fourth") + 2}"/>'
    )
    cases = f"""<Cases>
      <Case guid="{guid(300)}" name="Anna"><SelectionRef targetGUID="{anna}"/></Case>
      <Case guid="{guid(301)}" name="Ben"><SelectionRef targetGUID="{ben}"/></Case>
    </Cases>"""
    xml = project_xml(CODEBOOK + cases + "<Sources>" + text_source(1, "t", [sels]) + "</Sources>")
    path = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: text}))
    got = zavorer.read_qdpx(path, speakers="cases")
    # A line no case names continues the last speaker's turn.
    assert got.speaker.tolist() == ["Anna", "Anna", "Ben", "Ben", "Ben"]
    assert got.Design.tolist() == [1, 0, 0, 0, 0]


def test_a_pattern_of_ones_own_reads_other_transcripts(tmp_path):
    text = "[00:00:05] ANNA: we begin\n[00:00:09] BEN: fine\n[00:00:12] ANNA: Note: a colon\n"
    xml = project_xml(CODEBOOK + "<Sources>" + text_source(1, "t") + "</Sources>")
    path = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: text}))
    got = zavorer.read_qdpx(path, speaker_pattern=r"^\[[\d:]+\]\s*([A-Z]+):")
    assert got.speaker.tolist() == ["ANNA", "BEN", "ANNA"]
    # The default pattern finds no name at the start of these lines: nothing to read.
    with pytest.raises(ZavorerInputError, match=r"^p.qdpx: no lines read from its 1 text source "):
        zavorer.read_qdpx(path)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"segment": "word"}, "read_qdpx: segment must be 'line' or 'paragraph', not 'word'"),
        ({"speakers": "voices"}, "read_qdpx: speakers must be 'prefix' or 'cases', not 'voices'"),
        (
            {"speaker_pattern": "(unclosed"},
            "read_qdpx: speaker_pattern is not a regular expression",
        ),
        (
            {"speaker_pattern": "^\\w+:"},
            "read_qdpx: speaker_pattern must hold a group around the name",
        ),
    ],
)
def test_reading_choices_are_checked_before_the_file_is_read(kwargs, message):
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.read_qdpx("never-read.qdpx", **kwargs)
    assert str(excinfo.value).startswith(message)
    with pytest.raises(ZavorerInputError) as excinfo:
        Reading(**kwargs)
    assert str(excinfo.value).startswith(message.replace("read_qdpx", "Reading"))


def test_a_line_of_two_cases_has_no_one_speaker(tmp_path):
    text = "hello\nthere\n"
    sel = guid(900)
    cases = "".join(
        f'<Case guid="{guid(300 + k)}" name="{who}"><SelectionRef targetGUID="{sel}"/></Case>'
        for k, who in enumerate(["Anna", "Ben"])
    )
    body = f'<PlainTextSelection guid="{sel}" startPosition="0" endPosition="3"/>'
    xml = project_xml(
        f"<Cases>{cases}</Cases><Sources>" + text_source(1, "t", [body]) + "</Sources>"
    )
    path = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: text}))
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.read_qdpx(path, speakers="cases")
    assert str(excinfo.value) == (
        "p.qdpx: source 't', line 1: the project links it to 2 cases (Anna, Ben); speakers from "
        "cases need one per line"
    )


# --- variables, groups, and a whole analysis ---------------------------------------------------


def _study(tmp_path, rng):
    """Four conversations of three speakers, two groups by a case variable, a 0/1 variable
    beside it; every coded line carries one selection per code, some spanning two lines."""
    texts, sels, sources, cases = {}, {}, [], []
    codes = {v: k for k, v in PATHS.items()}
    for k in range(4):
        conv = f"team{k + 1}"
        lines = []
        for n in range(18):
            who = ["Ava", "Bo", "Cy"][(n + k) % 3]
            lines.append(f"{who}: line {n} of {conv} " + "é" * (n % 4) + "😀" * (n % 3))
        text = "\n".join(lines) + "\n"
        texts[conv] = text
        spans, xml_sels, start = [], [], 0
        for line in lines:
            end = start + len(line)
            for path in CODES:
                if rng.random() < 0.35:
                    a = start + int(rng.integers(0, len(line) - 2))
                    b = int(rng.integers(a + 1, end + 1))
                    if rng.random() < 0.15:
                        b = min(len(text) - 1, end + 3)  # into the next line
                    spans.append((a, b, [path]))
                    xml_sels.append(selection(a, b, codes[path]))
            start = end + 1
        sels[conv] = spans
        sources.append(text_source(k, conv, xml_sels))
        group = "expert" if k % 2 == 0 else "novice"
        cases.append(
            f'<Case guid="{guid(200 + k)}" name="case {conv}">'
            f'<VariableValue><VariableRef targetGUID="{guid(400)}"/><TextValue>{group}</TextValue>'
            f"</VariableValue>"
            f'<VariableValue><VariableRef targetGUID="{guid(401)}"/><BooleanValue>'
            f"{'true' if k < 2 else 'false'}</BooleanValue></VariableValue>"
            f'<SourceRef targetGUID="{guid(100 + k)}"/></Case>'
        )
    variables = (
        f'<Variables><Variable guid="{guid(400)}" name="condition" typeOfVariable="Text"/>'
        f'<Variable guid="{guid(401)}" name="recorded" typeOfVariable="Boolean"/></Variables>'
    )
    xml = project_xml(
        CODEBOOK
        + variables
        + "<Cases>"
        + "".join(cases)
        + "</Cases><Sources>"
        + "".join(sources)
        + "</Sources>"
    )
    path = write_qdpx(tmp_path / "study.qdpx", xml, texts_of(dict(enumerate(texts.values()))))
    want = expected_lines(texts, sels)
    want.insert(
        3, "condition", want.conversation.map(lambda c: ["expert", "novice"][int(c[-1]) % 2 == 0])
    )
    want.insert(
        4,
        "recorded",
        want.conversation.map(lambda c: "true" if c in ("team1", "team2") else "false"),
    )
    return path, want


@pytest.fixture
def study(tmp_path, rng):
    return _study(tmp_path, rng)


def _without_conversion(tables, name):
    summary = tables["summary.csv"]
    tables["summary.csv"] = summary[~summary.quantity.str.startswith(f"{name}:")].reset_index(
        drop=True
    )
    return tables


def test_a_project_gives_the_analysis_of_its_line_table_and_no_variable_is_a_code(study):
    path, want = study
    got = zavorer.read_qdpx(path)
    names = list(want.columns)
    assert list(got.columns) == names
    pd.testing.assert_frame_equal(plain(got, names), plain(want, names))
    columns = Columns(unit=("conversation", "speaker"), group="condition")
    settings = zavorer.Settings(permutations=19)
    from_file = zavorer.analyze(path, columns, settings)
    from_frame = zavorer.analyze(got, columns, settings)
    by_hand = zavorer.analyze(
        want, Columns(unit=columns.unit, group="condition", codes=CODES), settings
    )
    # "recorded" holds true/false, which a plain table would take for a 0/1 code.
    for result in (from_file, from_frame):
        assert result.nesting.codes == CODES
        assert ("recorded", "not a code of the project's codebook") in result.left_out or (
            "recorded",
            "not a code of the DataFrame's attrs['codes']",
        ) in result.left_out
        assert result.groups == ["expert", "novice"]
    expected = _without_conversion(by_hand.tables(), "")
    for result in (from_file, from_frame):
        tables = _without_conversion(result.tables(), "study.qdpx")
        for name, table in expected.items():
            pd.testing.assert_frame_equal(tables[name], table, obj=name)
    report = zavorer.format_report(from_file).splitlines()
    assert report[1].startswith("  read study.qdpx: REFI-QDA project, lines of 4 text sources")
    assert "    codes not codable, not columns: Topics" in report
    assert "  codes (the project's codebook): " + ", ".join(CODES) in report


# --- what is not read is said ------------------------------------------------------------------


def test_what_cannot_become_lines_is_named_in_the_report_and_counted(tmp_path):
    text = "Anna: one\nBen: two\nAnna: three\n"
    n = len(text)
    others = (
        f'<PDFSource guid="{guid(150)}" name="scan.pdf"><PDFSelection guid="{guid(151)}" page="1" '
        f'firstX="0" firstY="0" secondX="5" secondY="5"><Coding guid="{guid(152)}">'
        f'<CodeRef targetGUID="{DESIGN}"/></Coding></PDFSelection></PDFSource>'
        f'<AudioSource guid="{guid(153)}" name="call.mp3"/>'
        f'<PictureSource guid="{guid(154)}" name="board.png"/>'
        f'<VideoSource guid="{guid(155)}" name="meeting.mp4"/>'
    )
    outside = f'<TextSource guid="{guid(160)}" name="elsewhere" plainTextPath="relative://x.txt"/>'
    missing = f'<TextSource guid="{guid(161)}" name="lost" plainTextPath="internal://gone.txt"/>'
    sels = [
        selection(n - 2, n + 5, DESIGN),  # past the end
        selection(4, 4, DESIGN),  # empty
        selection(0, 3, FOLDER),  # a code that is not codable
        selection(0, 3, DATA),
        selection(len("Anna: one\n"), len("Anna: one\nBen: two"), TOOLS, DESIGN),
    ]
    xml = project_xml(
        CODEBOOK
        + "<Sources>"
        + text_source(1, "talk", sels)
        + others
        + outside
        + missing
        + "</Sources>"
    )
    path = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: text}))
    result = zavorer.analyze(path, settings=zavorer.Settings(permutations=0))
    header = zavorer.format_report(result).split("\n\n")[0]
    for line in (
        "    sources not text, not read: scan.pdf (PDF, 1 coding), call.mp3 (audio), board.png "
        "(picture) and 1 more",
        "    text sources not read: elsewhere (its text is outside the project "
        "(relative://x.txt)), lost (sources/gone.txt is not in the archive)",
        f"    selections that point at no text, not applied: talk [{n - 2}, {n + 5}) beyond its "
        f"{n} characters, talk [4, 4) empty",
        "    codes not codable, not columns: Topics",
        "    codings of codes not codable, not applied: Topics (1)",
    ):
        assert line in header.splitlines(), header
    summary = result.tables()["summary.csv"].set_index("quantity")["value"]
    assert summary["p.qdpx: sources not text"] == 4
    assert summary["p.qdpx: text sources not read"] == 2
    assert summary["p.qdpx: selections that point at no text"] == 2
    assert summary["p.qdpx: codings applied"] == 3
    assert summary["p.qdpx: codings of codes not codable"] == 1
    lines = zavorer.read_qdpx(path)
    assert lines[CODES].to_numpy().tolist() == [[0, 0, 1, 0], [1, 0, 0, 1], [0, 0, 0, 0]]


# --- hostile and broken projects ---------------------------------------------------------------

LAUGHS = (
    '<?xml version="1.0"?>\n<!DOCTYPE Project [\n <!ENTITY lol "lol">\n'
    + "".join(
        f' <!ENTITY lol{k} "{("&lol" + (str(k - 1) if k > 1 else "") + ";") * 10}">\n'
        for k in range(1, 10)
    )
    + f']>\n<Project xmlns="{NS}" name="&lol9;"/>'
)


def _external(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("the secret")
    return (
        f'<?xml version="1.0"?>\n<!DOCTYPE Project [<!ENTITY xxe SYSTEM "{secret.as_uri()}">]>\n'
        f'<Project xmlns="{NS}" name="x"><Description>&xxe;</Description></Project>'
    )


def _lying_sizes(path):
    """The archive with project.qde's recorded size cut to 10 bytes, in both of its headers."""
    data = bytearray(path.read_bytes())
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = data.index(signature)
        data[at + offset : at + offset + 4] = struct.pack("<I", 10)
    path.write_bytes(bytes(data))
    return path


def _valid(tmp_path, name="p.qdpx", members=None):
    text = "Anna: one\nBen: two\n"
    xml = project_xml(CODEBOOK + "<Sources>" + text_source(1, "t") + "</Sources>")
    return write_qdpx(tmp_path / name, xml, members if members is not None else texts_of({1: text}))


def _zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return path


HOSTILE = [
    pytest.param(
        lambda d: write_qdpx(d / "p.qdpx", LAUGHS, {}, validate=False),
        "p.qdpx: project.qde declares an entity 'lol'; refused",
        id="billion-laughs",
    ),
    pytest.param(
        lambda d: write_qdpx(d / "p.qdpx", _external(d), {}, validate=False),
        "p.qdpx: project.qde declares an external entity 'xxe' (file://",
        id="external-entity",
    ),
    pytest.param(
        lambda d: _valid(d, members={"../evil.txt": "x"}),
        "p.qdpx: archive member '../evil.txt' lies outside the project's folder; refused",
        id="member-climbs-out",
    ),
    pytest.param(
        lambda d: _valid(d, members={"/etc/evil.txt": "x"}),
        "p.qdpx: archive member '/etc/evil.txt' lies outside the project's folder; refused",
        id="member-absolute",
    ),
    pytest.param(
        lambda d: write_qdpx(
            d / "p.qdpx",
            project_xml(
                f'<Sources><TextSource guid="{guid(100)}" name="t" '
                'plainTextPath="internal://../../etc/passwd"/></Sources>'
            ),
            {},
        ),
        "p.qdpx: source 't' names the file 'internal://../../etc/passwd', outside the project's "
        "folder; refused",
        id="source-path-climbs-out",
    ),
    pytest.param(
        lambda d: _lying_sizes(_valid(d)),
        "cannot read p.qdpx: project.qde: Bad CRC-32",
        id="sizes-in-header-lie",
    ),
    pytest.param(
        lambda d: (d / "p.qdpx").write_bytes(b"Anna: hello\n") and d / "p.qdpx",
        "p.qdpx is not a zip archive; a REFI-QDA project (.qdpx) is one",
        id="not-a-zip",
    ),
    pytest.param(
        lambda d: _zip(d / "p.qdpx", {"sources/a.txt": "Anna: hi\n"}),
        "p.qdpx: no project.qde in the archive; not a REFI-QDA project",
        id="no-project-qde",
    ),
    pytest.param(
        lambda d: _zip(d / "p.qdpx", {"project.qde": '<?xml version="1.0"?><html><p/></html>'}),
        "p.qdpx: project.qde is not a REFI-QDA project (its root element is 'html', not "
        "'Project' in the namespace urn:QDA-XML:project:1.0)",
        id="not-a-project",
    ),
    pytest.param(
        lambda d: _zip(d / "p.qdpx", {"project.qde": '<Project xmlns="urn:other" name="x"/>'}),
        "p.qdpx: project.qde is not a REFI-QDA project (its root element is 'Project in urn:other'",
        id="other-namespace",
    ),
    pytest.param(
        lambda d: _zip(d / "p.qdpx", {"project.qde": f'<Project xmlns="{NS}" name="x">'}),
        "p.qdpx: project.qde is not well-formed XML (no element found: line 1",
        id="not-well-formed",
    ),
    pytest.param(
        lambda d: _zip(
            d / "p.qdpx",
            {
                "project.qde": project_xml(
                    f'<Sources><TextSource guid="{guid(100)}" name="t">'
                    f"<PlainTextContent>Anna: hi\nBen: ho\n</PlainTextContent>"
                    f'<PlainTextSelection guid="{guid(9)}" startPosition="0" endPosition="3">'
                    f'<Coding guid="{guid(8)}"><CodeRef targetGUID="{DESIGN}"/></Coding>'
                    "</PlainTextSelection></TextSource></Sources>"
                )
            },
        ),
        f"p.qdpx: project.qde: a coding {guid(9)} in source 't' refers to code {DESIGN}, which is "
        "not in the codebook",
        id="code-not-in-codebook",
    ),
]


def _nested(depth):
    opened = "".join(
        f'<Code guid="{guid(1000 + k)}" name="level {k}" isCodable="true">' for k in range(depth)
    )
    return project_xml(f"<CodeBook><Codes>{opened}{'</Code>' * depth}</Codes></CodeBook>")


def _codes(*names):
    return project_xml(
        "<CodeBook><Codes>"
        + "".join(
            f'<Code guid="{guid(10 + k)}" name="{n}" isCodable="true"/>'
            for k, n in enumerate(names)
        )
        + "</Codes></CodeBook>"
    )


HOSTILE += [
    pytest.param(
        lambda d: write_qdpx(d / "p.qdpx", _codes("Design", "line"), {}),
        "p.qdpx: code 'line' has the name of a column of the lines (conversation, speaker, line, "
        "text); rename the code",
        id="code-named-like-a-column",
    ),
    pytest.param(
        lambda d: write_qdpx(d / "p.qdpx", _codes("Design", "Design"), {}),
        "p.qdpx: the codebook names two codes 'Design'",
        id="two-codes-of-one-path",
    ),
]
HOSTILE.append(
    pytest.param(
        # Each path repeats its parents': 6000 levels make 80 million characters from 400 kB.
        lambda d: write_qdpx(d / "p.qdpx", _nested(6000), {}, validate=False),
        "p.qdpx: project.qde: the paths of its codes run past 16,777,216 characters in all",
        id="codebook-nested-without-end",
    )
)


@pytest.mark.parametrize("make, message", HOSTILE)
def test_a_hostile_or_broken_project_is_one_line(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.read_qdpx(path)
    text = str(excinfo.value)
    assert text.startswith(message), text
    assert "\n" not in text and "the secret" not in text and "lol" * 20 not in text


@pytest.fixture(scope="module")
def zip_bomb(tmp_path_factory):
    """A source text that inflates to 1 MiB past the limit, from a few hundred kB of zip."""
    from zavorer.load.qdpx import MAX_MEMBER_BYTES

    path = tmp_path_factory.mktemp("bomb") / "bomb.qdpx"
    xml = project_xml(CODEBOOK + "<Sources>" + text_source(1, "zeros") + "</Sources>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("project.qde", xml)
        with z.open(f"sources/{guid(101)}.txt", "w", force_zip64=True) as f:
            for _ in range(MAX_MEMBER_BYTES // (1 << 20) + 1):
                f.write(bytes(1 << 20))
    assert path.stat().st_size < 2 << 20
    return path


def test_a_member_inflating_past_the_limit_is_refused(zip_bomb):
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.read_qdpx(zip_bomb)
    assert str(excinfo.value) == (
        f"bomb.qdpx: sources/{guid(101)}.txt inflates beyond 256 MiB; refused"
    )


@pytest.mark.parametrize(
    "make, message",
    [*HOSTILE, pytest.param("bomb", "bomb.qdpx: sources/", id="zip-bomb")],
)
def test_the_command_line_refuses_a_hostile_project_with_one_line(
    tmp_path, make, message, capsys, request
):
    path = request.getfixturevalue("zip_bomb") if make == "bomb" else make(tmp_path)
    out = tmp_path / "out"
    code = main(["analyze", str(path), "--out", str(out), "--no-figures", "--no-html"])
    err = capsys.readouterr().err
    assert code == 2, err
    assert err.startswith("error: " + message) and err.count("\n") == 1, err
    assert not out.exists()


def test_the_command_line_reads_a_project_and_records_it(study, tmp_path):
    path, want = study
    out = tmp_path / "out"
    done = subprocess.run(
        [sys.executable, "-m", "zavorer", "analyze", str(path), "--unit", "conversation,speaker"]
        + ["--group", "condition", "--permutations", "0", "--no-figures", "--no-html"]
        + ["--out", str(out)],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )
    assert done.returncode == 0, done.stderr
    report = (out / "report.txt").read_text().splitlines()
    coded = int((want[CODES].to_numpy().sum(axis=1) > 0).sum())
    assert report[1] == "  read study.qdpx: REFI-QDA project, lines of 4 text sources, 72 rows"
    assert report[2].startswith(f"    4 text sources read as 72 lines of 3 speakers; {coded} ")
    assert "    variables (columns): condition, recorded" in report
    manifest = json.loads((out / "run.json").read_text())
    [entry] = manifest["inputs"]
    assert entry["name"] == "study.qdpx"
    assert entry["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()
    assert entry["conversion"]["kind"] == "project"
    assert entry["conversion"]["counts"]["lines coded"] == coded
    assert manifest["reading"]["segment"] == "line"
    summary = pd.read_csv(out / "summary.csv").set_index("quantity")["value"]
    assert summary["study.qdpx: lines coded"] == coded


def test_a_project_on_a_dask_cluster_gives_what_one_process_gives(study, tmp_path, client):
    from zavorer.run.distributed import analyze_distributed

    path, _ = study
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "study.qdpx").write_bytes(path.read_bytes())
    (folder / "notes.md").write_text("not data")
    columns = Columns(unit=("conversation", "speaker"), group="condition")
    settings = zavorer.Settings(permutations=19)
    here = zavorer.analyze(path, columns, settings)
    there = analyze_distributed(str(folder), client, columns, settings)
    assert there.provenance.skipped == ["notes.md"]
    assert [(i.name, i.sha256, i.conversion) for i in there.provenance.inputs] == [
        (i.name, i.sha256, i.conversion) for i in here.provenance.inputs
    ]
    for name, table in here.tables().items():
        pd.testing.assert_frame_equal(there.tables()[name], table, obj=name)


# --- coded segments ----------------------------------------------------------------------------

LINES = pd.DataFrame(
    {
        "conversation": ["A"] * 8 + ["B"] * 8,
        "speaker": ["a1", "a2"] * 4 + ["b1", "b2"] * 4,
        "condition": ["g1"] * 8 + ["g2"] * 8,
        "line": list(range(1, 9)) + list(range(10, 90, 10)),
        "text": [f"said {k}" for k in range(16)],
        "Old": [0, 1] * 8,  # a 0/1 column of the line table: no code beside the segments
    }
)
SEGMENTS = pd.DataFrame(
    [
        ("A", "Design", 1, 3),
        ("A", "Design", 2, 4),  # overlaps
        ("A", "Design", 2, 4),  # repeats
        ("A", "Data", 5, 5),
        ("A", "Tools", 8, 8),
        ("B", "Data", 10, 80),
        ("B", " Tools ", 30, 40),  # spaces around a label are no part of it
        ("B", "Tools", 40, 50),  # shares line 40
        ("B", "Design", 20, 20),
    ],
    columns=["Document name", "Code", "Beginning", "End"],
)


def _segment_files(tmp_path, segments=SEGMENTS):
    lines, segs = tmp_path / "lines.csv", tmp_path / "segs.csv"
    LINES.to_csv(lines, index=False)
    segments.to_csv(segs, index=False)
    return lines, segs


def _expected_codes(segments):
    """Every line coded by every segment of its conversation whose range holds it."""
    segs = segments.rename(columns=dict(zip(segments.columns, ["conv", "code", "first", "last"])))
    segs["code"] = segs.code.str.strip()
    pairs = LINES.merge(segs, left_on="conversation", right_on="conv")
    pairs = pairs[(pairs["first"] <= pairs.line) & (pairs.line <= pairs["last"])]
    table = pd.crosstab([pairs.conversation, pairs.line], pairs.code).clip(upper=1)
    index = pd.MultiIndex.from_frame(LINES[["conversation", "line"]])
    return table.reindex(index, fill_value=0).sort_index(axis=1)


def _overlapping(segments):
    """Segments sharing a line with an earlier one (by first line, last line, row) of their code
    and conversation."""
    segs = segments.set_axis(["conv", "code", "first", "last"], axis=1).assign(
        code=lambda f: f.code.str.strip(), row=np.arange(len(segments))
    )
    pairs = segs.merge(segs, on=["conv", "code"], suffixes=("", "_o"))
    other = pd.MultiIndex.from_arrays([pairs.first_o, pairs.last_o, pairs.row_o])
    this = pd.MultiIndex.from_arrays([pairs["first"], pairs["last"], pairs.row])
    earlier = np.array([a < b for a, b in zip(other, this)], dtype=bool)
    shared = (pairs.first_o <= pairs["last"]) & (pairs["first"] <= pairs.last_o)
    return pairs[shared & earlier].row.nunique()


def test_segments_code_the_lines_pandas_finds(tmp_path):
    lines, segs = _segment_files(tmp_path)
    table = zavorer.load_table(lines, reading=Reading(segments=str(segs)))
    want = _expected_codes(SEGMENTS)
    assert table.codes == list(want.columns) == ["Data", "Design", "Tools"]
    got = pd.DataFrame(
        table.values,
        columns=table.codes,
        index=pd.MultiIndex.from_arrays([table.conversation, table.line.astype(int)]),
    )
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    assert got.index.tolist() == want.index.tolist()
    result = zavorer.analyze(
        lines, reading=Reading(segments=str(segs)), settings=zavorer.Settings(permutations=0)
    )
    header = zavorer.format_report(result).split("\n\n")[0].splitlines()
    coded = int((want.to_numpy().sum(axis=1) > 0).sum())
    overlapping = _overlapping(SEGMENTS)
    assert overlapping == 3
    assert header[1:6] == [
        "  read lines.csv: CSV, comma-separated (detected), utf-8, 16 rows",
        "  coded from segs.csv: CSV, comma-separated (detected), utf-8, 9 segments",
        "    columns: conversation 'Document name', code 'Code', first line 'Beginning', last "
        "line 'End' (both included)",
        f"    9 segments of 3 codes code {coded} lines",
        f"    {overlapping} segments repeat or overlap another of their code and conversation; a "
        "line shared is coded once",
    ]
    assert ("Old", "not a code of the segments of segs.csv") in result.left_out
    summary = result.tables()["summary.csv"].set_index("quantity")["value"]
    assert summary["segs.csv: lines coded"] == coded
    assert summary["segs.csv: segments repeating or overlapping"] == overlapping


def _with(row):
    return pd.concat([SEGMENTS, pd.DataFrame([row], columns=SEGMENTS.columns)], ignore_index=True)


@pytest.mark.parametrize(
    "segments, message",
    [
        pytest.param(
            _with(("C", "Design", 1, 2)),
            "segs.csv, row 10: conversation 'C' is not in the line table",
            id="unknown-conversation",
        ),
        pytest.param(
            _with(("B", "Design", 15, 20)),
            "segs.csv, row 10: conversation 'B' has no line 15 (column 'Beginning')",
            id="line-in-a-gap",
        ),
        pytest.param(
            _with(("A", "Design", 7, 9)),
            "segs.csv, row 10: conversation 'A' has no line 9 (column 'End')",
            id="past-the-end",
        ),
        pytest.param(
            _with(("A", "Design", 5, 3)),
            "segs.csv, row 10: first line 5 is after last line 3",
            id="first-after-last",
        ),
        pytest.param(
            _with(("A", "Design", "x", 3)),
            "segs.csv: line column 'Beginning', row 10: 'x' is not a number",
            id="not-a-number",
        ),
        pytest.param(
            _with(("A", "", 1, 2)),
            "segs.csv: code column 'Code', row 10: missing value",
            id="blank-code",
        ),
        pytest.param(
            SEGMENTS.assign(start=1),
            "segs.csv: 'Beginning' and 'start' may both be the first line column; name them with "
            "Reading(segment_columns=('CONVERSATION', 'CODE', 'FIRST', 'LAST'))",
            id="two-first-columns",
        ),
        pytest.param(
            SEGMENTS.drop(columns="End"),
            "segs.csv: no last line column (looked for end, last line; columns: Document name, "
            "Code, Beginning); name them with Reading(segment_columns=",
            id="no-last-column",
        ),
    ],
)
def test_a_segment_pointing_outside_its_conversation_is_one_line(tmp_path, segments, message):
    lines, segs = _segment_files(tmp_path, segments)
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.load_table(lines, reading=Reading(segments=str(segs)))
    assert str(excinfo.value).startswith(message), str(excinfo.value)
    # The command line names its flag where the API names the argument.
    if "segment_columns" in message:
        assert "name them with --segment-columns CONVERSATION,CODE,FIRST,LAST" in str(
            zavorer.cli._as_option(excinfo.value)
        )


def test_segment_columns_are_named_alike_from_the_api_and_the_command_line(tmp_path, capsys):
    renamed = SEGMENTS.set_axis(["talk", "label", "from", "to"], axis=1)
    lines, segs = _segment_files(tmp_path, renamed)
    reading = Reading(segments=str(segs), segment_columns=("talk", "label", "from", "to"))
    table = zavorer.load_table(lines, reading=reading)
    np.testing.assert_array_equal(table.values, _expected_codes(SEGMENTS).to_numpy())
    out = tmp_path / "out"
    argv = [
        "analyze",
        str(lines),
        "--segments",
        str(segs),
        "--segment-columns",
        "talk,label,from,to",
    ]
    assert main([*argv, "--permutations", "0", "--no-figures", "--no-html", "--out", str(out)]) == 0
    manifest = json.loads((out / "run.json").read_text())
    assert [i["name"] for i in manifest["inputs"]] == ["lines.csv", "segs.csv"]
    assert manifest["inputs"][1]["sha256"] == hashlib.sha256(segs.read_bytes()).hexdigest()
    assert manifest["reading"]["segment_columns"] == ["talk", "label", "from", "to"]
    assert "  coded from segs.csv: " in (out / "report.txt").read_text()
    capsys.readouterr()
    code = main([*argv[:4], "--segment-columns", "talk,label,from", "--out", str(tmp_path / "o2")])
    assert code == 2
    assert capsys.readouterr().err == (
        "error: --segment-columns must name four columns (conversation, code, first line, last "
        "line), not 3\n"
    )


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--codes", "Old,text"], "error: coded segments give the codes: name no code columns"),
        (["--segments", "nowhere.csv"], "error: segments file not found: nowhere.csv"),
    ],
)
def test_segments_refuse_codes_of_their_own(tmp_path, extra, message, capsys, monkeypatch):
    lines, segs = _segment_files(tmp_path)
    monkeypatch.chdir(tmp_path)
    argv = ["analyze", str(lines), "--segments", str(segs), *extra, "--out", str(tmp_path / "o")]
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert err.startswith(message) and err.count("\n") == 1, err


@pytest.mark.parametrize("kind", ["project", "segments"])
def test_a_table_beyond_this_machines_memory_is_refused_before_it_is_made(
    tmp_path, monkeypatch, kind
):
    # A machine of 64 bytes: the few lines here would need more as a table of codes.
    memory = {"SC_PHYS_PAGES": 1, "SC_PAGE_SIZE": 64}
    monkeypatch.setattr("zavorer._memory.os.sysconf", memory.__getitem__)
    if kind == "project":
        xml = project_xml(CODEBOOK + "<Sources>" + text_source(1, "talk") + "</Sources>")
        path, reading = write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: TALK})), Reading()
        message = "p.qdpx: 5 lines × 4 codes and variables need "
    else:
        path, segs = _segment_files(tmp_path)
        reading = Reading(segments=str(segs))
        message = "lines.csv: 16 lines × 3 codes of segs.csv need "
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.load_table(path, reading=reading)
    assert str(excinfo.value).startswith(message), str(excinfo.value)
    assert str(excinfo.value).endswith("more than this machine's 0.0 GiB; refused")


def test_a_folder_mixing_a_project_with_a_plain_table_is_refused(tmp_path):
    xml = project_xml(CODEBOOK + "<Sources>" + text_source(1, "talk") + "</Sources>")
    write_qdpx(tmp_path / "p.qdpx", xml, texts_of({1: TALK}))
    LINES.to_csv(tmp_path / "lines.csv", index=False)
    with pytest.raises(ZavorerInputError) as excinfo:
        zavorer.load_table(tmp_path, Columns(group=None))
    assert str(excinfo.value) == (
        "lines.csv names no codes of its own, unlike p.qdpx; read them apart"
    )
