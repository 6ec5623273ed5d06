#!/usr/bin/env python3
"""Writes the property lists another program could leave in the user defaults, made with Python's
plistlib, into the property-list fuzz corpus, where the tests read them too.
Usage: scripts/make-plist-fixtures.py"""
import pathlib
import plistlib

corpus = pathlib.Path(__file__).resolve().parent.parent / "platform/src/data/fuzz/corpus/PropertyListFuzzer"


def binary(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)


def nested(depth):
    value = "bottom"
    for _ in range(depth):
        value = [value]
    return value


# Good entries around two that no reader keeps: nesting past the 512-level limit and a key with a
# zero character.
unreadable = binary({
    "PulvaneSDK.DeviceToken": "abc",
    "nested": nested(600),
    "storage_caches": {"user": {"name": "张三"}},
    "bad\0key": 1,
    "PulvaneSDK.BadgeCount": 3,
})

# Text with a zero character, once as ASCII and once as UTF-16 (plistlib picks by content).
zero = binary({"token": "abc", "storage_caches": {"ascii": "a\0b", "utf16": "é\0b"}})

# plistlib refuses to write a lone surrogate; U+E000 is written and its UTF-16 unit made a lone
# high surrogate afterwards.
lone = binary({"token": "abc", "storage_caches": {"note": "a\ue000b"}})
assert lone.count(b"\xe0\x00") == 1
lone = lone.replace(b"\xe0\x00", b"\xd8\x00")

# One list object, 500 levels deep, under two entries: plistlib writes it once and refers to it from
# both. Under "shallow" it stays within the limit; under "deep", 20 levels down, it does not.
shared = nested(500)
wrapped = shared
for _ in range(20):
    wrapped = [wrapped]
shared_object = binary({"shallow": shared, "deep": wrapped})

# The same unreadable nesting as another program's XML (plistlib would indent it past 100 KB).
unreadable_xml = plistlib.dumps({"token": "abc", "nested": "NESTED", "count": 3},
                                fmt=plistlib.FMT_XML, sort_keys=False)
unreadable_xml = unreadable_xml.replace(
    b"<string>NESTED</string>", b"<array>" * 600 + b"<string>bottom</string>" + b"</array>" * 600)

for name, data in [
    ("defaults-unreadable-entry-xml", unreadable_xml),
    ("shared-object-deep-and-shallow-binary", shared_object),
    ("defaults-unreadable-entries-binary", unreadable),
    ("defaults-text-with-zero-binary", zero),
    ("defaults-text-with-lone-surrogate-binary", lone),
]:
    (corpus / name).write_bytes(data)
