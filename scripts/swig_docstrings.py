#!/usr/bin/env python3
"""Writes SWIG %feature("docstring") directives from the `//` comments that stand directly above
declarations in the headers a module's interface files %include, so the wrapped functions and
classes carry them. SWIG itself does not take such comments.

usage: swig_docstrings.py OUTPUT DEPFILE SOURCE_ROOT INTERFACE.i...
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*%include\s+"([^"]+\.h)"')
CLASS = re.compile(r"^\s*(?:class|struct)\s+(\w+)\b[^;]*$")
BASES = re.compile(r"^[^:]*:\s*(.*?)\s*\{?\s*$")
NAMESPACE = re.compile(r"^\s*namespace\s+(?:QV_API_EXPORT\s+)?(\w+)\s*\{")
ACCESS = re.compile(r"^\s*(public|protected|private)\s*:")
FUNCTION_NAME = re.compile(r"(~?\w+)\s*\(")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert"}


def headers_of(interfaces, root):
    found = []
    for interface in interfaces:
        for line in Path(interface).read_text().splitlines():
            match = INCLUDE.match(line)
            if match and (root / match.group(1)).is_file() and match.group(1) not in found:
                found.append(match.group(1))
    return [root / header for header in found]


def strip_code(line):
    """The line without its trailing comment and string literals, for brace counting."""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    return line.split("//", 1)[0]


def declarations(text, bases=None):
    """(qualified name, comment) for each commented class and function declaration that SWIG sees,
    and (name, None) for an uncommented override. `bases` (a dict) receives each class's bases."""
    scopes = []  # (name or None, brace depth at which the scope opened)
    depth = 0
    pending_scope = None
    comment = []
    hidden = []  # per open #if: True while its lines are hidden from SWIG
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("#"):
            directive = line[1:].strip()
            if directive.startswith("ifndef SWIG"):
                hidden.append(True)
            elif directive.startswith("ifdef SWIG"):
                hidden.append(False)
            elif directive.startswith("if"):
                hidden.append(False)
            elif directive.startswith("else") and hidden:
                hidden[-1] = not hidden[-1]
            elif directive.startswith("endif") and hidden:
                hidden.pop()
            comment = []
            continue
        if any(hidden):
            comment = []
            continue
        if line.startswith("//"):
            comment.append(line[2:].strip())
            continue
        code = strip_code(raw)
        named = [name for name, _ in scopes if name]
        class_match = CLASS.match(code)
        if class_match and "(" not in code and bases is not None:
            base_list = BASES.match(code)
            names = re.findall(r"(?:public|protected|private)?\s*([\w:]+)", base_list.group(1)) if base_list else []
            bases["::".join(named + [class_match.group(1)])] = [
                "::".join(named + [name]) if "::" not in name else name for name in names if name]
        if not comment and re.search(r"\boverride\b", code):
            function = FUNCTION_NAME.search(code)
            if function:
                yield "::".join(named + [function.group(1)]), None
        if comment and line and not ACCESS.match(line):
            class_match = CLASS.match(code)
            if class_match and "(" not in code:
                yield "::".join(named + [class_match.group(1)]), comment
            else:
                head = code.split("=", 1)[0]
                function = FUNCTION_NAME.search(head)
                # A copy constructor's comment would land on every constructor of its class.
                copy_constructor = function and named and function.group(1) == named[-1] and "&" in code
                if function and function.group(1) not in NOT_FUNCTIONS and not function.group(1).startswith("~") \
                        and "operator" not in head and not copy_constructor:
                    yield "::".join(named + [function.group(1)]), comment
        if not line:
            comment = []
            continue
        comment = []
        namespace = NAMESPACE.match(code)
        class_match = CLASS.match(code)
        if namespace:
            pending_scope = namespace.group(1)
        elif class_match and "(" not in code:
            pending_scope = class_match.group(1)
        for char in code:
            if char == "{":
                scopes.append((pending_scope, depth))
                pending_scope = None
                depth += 1
            elif char == "}":
                depth -= 1
                while scopes and scopes[-1][1] >= depth:
                    scopes.pop()
        if code.rstrip().endswith(";"):
            pending_scope = None


def docstrings(texts):
    """Qualified name -> doc texts, from the texts of the headers."""
    docs = {}
    bases = {}
    overrides = []
    for text in texts:
        for name, comment in declarations(text, bases):
            if comment is None:
                overrides.append(name)
                continue
            doc = "\n".join(comment)
            known = docs.setdefault(name, [])
            if doc not in known:
                known.append(doc)
    # An uncommented override carries the doc comment of the method it overrides.
    for name in overrides:
        owner, method = name.rsplit("::", 1)
        pending = list(bases.get(owner, []))
        while pending and name not in docs:
            base = pending.pop(0)
            if f"{base}::{method}" in docs:
                docs[name] = docs[f"{base}::{method}"]
            pending += bases.get(base, [])
    return docs


def swig_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def main():
    output, depfile, root, *interfaces = sys.argv[1:]
    root = Path(root)
    headers = headers_of(interfaces, root)
    docs = docstrings(header.read_text() for header in headers)
    lines = ["// Generated by scripts/swig_docstrings.py from the headers' doc comments; do not edit."]
    for name, texts in docs.items():
        lines.append(f'%feature("docstring") {name} {swig_string(chr(10).join(texts))};')
    content = "\n".join(lines) + "\n"
    out = Path(output)
    if not out.exists() or out.read_text() != content:
        out.write_text(content)
    deps = " ".join(str(path).replace(" ", "\\ ") for path in headers + [Path(i) for i in interfaces])
    Path(depfile).write_text(f"{output}: {deps}\n")


if __name__ == "__main__":
    main()
