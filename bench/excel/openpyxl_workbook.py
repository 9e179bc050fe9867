"""The same styled result workbook built with openpyxl, for comparison.

Usage: openpyxl_workbook.py PAYLOAD.json RUNS      -> {"times": [wall seconds per build], "cpu_times": [...]}
       (after one untimed warm-up build)
       openpyxl_workbook.py PAYLOAD.json --peak    -> {"peak_kib": ..., "baseline_kib": ...}

Each build goes from the parsed rows to the .xlsx bytes in memory: the
statistics sheet, one sheet per class, every cell styled, widths set.
"""
import io
import json
import re
import resource
import sys
import time

import openpyxl
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side
from openpyxl.utils import get_column_letter

HEADER_FILL = PatternFill("solid", start_color="1E293B", end_color="1E293B")
HEADER_FONT = Font(name="Malgun Gothic", size=11, bold=True, color="FFFFFF")
BODY_FONT = Font(name="Malgun Gothic", size=10, bold=False, color="1E293B")
ZEBRA_FILL = PatternFill("solid", start_color="F8FAFC", end_color="F8FAFC")
_SIDE = Side(style="thin", color="E2E8F0")
THIN_BORDER = Border(left=_SIDE, right=_SIDE, top=_SIDE, bottom=_SIDE)
_NUMBER = re.compile(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*")


def num(value):
    if isinstance(value, bool):
        return 1.0 if value else 0.0
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str) and _NUMBER.fullmatch(value):
        return float(value)
    return 0.0


def columns(rows):
    seen = {}
    for row in rows:
        for key in row:
            seen.setdefault(key, None)
    return list(seen)


def write_sheet(wb, title, headers, rows, align):
    ws = wb.create_sheet(title=title)
    ws.append(headers)
    for row in rows:
        ws.append(row)
    for r, line in enumerate(ws.iter_rows(min_row=1, max_row=len(rows) + 1, max_col=len(headers)), start=1):
        for cell in line:
            cell.alignment = align
            cell.border = THIN_BORDER
            if r == 1:
                cell.fill = HEADER_FILL
                cell.font = HEADER_FONT
            else:
                cell.font = BODY_FONT
                if r % 2 == 0:
                    cell.fill = ZEBRA_FILL
    return ws


def build(data):
    cols = columns(data)
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    center = Alignment(horizontal="center", vertical="center", wrap_text=True)
    left = Alignment(vertical="center", wrap_text=True)
    # Grouped once: a scan of every row per class would charge openpyxl for
    # Python work that is not the workbook's.
    groups = {}
    for row in data:
        groups.setdefault(row.get("소속"), []).append(row)
    classes = sorted(groups)
    if "소속" in cols and "총점" in cols:
        score_cols = [c for c in cols if c.endswith(" 점수")]
        max_scores = {c: max(num(r.get(c)) for r in data) for c in score_cols}
        headers = ["학급(반)", "총 응시자수 (명)", "최고 총점 (점)", "최저 총점 (점)", "학급 평균 점수 (점)"]
        headers += [c.replace(" 점수", "") + " 만점통과율(%)" for c in score_cols]
        out = []
        for k in classes:
            members = groups[k]
            totals = [num(r.get("총점")) for r in members]
            line = [k, len(members), max(totals), min(totals), round(sum(totals) / len(members), 2)]
            for c in score_cols:
                best = max_scores[c]
                passed = sum(1 for r in members if num(r.get(c)) == best) if best > 0 else 0
                line.append(round(passed / len(members) * 100, 1) if best > 0 else 0.0)
            out.append(line)
        ws = write_sheet(wb, "통계분석", headers, out, center)
        for i in range(1, len(headers) + 1):
            ws.column_dimensions[get_column_letter(i)].width = 20
    detail = [c for c in cols if c != "소속" and not c.endswith(" 판독내용")]
    headers = [c.replace(" 사유", " 채점 근거") if c.endswith(" 사유") else c for c in detail]
    for k in classes:
        rows = [[r.get(c) for c in detail] for r in groups[k]]
        ws = write_sheet(wb, str(k)[:30], headers, rows, left)
        for i, column in enumerate(ws.columns, start=1):
            longest = max(len(str(cell.value)) if cell.value else 0 for cell in column)
            ws.column_dimensions[get_column_letter(i)].width = min(max(longest + 5, 12), 60)
    stream = io.BytesIO()
    wb.save(stream)
    stream.seek(0)
    return stream


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    if sys.argv[2] == "--peak":
        baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        size = len(build(data).getvalue())
        print(json.dumps({"peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                          "baseline_kib": baseline, "bytes": size}))
        return
    build(data)
    times, cpu_times = [], []
    for _ in range(int(sys.argv[2])):
        start, cpu_start = time.perf_counter(), time.process_time()
        build(data)
        times.append(time.perf_counter() - start)
        cpu_times.append(time.process_time() - cpu_start)
    print(json.dumps({"times": times, "cpu_times": cpu_times}))


if __name__ == "__main__":
    main()
