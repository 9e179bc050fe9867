// Assigning students to pages: a class ("소속") for a range of pages, numbers
// in page order, names typed or pasted from a class list. Each row shows the
// page's name area (the box the teacher marked once, like an answer region)
// large enough to check the roster against the sheets.
import { el, toast, dialog } from './ui.js';
import { cropImage } from './crop.js';
import { parseRoster } from './roster.js';

export { parseNameLine } from './roster.js';

export const NAME_AREA_ID = 'name_area';
export const NAME_AREA_LABEL = '이름 칸';
// Until the teacher marks the name area: the top of the sheet.
const TOP_OF_SHEET = { x: 0, y: 0, w: 1, h: 0.16 };
const STRIP_WIDTH = 480;
const FIELDS = ['class', 'number', 'name'];

function setStudent(store, pageId, field, value) {
  store.update((s) => {
    const current = s.students[pageId] || { class: '', number: '', name: '' };
    s.students[pageId] = { ...current, [field]: value };
  }, 'students');
}

// Returns a function that lets go of what the view holds (observers, images).
export function mountStudents(body, store, { onMarkNameArea = () => {} } = {}) {
  const pages = store.state.pages;
  const n = pages.length;
  const num = (attrs) => el('input', { type: 'number', min: 1, max: n, ...attrs });
  const inputs = new Map();   // page id → {class, number, name} inputs

  // The actions change many rows at once; the rows keep their nodes and
  // only their values follow.
  const syncInputs = () => {
    for (const [pageId, row] of inputs) {
      const st = store.state.students[pageId] || {};
      for (const field of FIELDS) {
        const input = row[field];
        const value = st[field] || '';
        if (input.value !== value && document.activeElement !== input) input.value = value;
      }
    }
  };

  const classFrom = num({ value: '1', 'aria-label': '소속 시작 쪽' });
  const classTo = num({ value: String(n), 'aria-label': '소속 끝 쪽' });
  const className = el('input', { type: 'text', placeholder: '예: 1반', 'aria-label': '소속 이름', size: 8 });
  const applyClass = () => {
    const a = Number(classFrom.value); const b = Number(classTo.value);
    if (!className.value.trim() || !(a >= 1 && b >= a && b <= n)) { toast('쪽 범위와 소속을 확인하세요.', 'error'); return; }
    store.update((s) => {
      for (const p of s.pages.slice(a - 1, b)) s.students[p.id] = { class: '', number: '', name: '', ...s.students[p.id], class: className.value.trim() };
    }, 'students');
    syncInputs();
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
    syncInputs();
  };

  const namesFrom = num({ value: '1', 'aria-label': '이름을 넣기 시작할 쪽' });
  const namesText = el('textarea', { rows: 4, placeholder: '한 줄에 한 명씩 붙여 넣으세요.\n"번호 이름" 형식이면 번호도 들어갑니다.', 'aria-label': '학생 이름 목록' });
  const applyNames = () => {
    const roster = parseRoster(namesText.value);
    const from = Number(namesFrom.value);
    if (!roster.length || !(from >= 1 && from <= n)) { toast('이름 목록과 시작 쪽을 확인하세요.', 'error'); return; }
    store.update((s) => {
      roster.slice(0, n - from + 1).forEach(({ number, name }, i) => {
        const p = s.pages[from - 1 + i];
        const st = { class: '', number: '', name: '', ...s.students[p.id], name };
        if (number !== null) st.number = number;
        s.students[p.id] = st;
      });
    }, 'students');
    if (roster.length > n - from + 1) toast(`쪽보다 이름이 많아 ${roster.length - (n - from + 1)}명은 넣지 않았습니다.`, 'error');
    syncInputs();
  };

  // ---- the name area of each page, cut in a worker when its row comes near
  const urls = new Set();
  const area = () => store.state.name_region || TOP_OF_SHEET;
  const paint = async (holder) => {
    const page = pages.find((p) => String(p.id) === holder.dataset.page);
    const turn = holder.dataset.turn = String(Number(holder.dataset.turn || 0) + 1);
    try {
      // Twice the shown width, so the handwriting stays sharp on dense screens.
      const blob = await cropImage(page.filename, area(), store.state.offsets[page.id], { maxWidth: STRIP_WIDTH * 2, type: 'image/jpeg', quality: 0.85 });
      if (holder.dataset.turn !== turn || !holder.isConnected) return;
      const url = URL.createObjectURL(blob);
      urls.add(url);
      const img = holder.querySelector('img');
      const old = img.src;
      img.src = url;
      if (old.startsWith('blob:')) { URL.revokeObjectURL(old); urls.delete(old); }
    } catch (error) {
      holder.title = error.message;
    }
  };
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      paint(entry.target);
    }
  }, { rootMargin: '300px' });

  const zoom = async (page) => {
    const img = el('img.name-zoom-img', { alt: `${page.id}쪽 이름 칸` });
    const open = dialog({ title: `${page.id}쪽 이름 칸`, body: el('div.name-zoom', {}, img), wide: true, buttons: [{ label: '닫기', value: true, primary: true, cancel: true }] });
    try {
      const blob = await cropImage(page.filename, area(), store.state.offsets[page.id], { type: 'image/jpeg', quality: 0.92 });
      const url = URL.createObjectURL(blob);
      img.src = url;
      open.finally(() => URL.revokeObjectURL(url));
    } catch (error) {
      img.replaceWith(el('p.error-text', {}, error.message));
    }
  };

  const table = el('table.grid-table.students-table', {},
    el('thead', {}, el('tr', {}, el('th', {}, '쪽'), el('th', {}, NAME_AREA_LABEL), el('th', {}, '소속'), el('th', {}, '번호'), el('th', {}, '이름'))));
  const tbody = el('tbody');
  const holders = [];
  for (const page of pages) {
    const st = store.state.students[page.id] || {};
    const row = {};
    const cell = (field, label, width) => {
      row[field] = el('input', {
        type: 'text', value: st[field] || '', 'aria-label': `${page.id}쪽 ${label}`, dataset: { page: page.id, field }, size: width,
        onchange: (e) => setStudent(store, page.id, field, e.target.value.trim()),
      });
      return el('td', {}, row[field]);
    };
    inputs.set(String(page.id), row);
    const holder = el('button.sheet-top', {
      type: 'button', dataset: { page: page.id }, 'aria-label': `${page.id}쪽 이름 칸 크게 보기`, title: '크게 보기',
      onclick: () => zoom(page),
    }, el('img', { alt: '' }));
    holders.push(holder);
    tbody.append(el('tr', {}, el('th', { scope: 'row' }, `${page.id}`), el('td', {}, holder), cell('class', '소속', 8), cell('number', '번호', 4), cell('name', '이름', 12)));
  }
  table.append(tbody);
  for (const holder of holders) observer.observe(holder);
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

  const marked = !!store.state.name_region;
  body.append(el('div.students-layout', {},
    el('aside.side-panel.students-tools', {},
      el('h3', {}, NAME_AREA_LABEL),
      el('p.hint', {}, marked
        ? '쪽마다 표시한 이름 칸을 보여 줍니다. 누르면 크게 볼 수 있습니다.'
        : '지금은 답안지 윗부분을 보여 줍니다. 학년·반·번호·이름 칸을 한 번 표시하면 쪽마다 그 부분을 크게 보여 줍니다.'),
      el('button.btn.small', { type: 'button', id: 'btn-mark-name-area', onclick: onMarkNameArea }, marked ? '이름 칸 다시 표시' : '이름 칸 표시하기'),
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

  // A restore or another tab may change the students while this view shows.
  const unsubscribe = store.subscribe((_s, reason) => { if (reason === 'students') syncInputs(); });
  return () => {
    unsubscribe();
    observer.disconnect();
    for (const url of urls) URL.revokeObjectURL(url);
    urls.clear();
  };
}
