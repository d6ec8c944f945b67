#!/usr/bin/env python3
"""Writes the sample door directory: QUORVEL.CFG and one card file per category.

Every business, person and number is made up; the phone numbers are in the 555-01xx range
kept for fiction. Run it from this directory; the output is the same on every run.
"""
import struct

RECORD = 602
# Field offsets and widths of a card record.
FIELDS = [("top1", 10, 20), ("top2", 30, 20), ("top3", 50, 20), ("business", 70, 60),
          ("detail1", 130, 50), ("detail2", 180, 50), ("name", 230, 35), ("spare", 265, 35),
          ("phone", 300, 14), ("note1", 314, 72), ("note2", 386, 72), ("note3", 458, 72),
          ("note4", 530, 72)]


def record(status, date, **texts):
    """One 602-byte record: status and date little-endian, texts in code page 437, space-padded."""
    data = bytearray(b" " * RECORD)
    data[0:10] = struct.pack("<hd", status, date)
    for name, offset, width in FIELDS:
        text = texts.get(name, "").encode("cp437")[:width]
        data[offset:offset + len(text)] = text
    return bytes(data)


def card(business, name, phone, date, status=1, city="Harbor Falls", kind=""):
    return record(status, date, business=business, name=name, phone=phone,
                  top1=kind, top2=city, top3="Member since 2019",
                  detail1="12 Wharf Street, " + city, detail2="Open Monday to Saturday",
                  note1="Ask for the sysop discount.")


# Dates are day numbers, a later day having a larger number.
CATEGORIES = [
    ("Restaurants and Cafes", [
        card("The Lantern Grill", "Rosa Delgado", "(555) 010-0143", 45210.0, kind="Grill"),
        card("Blue Heron Diner", "Tom Kessler", "555-0118", 45102.0, kind="Diner"),
        card("Caf\u00e9 Marguerite", "Ines Ferreira", "(555) 010-0177", 45300.0, kind="Cafe"),
        card("Old Mill Bakery", "Greta Holm", "555-0150", 44990.0, status=0, kind="Bakery"),
        card("Anchor & Oar Seafood", "Sam Whitby", "(555) 010-0121", 45250.0, kind="Seafood"),
        card("The Copper Kettle", "Mary Ann Lee", "555-0109", 45102.0, kind="Tea room"),
        card("Pine Street Pizza", "Luca Bianchi", "(555) 010-0166", 44870.0, status=2,
             kind="Pizza"),
        card("Harborside Noodle Bar", "Kenji Mori", "555-0134", 45333.0, kind="Noodles"),
    ]),
    ("Auto Repair", [
        card("Wrenchworks Garage", "Dale Pruitt", "555-0182", 45012.0, kind="Garage"),
        card("The Tire Depot", "Alma Reyes", "(555) 010-0155", 45190.0, kind="Tires"),
        card("Quick Lube Express", "Victor Nash", "555-0127", 44955.0, status=0, kind="Oil"),
        card("Bayside Body & Paint", "Helen Oduya", "(555) 010-0198", 45277.0, kind="Body"),
        card("Apex Transmission", "Ray Castillo", "555-0103", 45140.0, kind="Gearbox"),
    ]),
    ("Hardware and Supply", [
        card("Northgate Hardware", "Peter Lindqvist", "555-0161", 45222.0, kind="Hardware"),
        card("Lumber Yard of Harbor Falls", "June Abbott", "(555) 010-0112", 45001.0,
             kind="Lumber"),
        card("The Paint Pot", "Omar Haddad", "555-0145", 45150.0, status=0, kind="Paint"),
        card("Brass Tacks Supply", "Nell Carver", "(555) 010-0189", 45310.0, kind="Fasteners"),
    ]),
    ("Computer Services", [
        card("Byte Shop BBS Supply", "Carl Jensen", "555-0170", 45088.0, kind="Modems"),
    ]),
]


def config():
    lines = ["QUORVEL", "Harbor Falls Online BBS", "Node 1", "Sysop: Pat Morrow",
             "Harbor Falls Business Cards", "(555) 010-0100", "", "", ""]
    lines += [name for name, _ in CATEGORIES]
    return "".join(line + "\r\n" for line in lines).encode("cp437")


def main():
    with open("QUORVEL.CFG", "wb") as f:
        f.write(config())
    for number, (_, cards) in enumerate(CATEGORIES, start=1):
        active = sum(1 for c in cards if struct.unpack_from("<h", c)[0] == 1)
        header = record(active, 0.0)
        with open("CAT%d.DAT" % number, "wb") as f:
            f.write(header + b"".join(cards))


if __name__ == "__main__":
    main()
