#!/usr/bin/python3
"""Writes the country table of common/postal.cpp.

From iso-codes (Debian's iso-codes: the ISO 3166-1 list and its translations)
and common/countries.txt (each country's postal conventions and aliases) it
writes C++ constant tables: the postal formats, the countries, every name a
country is recognised by as a search key, sorted, and the fold that turns a
character of a text into its part of such a key.

Usage: country_table.py ISO_3166_1_JSON LOCALE_DIR COUNTRIES_TXT OUTPUT
"""

import gettext
import json
import shlex
import sys
import unicodedata

# The characters the run time folds; a name with one beyond them cannot be
# typed into a record (code page 437) and is not recognised.
FOLD_END = 0x250

NEED = {"none": "Need::kNone", "optional": "Need::kOptional", "required": "Need::kRequired"}


def key(text):
    """A name's search key: accents, case, and all but letters and digits gone."""
    decomposed = unicodedata.normalize("NFKD", text)
    kept = "".join(c for c in decomposed if unicodedata.category(c) != "Mn")
    return "".join(c for c in kept.casefold() if c.isalnum())


def cxx(text):
    """A C++ string literal of UTF-8 text."""
    out = []
    for byte in text.encode("utf-8"):
        if 0x20 <= byte < 0x7F and chr(byte) not in '"\\?':
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def fail(message):
    sys.exit("country_table.py: " + message)


def read_rows(path):
    formats, aliases, within = {}, {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = shlex.split(line, comments=True)
            if not words:
                continue
            where = "%s:%d" % (path, number)
            if words[0] == "within":
                if len(words) < 3:
                    fail(where + ": within needs a post's code and countries")
                for code in words[2:]:
                    within[code] = words[1]
                continue
            if words[0] == "alias":
                if len(words) < 3:
                    fail(where + ": an alias needs a code and names")
                aliases.setdefault(words[1], []).extend(words[2:])
                continue
            if len(words) < 5:
                fail(where + ": a row needs code, languages, postcode, state, locality")
            code, languages, postcode, state, locality = words[:5]
            if postcode not in NEED or state not in NEED:
                fail(where + ": postcode and state are none, optional or required")
            if code in formats:
                fail(where + ": a second row for " + code)
            formats[code] = {
                "languages": [] if languages == "-" else languages.split(","),
                "postcode": NEED[postcode],
                "state": NEED[state],
                "locality": locality,
                "forms": words[5:],
            }
    if "*" not in formats:
        fail(path + ": no default row *")
    return formats, aliases, within


def main():
    if len(sys.argv) != 5:
        fail("usage: ISO_3166_1_JSON LOCALE_DIR COUNTRIES_TXT OUTPUT")
    iso_path, locale_dir, rows_path, output = sys.argv[1:]
    with open(iso_path, encoding="utf-8") as f:
        countries = sorted(json.load(f)["3166-1"], key=lambda c: c["alpha_2"])
    formats, aliases, within = read_rows(rows_path)
    codes = {c["alpha_2"] for c in countries}
    for code in list(formats) + list(aliases) + list(within) + list(within.values()):
        if code != "*" and code not in codes:
            fail(rows_path + ": " + code + " is no ISO 3166-1 code")

    format_codes = ["*"] + sorted(c for c in formats if c != "*")
    format_index = {code: i for i, code in enumerate(format_codes)}

    # Every name, the codes and English names first: a native name that is
    # another country's key already is left out.
    keys = {}

    def add(name, index, strong):
        if any(ord(c) >= FOLD_END for c in name):
            return
        k = key(name)
        if not k:
            return
        if k in keys and keys[k] != index:
            if strong:
                fail("the name %r belongs to two countries" % name)
            return
        keys[k] = index

    for index, c in enumerate(countries):
        for field in ("alpha_2", "alpha_3", "name", "common_name", "official_name"):
            if field in c:
                add(c[field], index, True)
        for alias in aliases.get(c["alpha_2"], []):
            add(alias, index, True)
    for index, c in enumerate(countries):
        row = formats.get(c["alpha_2"])
        for language in row["languages"] if row else []:
            t = gettext.translation("iso_3166-1", localedir=locale_dir, languages=[language],
                                    fallback=True)
            for field in ("name", "common_name", "official_name"):
                if field in c:
                    add(t.gettext(c[field]), index, False)

    lines = [
        "// Generated by tools/country_table.py from iso-codes and common/countries.txt.",
        "// Do not edit.",
        "",
        "constexpr PostalFormat kPostalFormats[] = {",
    ]
    for code in format_codes:
        row = formats[code]
        lines.append("    {%s, %s, %s, %s, %s}," % (
            cxx(code), cxx(row["locality"]), row["postcode"], row["state"],
            cxx("|".join(row["forms"]))))
    lines += ["};", "", "constexpr Country kCountries[] = {"]
    for c in countries:
        shown = c.get("common_name", c["name"])
        code = c["alpha_2"]
        post = within.get(code, code)
        row = code if code in format_index else post
        lines.append("    {%s, %s, %s, %s, &kPostalFormats[%d], %s}," % (
            cxx(code), cxx(c["alpha_3"]), cxx(shown), cxx(shown.upper()),
            format_index.get(row, 0), cxx(post)))
    lines += ["};", "", "// Sorted by key, byte by byte.", "constexpr CountryKey kCountryKeys[] = {"]
    for k in sorted(keys, key=lambda s: s.encode("utf-8")):
        lines.append("    {%s, %d}," % (cxx(k), keys[k]))
    lines += ["};", "", "// The key part of each character below U+%04X." % FOLD_END,
              "constexpr std::string_view kFold[] = {"]
    for cp in range(FOLD_END):
        lines.append("    %s," % cxx(key(chr(cp))))
    lines += ["};", ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
