#!/usr/bin/env python3
"""Each program's manual page against its --help: the same commands, options and environment
variables, each in its section, and the ones a user looks for there.

Usage: manual_test.py PROGRAM PAGE [PROGRAM PAGE...]"""
import os
import re
import subprocess
import sys
import unittest

PAGES = {}  # program name: (executable, manual page)

# What a user must find in both, whatever else is there.
EXPECTED = {
    "QuendelDesktop": {
        "options": {"--port", "--password", "--record", "--instance", "--web-port", "--web-token",
                    "--new-web-token", "--web-tls", "--no-web", "--help", "--version"},
        "environment": {"COMPUTERNAME", "QUENDEL_PASSWORD", "QUENDEL_PORT", "QUENDEL_WEB_PORT",
                        "QUENDEL_WEB_TOKEN", "QUENDEL_RECORDING_FOLDER"},
    },
    "quendel-peer": {
        "commands": {"discover", "forget", "send", "demo", "replay", "render"},
        "options": {"--password", "--to", "--verbose", "--output", "--help", "--version"},
        "environment": {"QUENDEL_PASSWORD", "QUENDEL_PORT"},
    },
    "quendel-pad": {
        "options": {"--password", "--port", "--help", "--version"},
        "environment": {"QUENDEL_PASSWORD", "QUENDEL_BROADCAST"},
    },
}


def help_text(executable):
    run = subprocess.run([executable, "--help"], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    assert run.returncode == 0, run.stderr
    return run.stdout


def help_entries(text):
    """The names --help lists under Commands:, Options: and Environment:."""
    found = {"commands": set(), "options": set(), "environment": set()}
    heading = None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][a-z]+:", line):
            heading = line[:-1].lower()
            continue
        entry = re.match(r"  (\S.*?)(?:  |$)", line)
        if not entry or heading not in found:
            continue
        if heading == "options":
            found[heading] |= set(re.findall(r"--?[\w-]+", entry.group(1).split(" <")[0]))
        else:
            found[heading].add(entry.group(1).split()[0])
    return found


def plain(roff):
    return re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\e", "\\")


def manual_entries(page):
    """The names the page's COMMANDS, OPTIONS and ENVIRONMENT sections list as their items."""
    found = {"commands": set(), "options": set(), "environment": set()}
    section = None
    lines = open(page, encoding="utf-8").read().splitlines()
    for number, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:].strip().lower()
        elif line == ".TP" and section in found and number + 1 < len(lines):
            head = plain(lines[number + 1])
            if section == "options":
                found[section] |= set(re.findall(r"(?:^|, )(--?[\w-]+)", head))
            else:
                found[section].add(head.split()[0])
    return found


class ManualPage(unittest.TestCase):
    def test_lists_what_help_lists(self):
        for program, (executable, page) in PAGES.items():
            with self.subTest(program=program):
                shown = help_entries(help_text(executable))
                written = manual_entries(page)
                self.assertTrue(shown["options"], "no options found in --help")
                for part in ("commands", "options", "environment"):
                    self.assertEqual(written[part], shown[part], part)
                    self.assertLessEqual(EXPECTED[program].get(part, set()), shown[part], part)

    def test_is_well_formed(self):
        for program, (_, page) in PAGES.items():
            with self.subTest(program=program):
                text = open(page, encoding="utf-8").read()
                self.assertNotRegex(text, r"@[A-Z_]+@", "a placeholder was left in")
                run = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", page],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    for executable, page in zip(arguments[::2], arguments[1::2]):
        PAGES[os.path.basename(executable)] = (executable, page)
    unittest.main(argv=sys.argv[:1])
