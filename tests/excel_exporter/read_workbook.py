"""Dumps an .xlsx file as JSON, read with openpyxl, for the C++ tests.

Usage: read_workbook.py FILE [--no-styles]

{"sheets": [{"title", "max_row", "max_column",
             "rows": [[{"v": value, "t": type, "fill", "font", "border", "align"}]],
             "widths": {"A": 20.0, ...}}]}

Types are the Python types openpyxl gives: "str", "int", "float", "bool",
"none". Styles are flattened to short strings so the tests compare them
directly.
"""
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def color(c):
    if c is None:
        return "none"
    return str(c.rgb) if c.type == "rgb" else f"{c.type}:{c.value}"


def style(cell):
    fill = cell.fill
    if fill is None or fill.fill_type is None:
        fill_text = "none"
    else:
        fill_text = f"{fill.fill_type}:{color(fill.fgColor)}:{color(fill.bgColor)}"
    font = cell.font
    font_text = f"{font.name}|{font.sz:g}|{'bold' if font.b else 'regular'}|{color(font.color)}"
    border = cell.border
    sides = []
    for side in (border.left, border.right, border.top, border.bottom):
        sides.append(f"{side.style}:{color(side.color)}" if side.style else "none")
    diagonal = border.diagonal.style if border.diagonal is not None and border.diagonal.style else "none"
    sides.append(f"diagonal:{diagonal}")
    align = cell.alignment
    align_text = f"{align.horizontal}|{align.vertical}|{'wrap' if align.wrap_text else 'nowrap'}"
    return {"fill": fill_text, "font": font_text, "border": ",".join(sides), "align": align_text}


def type_name(value):
    if value is None:
        return "none"
    return type(value).__name__


def main():
    path = sys.argv[1]
    with_styles = "--no-styles" not in sys.argv[2:]
    workbook = openpyxl.load_workbook(path)
    sheets = []
    for ws in workbook.worksheets:
        rows = []
        for row in ws.iter_rows(min_row=1, max_row=ws.max_row, max_col=ws.max_column):
            cells = []
            for cell in row:
                entry = {"v": cell.value, "t": type_name(cell.value)}
                if with_styles:
                    entry.update(style(cell))
                cells.append(entry)
            rows.append(cells)
        widths = {}
        for dim in ws.column_dimensions.values():
            if dim.customWidth and dim.width is not None:
                for index in range(dim.min, dim.max + 1):
                    widths[get_column_letter(index)] = dim.width
        sheets.append({"title": ws.title, "max_row": ws.max_row, "max_column": ws.max_column,
                       "rows": rows, "widths": widths})
    json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
