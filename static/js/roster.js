// Reading a pasted class list. Pure, so node's test runner checks it.

// "3 김철수", "3\t김철수", "3, 김철수", "3. 김철수" or just "김철수".
export function parseNameLine(line) {
  const m = line.match(/^\s*(\d+)\s*[\t,.;:)\s]\s*(.+?)\s*$/);
  if (m) return { number: m[1], name: m[2] };
  return { number: null, name: line.trim() };
}

// The non-empty lines of a pasted list, each read as above; a spreadsheet's
// copy ends lines with CR LF.
export function parseRoster(text) {
  return String(text).split(/\r?\n/).filter((l) => l.trim()).map(parseNameLine);
}
