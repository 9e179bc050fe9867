// Assigning students to pages: a class ("소속") for a range of pages, numbers
// in page order, names typed or pasted from a class list.
import { el, toast } from './ui.js';
import { pageUrl } from './crop.js';

function setStudent(store, pageId, field, value) {
  store.update((s) => {
    const current = s.students[pageId] || { class: '', number: '', name: '' };
    s.students[pageId] = { ...current, [field]: value };
  }, 'students');
}

// "3 김철수", "3\t김철수", "3, 김철수" or just "김철수".
export function parseNameLine(line) {
  const m = line.match(/^\s*(\d+)\s*[\t,.;:)\s]\s*(.+?)\s*$/);
  if (m) return { number: m[1], name: m[2] };
  return { number: null, name: line.trim() };
}

export function mountStudents(body, store, rerender) {
  const pages = store.state.pages;
  const n = pages.length;
  const num = (attrs) => el('input', { type: 'number', min: 1, max: n, ...attrs });

  const classFrom = num({ value: '1', 'aria-label': '소속 시작 쪽' });
  const classTo = num({ value: String(n), 'aria-label': '소속 끝 쪽' });
  const className = el('input', { type: 'text', placeholder: '예: 1반', 'aria-label': '소속 이름', size: 8 });
  const applyClass = () => {
    const a = Number(classFrom.value); const b = Number(classTo.value);
    if (!className.value.trim() || !(a >= 1 && b >= a && b <= n)) { toast('쪽 범위와 소속을 확인하세요.', 'error'); return; }
    store.update((s) => {
      for (const p of s.pages.slice(a - 1, b)) s.students[p.id] = { class: '', number: '', name: '', ...s.students[p.id], class: className.value.trim() };
    }, 'students');
    rerender();
  };

  const numberStart = num({ value: '1', min: 0, max: 9999, 'aria-label': '시작 번호' });
  const applyNumbers = () => {
    const start = Number(numberStart.value);
    if (!Number.isInteger(start)) { toast('시작 번호를 확인하세요.', 'error'); return; }
    store.update((s) => {
      let prevClass = null; let next = start;
      for (const p of s.pages) {
        const st = { class: '', number: '', name: '', ...s.students[p.id] };
        // Each class starts counting again.
        if (st.class !== prevClass) { next = start; prevClass = st.class; }
        st.number = String(next);
        next += 1;
        s.students[p.id] = st;
      }
    }, 'students');
    rerender();
  };

  const namesFrom = num({ value: '1', 'aria-label': '이름을 넣기 시작할 쪽' });
  const namesText = el('textarea', { rows: 4, placeholder: '한 줄에 한 명씩 붙여 넣으세요.\n"번호 이름" 형식이면 번호도 들어갑니다.', 'aria-label': '학생 이름 목록' });
  const applyNames = () => {
    const lines = namesText.value.split(/\r?\n/).filter((l) => l.trim());
    const from = Number(namesFrom.value);
    if (!lines.length || !(from >= 1 && from <= n)) { toast('이름 목록과 시작 쪽을 확인하세요.', 'error'); return; }
    store.update((s) => {
      lines.slice(0, n - from + 1).forEach((line, i) => {
        const p = s.pages[from - 1 + i];
        const { number, name } = parseNameLine(line);
        const st = { class: '', number: '', name: '', ...s.students[p.id], name };
        if (number !== null) st.number = number;
        s.students[p.id] = st;
      });
    }, 'students');
    if (lines.length > n - from + 1) toast(`쪽보다 이름이 많아 ${lines.length - (n - from + 1)}명은 넣지 않았습니다.`, 'error');
    rerender();
  };

  const table = el('table.grid-table.students-table', {},
    el('thead', {}, el('tr', {}, el('th', {}, '쪽'), el('th', {}, '답안지 윗부분'), el('th', {}, '소속'), el('th', {}, '번호'), el('th', {}, '이름'))));
  const tbody = el('tbody');
  for (const page of pages) {
    const st = store.state.students[page.id] || {};
    const cell = (field, label, width) => el('td', {}, el('input', {
      type: 'text', value: st[field] || '', 'aria-label': `${page.id}쪽 ${label}`, dataset: { page: page.id, field }, size: width,
      onchange: (e) => setStudent(store, page.id, field, e.target.value.trim()),
    }));
    // The top of the sheet, where students write their names.
    const strip = el('td', {}, el('div.sheet-top', {}, el('img', { src: pageUrl(page.filename), loading: 'lazy', alt: '' })));
    tbody.append(el('tr', {}, el('th', { scope: 'row' }, `${page.id}`), strip, cell('class', '소속', 8), cell('number', '번호', 4), cell('name', '이름', 12)));
  }
  table.append(tbody);
  // Enter moves down a column, like a spreadsheet.
  tbody.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !e.target.dataset.field) return;
    e.preventDefault();
    e.target.dispatchEvent(new Event('change'));
    const row = e.target.closest('tr');
    const next = (e.shiftKey ? row.previousElementSibling : row.nextElementSibling)?.querySelector(`[data-field="${e.target.dataset.field}"]`);
    next?.focus();
    next?.select();
  });

  body.append(el('div.students-layout', {},
    el('aside.side-panel.students-tools', {},
      el('h3', {}, '소속 지정'),
      el('div.inline-form', {}, classFrom, el('span', {}, '쪽부터'), classTo, el('span', {}, '쪽까지')),
      el('div.inline-form', {}, className, el('button.btn.small', { type: 'button', onclick: applyClass }, '적용')),
      el('h3', {}, '번호 매기기'),
      el('p.hint', {}, '쪽 순서대로 번호를 매깁니다. 소속이 바뀌면 다시 시작 번호부터 셉니다.'),
      el('div.inline-form', {}, el('span', {}, '시작'), numberStart, el('button.btn.small', { type: 'button', onclick: applyNumbers }, '번호 매기기')),
      el('h3', {}, '이름 붙여넣기'),
      namesText,
      el('div.inline-form', {}, namesFrom, el('span', {}, '쪽부터'), el('button.btn.small', { type: 'button', id: 'btn-apply-names', onclick: applyNames }, '이름 넣기'))),
    el('div.table-scroll', {}, table)));
}
