#!/usr/bin/env python3
"""Makes the extracts in this folder from the Debian packages named in
README.md (tzdata, iso-codes, ieee-data), as installed under /usr/share.
Run from this folder: python3 extract.py"""
import csv
import json
import subprocess

ZONEINFO = "/usr/share/zoneinfo"
ISO = "/usr/share/iso-codes/json"
IEEE = "/usr/share/ieee-data"


def first_letters(code, letters="AB"):
    return code[:1] in letters


# tzdata: zone.tab and iso3166.tab as they are (tab-separated, no header
# line, '#' comments), the comment block kept, the rows of codes A* and B*.
for name in ("zone.tab", "iso3166.tab"):
    with open(f"{ZONEINFO}/{name}", encoding="utf-8") as f:
        lines = f.readlines()
    head = []
    for line in lines:
        if not line.startswith("#"):
            break
        head.append(line)
    rows = [l for l in lines if not l.startswith("#") and first_letters(l)]
    with open(name, "w", encoding="utf-8", newline="") as out:
        out.writelines(head[:12] + rows)

# The same two compressed, as such tables are often published.
subprocess.run(["sh", "-c", "bzip2 -9 -c zone.tab >zone.tab.bz2"], check=True)
subprocess.run(["sh", "-c", "gzip -n -9 -c iso3166.tab >iso3166.tab.gz"], check=True)

# iso-codes: ISO 3166-1 countries and ISO 4217 currencies as CSV, numeric
# codes with their leading zeros.
countries = json.load(open(f"{ISO}/iso_3166-1.json", encoding="utf-8"))["3166-1"]
with open("countries.csv", "w", encoding="utf-8", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["alpha_2", "alpha_3", "name", "numeric"])
    for c in sorted(countries, key=lambda c: c["alpha_2"]):
        if first_letters(c["alpha_2"]):
            w.writerow([c["alpha_2"], c["alpha_3"], c.get("official_name", c["name"]), c["numeric"]])

currencies = json.load(open(f"{ISO}/iso_4217.json", encoding="utf-8"))["4217"]
with open("currencies.csv", "w", encoding="utf-8", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["alpha_3", "name", "numeric"])
    for c in sorted(currencies, key=lambda c: c["alpha_3"]):
        if first_letters(c["alpha_3"]):
            w.writerow([c["alpha_3"], c["name"], c["numeric"]])

# ISO 3166-2: the United Kingdom's nations, and the subdivisions of Wales
# and Northern Ireland, each with its parent's code.
subs = json.load(open(f"{ISO}/iso_3166-2.json", encoding="utf-8"))["3166-2"]
nations = {"GB-ENG", "GB-NIR", "GB-SCT", "GB-WLS"}
with open("subdivisions.csv", "w", encoding="utf-8", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["code", "name", "type", "parent"])
    for s in sorted(subs, key=lambda s: s["code"]):
        if s["code"] in nations or s.get("parent") in ("GB-WLS", "GB-NIR"):
            w.writerow([s["code"], s["name"], s["type"], s.get("parent", "")])

# ieee-data: the MA-L (oui.csv) and MA-M (mam.csv) rows of organisations
# that hold both, addresses as published (with their trailing space).
def registry(name):
    with open(f"{IEEE}/{name}", encoding="utf-8", newline="") as f:
        r = csv.reader(f)
        return next(r), list(r)

header, large = registry("oui.csv")
_, medium = registry("mam.csv")
in_medium = {(r[2], r[3]) for r in medium if r[2] != "Private"}
both = sorted({(r[2], r[3]) for r in large} & in_medium)[:12]
keep = set(both)
for name, rows in (("oui.csv", large), ("mam.csv", medium)):
    with open(name, "w", encoding="utf-8", newline="") as out:
        w = csv.writer(out, lineterminator="\n")
        w.writerow(header)
        for r in sorted(rows):
            if (r[2], r[3]) in keep:
                w.writerow(r)
