"""The docstring generator on a small header: which comments become docstrings, under which
qualified names."""

import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).parents[2] / "scripts" / "swig_docstrings.py"
spec = importlib.util.spec_from_file_location("swig_docstrings", SCRIPT)
swig_docstrings = importlib.util.module_from_spec(spec)
spec.loader.exec_module(swig_docstrings)

HEADER = """// The file's own comment is no declaration's.
#pragma once

namespace Kelvara {

// A device's clock.
class Clock : public Base {
public:
    // Ticks once.
    void tick();
    int count = 0; // trailing comments stay with the code
    // Set in two lines,
    // both kept.
    bool set(int value,
             bool wrap = false) { return value > 0 && wrap; }
#ifndef SWIG
    // Hidden from SWIG.
    void hidden();
#else
    // Seen by SWIG.
    void seen();
#endif

    void uncommented();
};

// Free function.
int twice(int value);

class Alarm : public Clock {
public:
    void tick() override;
    void set(int value) override;
};

} // namespace Kelvara
"""


def test_comments_above_declarations_become_qualified_docstrings():
    found = dict(swig_docstrings.declarations(HEADER))
    overrides = {name for name, comment in found.items() if comment is None}
    assert overrides == {"Kelvara::Alarm::tick", "Kelvara::Alarm::set"}
    assert {name: comment for name, comment in found.items() if comment is not None} == {
        "Kelvara::Clock": ["A device's clock."],
        "Kelvara::Clock::tick": ["Ticks once."],
        "Kelvara::Clock::set": ["Set in two lines,", "both kept."],
        "Kelvara::Clock::seen": ["Seen by SWIG."],
        "Kelvara::twice": ["Free function."],
    }


def test_an_uncommented_override_carries_the_doc_of_what_it_overrides():
    docs = swig_docstrings.docstrings([HEADER])
    assert docs["Kelvara::Alarm::tick"] == ["Ticks once."]
    assert docs["Kelvara::Alarm::set"] == ["Set in two lines,\nboth kept."]


@pytest.mark.parametrize("text, literal", [
    ('say "hi"', r'"say \"hi\""'),
    ("a\\b", r'"a\\b"'),
    ("two\nlines", r'"two\nlines"'),
])
def test_texts_become_swig_string_literals(text, literal):
    assert swig_docstrings.swig_string(text) == literal
