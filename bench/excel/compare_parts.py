"""Whether two workbooks hold the same content: the same zip parts, in the
same order, each part's bytes equal once uncompressed. Only the creation
and modification times in docProps/core.xml may differ (each export stamps
its own). The compressed bytes are not compared: the zip level is free.

    python3 compare_parts.py A.xlsx B.xlsx     exit 0 when alike, else 1
"""
import re
import sys
import zipfile

STAMP = re.compile(rb"(<dcterms:(?:created|modified)[^>]*>)[^<]*(</dcterms:)")


def parts(path):
    with zipfile.ZipFile(path) as archive:
        out = []
        for info in archive.infolist():
            data = archive.read(info)
            if info.filename == "docProps/core.xml":
                data = STAMP.sub(rb"\1\2", data)
            out.append((info.filename, data))
        return out


def main(first, second):
    a, b = parts(first), parts(second)
    names_a, names_b = [n for n, _ in a], [n for n, _ in b]
    if names_a != names_b:
        print("parts differ:", names_a, names_b)
        return 1
    differing = [name for (name, x), (_, y) in zip(a, b) if x != y]
    for name in differing:
        print("differs:", name)
    if not differing:
        print(f"{len(a)} parts, {sum(len(x) for _, x in a)} bytes of XML: alike")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
