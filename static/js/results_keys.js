// The results tab's keyboard: arrow keys move through the table, Enter opens
// the teacher's score, J/K step through the answers the view keeps.
export function bindKeys(view, container, tableHost) {
  tableHost.addEventListener('keydown', (e) => {
    const b = e.target.closest('button.cell');
    if (!b) return;
    const rows = [...tableHost.querySelectorAll('tbody tr')];
    const row = b.closest('tr');
    const r = rows.indexOf(row);
    const cells = [...row.querySelectorAll('button.cell')];
    const c = cells.indexOf(b);
    let target = null;
    if (e.key === 'ArrowRight') target = cells[c + 1] || rows[r + 1]?.querySelectorAll('button.cell')[0];
    else if (e.key === 'ArrowLeft') target = cells[c - 1] || [...(rows[r - 1]?.querySelectorAll('button.cell') || [])].pop();
    else if (e.key === 'ArrowDown') target = rows[r + 1]?.querySelectorAll('button.cell')[c];
    else if (e.key === 'ArrowUp') target = rows[r - 1]?.querySelectorAll('button.cell')[c];
    else if (e.key === 'Enter') {
      e.preventDefault();
      view.select(b.dataset.page, b.dataset.q);
      view.focusScoreInput();
      return;
    }
    if (target) {
      e.preventDefault();
      view.select(target.dataset.page, target.dataset.q, { focusTable: true });
    }
  });
  container.addEventListener('keydown', (e) => {
    if (e.target.matches('input, textarea, select') || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'j' || e.key === 'J') { e.preventDefault(); view.step(1); }
    if (e.key === 'k' || e.key === 'K') { e.preventDefault(); view.step(-1); }
  });
}
