// "답안 묶음": one question's answers in groups of alike transcriptions, each
// with its size, a representative crop and transcript and its members'
// scores; an open group shows every member's crop side by side, and one score
// (or the model's) goes to all members or a selection in one undo step.
import { el, clear, toast, dialog, frameThrottle } from './ui.js';
import { cropImage, cropCanvas } from './crop.js';
import { cropViewer } from './answer_view.js';
import { studentLabel } from './state.js';
import { isConfirmed } from './review.js';
import { resultKind } from './outcomes.js';
import {
  questionCheck, groupOptions, consistencySummary, consistencyFlag, scoreMembers, acceptMembers, THRESHOLD_RANGE,
} from './answer_groups.js';

// Cards and members are added in pages of this many, so a question of a
// thousand answers opens at once.
const PAGE_SIZE = 60;
// Crops kept as images; the oldest are let go.
const MAX_CROPS = 400;
const ZOOM_WIDTHS = [160, 240, 360, 520];

const crops = new Map(); // key → Promise<object URL>

function cropUrl(state, pageId, question, width) {
  const page = state.pages.find((p) => String(p.id) === String(pageId));
  if (!page || !question.region) return Promise.reject(new Error('답안 영역이 없습니다.'));
  const offset = state.offsets[pageId] || null;
  const key = JSON.stringify([page.filename, question.region, offset, width]);
  if (crops.has(key)) {
    const hit = crops.get(key);
    crops.delete(key);
    crops.set(key, hit);
    return hit;
  }
  const promise = cropImage(page.filename, question.region, offset, { maxWidth: width, type: 'image/jpeg', quality: 0.85 })
    .then((blob) => URL.createObjectURL(blob));
  promise.catch(() => crops.delete(key));
  crops.set(key, promise);
  while (crops.size > MAX_CROPS) {
    const [oldKey, old] = crops.entries().next().value;
    crops.delete(oldKey);
    old.then((url) => URL.revokeObjectURL(url), () => {});
  }
  return promise;
}

// An image slot that fetches its crop once it scrolls into view.
const watcher = typeof IntersectionObserver === 'function'
  ? new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      watcher.unobserve(entry.target);
      entry.target.loadCrop?.();
    }
  }, { rootMargin: '300px' })
  : null;

function cropSlot(store, pageId, question, width, className) {
  const slot = el(`div.${className}`, { dataset: { page: String(pageId) } }, el('span.spinner', { 'aria-hidden': 'true' }));
  slot.loadCrop = () => {
    cropUrl(store.state, pageId, question, width).then((url) => {
      slot.replaceChildren(el('img', { src: url, alt: `${studentLabel(store.state, pageId)}의 답안`, decoding: 'async' }));
    }, (error) => { slot.replaceChildren(el('span.hint', {}, error.message)); });
  };
  if (watcher) watcher.observe(slot); else slot.loadCrop();
  return slot;
}

// A member's crop at full resolution, in a dialog.
async function zoomCrop(store, pageId, question) {
  const state = store.state;
  const page = state.pages.find((p) => String(p.id) === String(pageId));
  if (!page || !question.region) return;
  const body = el('div.group-zoom-body', {}, el('span.spinner', { 'aria-hidden': 'true' }));
  const text = state.results[pageId]?.[question.id]?.ocr_text || '';
  body.append(el('p.transcript', {}, text || '(빈 답안)'));
  const shown = dialog({ title: `${studentLabel(state, pageId)} · ${question.name}`, body, wide: true, buttons: [{ label: '닫기', value: null, cancel: true, primary: true }] });
  try {
    const viewer = cropViewer(await cropCanvas(page.filename, question.region, state.offsets[pageId]));
    body.firstChild.replaceWith(viewer.box, viewer.tools);
  } catch (error) {
    body.firstChild.replaceWith(el('span.hint', {}, error.message));
  }
  await shown;
}

const scoreText = (s) => (typeof s === 'number' ? `${s}점` : null);

// "8점 ×5 · 7점 ×1 · 보류 ×2": the members' scores, most common first.
function scoresLine(group, state, question) {
  const parts = [...group.scores].sort((a, b) => b[1] - a[1] || b[0] - a[0]).map(([s, n]) => `${s}점 ×${n}`);
  const unscored = new Map();
  for (const m of group.members) {
    if (m.score !== null) continue;
    const raw = state.results[m.pageId]?.[question.id]?.score;
    const label = typeof raw === 'number' ? '미확정' : String(raw ?? '미채점');
    unscored.set(label, (unscored.get(label) || 0) + 1);
  }
  for (const [label, n] of unscored) parts.push(`${label} ×${n}`);
  return parts.join(' · ') || '점수 없음';
}

function memberStatus(state, pageId, question) {
  if (typeof state.overrides[pageId]?.[question.id] === 'number') return '교사 점수';
  if (isConfirmed(state, pageId, question.id)) return '확인함';
  return resultKind(state.results[pageId]?.[question.id]) === 'ok' ? 'AI 점수' : '';
}

const groupOpen = (state, question, group) => group.members.some((m) => consistencyFlag(state, m.pageId, question.id));

export function mount(container, store) {
  const S = () => store.state;
  const view = { questionId: null, onlyInconsistent: false, openRep: null, selected: new Set(), zoom: 1, shownGroups: PAGE_SIZE, shownMembers: PAGE_SIZE };

  const questionSelect = el('select', { id: 'groups-question', 'aria-label': '문항', onchange: (e) => { view.questionId = e.target.value; view.openRep = null; view.shownGroups = PAGE_SIZE; render(); } });
  const threshold = el('input', {
    id: 'groups-threshold', type: 'range', min: THRESHOLD_RANGE.min * 100, max: THRESHOLD_RANGE.max * 100, step: THRESHOLD_RANGE.step * 100,
    'aria-label': '묶을 때 허용하는 글자 차이',
  });
  const thresholdLabel = el('span.groups-threshold-label', { id: 'groups-threshold-label' });
  threshold.addEventListener('input', () => { thresholdLabel.textContent = `${threshold.value}%`; });
  threshold.addEventListener('change', () => {
    store.update((s) => { s.group_options = { ...groupOptions(s), threshold: Number(threshold.value) / 100 }; }, 'group-options');
  });
  const onlyBox = el('input', { type: 'checkbox', id: 'groups-only-inconsistent', onchange: (e) => { view.onlyInconsistent = e.target.checked; view.shownGroups = PAGE_SIZE; render(); } });
  const summary = el('div.groups-summary', { id: 'groups-summary', 'aria-live': 'polite' });
  const listHost = el('div.groups-list', { id: 'groups-list', role: 'list', 'aria-label': '답안 묶음 목록' });
  const detailHost = el('section.group-detail', { id: 'group-detail', 'aria-label': '묶음 보기' });

  container.append(el('div.groups-root', {},
    el('div.toolbar', {},
      el('label.inline', {}, '문항 ', questionSelect),
      el('label.inline', { title: '띄어쓰기와 문장 부호를 빼고, 긴 쪽 글자 수의 이 비율까지 다르면 같은 묶음으로 봅니다' }, '글자 차이 ', threshold, ' ', thresholdLabel),
      el('label.inline', {}, onlyBox, ' 점수가 다른 묶음만'),
      el('span.toolbar-spacer'), summary),
    el('div.groups-layout', {}, listHost, detailHost)));

  function question() { return S().questions.find((q) => q.id === view.questionId) || null; }

  function fillQuestions() {
    const qs = S().questions;
    if (!qs.some((q) => q.id === view.questionId)) view.questionId = qs[0]?.id ?? null;
    questionSelect.replaceChildren(...qs.map((q) => el('option', { value: q.id }, `${q.name} (${q.max_score}점)`)));
    if (view.questionId) questionSelect.value = view.questionId;
    const t = Math.round(groupOptions(S()).threshold * 100);
    threshold.value = String(t);
    thresholdLabel.textContent = `${t}%`;
  }

  // A redraw after each change keeps where the teacher was: the scroll of
  // both sides and the focused control.
  function render() {
    const focused = container.contains(document.activeElement) ? document.activeElement.id : '';
    const scroll = [listHost.scrollTop, detailHost.scrollTop];
    draw();
    [listHost.scrollTop, detailHost.scrollTop] = scroll;
    if (focused) document.getElementById(focused)?.focus();
  }

  function draw() {
    // The slots of the last drawing are gone: the watcher lets go of them.
    watcher?.disconnect();
    fillQuestions();
    const q = question();
    clear(listHost);
    if (!q) {
      summary.textContent = '';
      listHost.append(el('div.empty-state.small', {}, el('h3', {}, '답안 묶음'), el('p', {}, '문항을 만들고 채점하면 비슷한 답안끼리 묶어 보여 줍니다.')));
      clear(detailHost);
      return;
    }
    const check = questionCheck(S(), q.id);
    const sum = consistencySummary(S(), q.id);
    summary.textContent = check.groups.length
      ? `묶음 ${sum.groups}개 · 점수가 같은 묶음 ${sum.consistent} / ${sum.compared} · 일관성 의심 ${sum.open}명`
      : '';
    const shown = check.groups.filter((g) => !view.onlyInconsistent || !g.consistent);
    if (!check.groups.length) listHost.append(el('div.empty-state.small', {}, el('p', {}, '아직 판독된 답안이 없습니다. "채점 결과" 탭에서 채점하세요.')));
    else if (!shown.length) listHost.append(el('div.empty-state.small', {}, el('p', {}, '점수가 다른 묶음이 없습니다.')));
    for (const g of shown.slice(0, view.shownGroups)) listHost.append(groupCard(q, g));
    if (shown.length > view.shownGroups) {
      listHost.append(el('button.btn.small.groups-more', { type: 'button', onclick: () => { view.shownGroups += PAGE_SIZE; render(); } }, `묶음 더 보기 (${shown.length - view.shownGroups}개 남음)`));
    }
    renderDetail(q, check);
  }

  function groupCard(q, g) {
    const state = S();
    const open = !g.consistent && groupOpen(state, q, g);
    const card = el(`button.group-card${view.openRep === g.rep ? '.selected' : ''}${g.consistent ? '' : '.inconsistent'}`, {
      type: 'button', role: 'listitem', dataset: { rep: g.rep, size: String(g.members.length) },
      onclick: () => openGroup(g),
    },
    el('div.group-card-head', {},
      el('b.group-size', {}, `${g.members.length}명`),
      open ? el('span.flag-mark.group-flag', { title: '일관성 의심: 비슷한 답안끼리 점수가 다름' }, '≈') : null,
      el('span.group-scores', {}, scoresLine(g, state, q))),
    g.blank ? el('div.group-card-crop.blank', {}, '빈 답안') : cropSlot(store, g.rep, q, 320, 'group-card-crop'),
    el('p.group-card-text', { title: g.text }, g.blank ? '(판독 내용 없음)' : g.text));
    return card;
  }

  function openGroup(g) {
    view.openRep = g.rep;
    view.selected = new Set(g.members.map((m) => m.pageId));
    view.shownMembers = PAGE_SIZE;
    render();
    detailHost.querySelector('#group-score')?.focus();
  }

  function currentGroup(check) {
    if (view.openRep === null) return null;
    return check.groups.find((g) => g.rep === view.openRep)
      || check.groups.find((g) => g.members.some((m) => m.pageId === view.openRep)) || null;
  }

  function renderDetail(q, check) {
    clear(detailHost);
    const g = currentGroup(check);
    if (!g) {
      detailHost.append(el('div.empty-state.small', {}, el('h3', {}, '묶음 보기'),
        el('p', {}, '왼쪽에서 묶음을 고르면 그 답안들을 나란히 보고 한 번에 채점할 수 있습니다.'),
        el('p.hint', {}, '≈ 표시: 비슷한 답안끼리 점수가 다른 묶음 ("일관성 의심"). 한 번에 준 점수는 Ctrl+Z 로 한 번에 되돌릴 수 있습니다.')));
      return;
    }
    view.openRep = g.rep;
    const state = S();
    const members = g.members;
    for (const id of [...view.selected]) if (!members.some((m) => m.pageId === id)) view.selected.delete(id);
    const all = el('input', { type: 'checkbox', id: 'group-select-all', checked: view.selected.size === members.length, onchange: (e) => {
      view.selected = e.target.checked ? new Set(members.map((m) => m.pageId)) : new Set();
      render();
    } });
    const scoreInput = el('input', { id: 'group-score', type: 'number', min: 0, max: q.max_score, step: 0.5, 'aria-label': '줄 점수', placeholder: '점수' });
    const giveScore = () => {
      const value = Number(scoreInput.value);
      if (scoreInput.value.trim() === '' || !Number.isFinite(value) || value < 0 || value > Number(q.max_score)) {
        toast(`0점부터 ${q.max_score}점 사이의 점수를 입력하세요.`, 'error');
        return;
      }
      const picked = members.filter((m) => view.selected.has(m.pageId)).map((m) => m.pageId);
      if (!picked.length) { toast('점수를 줄 답안을 고르세요.', 'error'); return; }
      const changed = scoreMembers(store, q, picked, value);
      // Off the text field, so Ctrl+Z takes the group's score back.
      detailHost.querySelector('#btn-group-score')?.focus();
      toast(`${picked.length}명에게 ${value}점을 주었습니다${changed ? '' : ' (바뀐 점수 없음)'}. Ctrl+Z 로 되돌릴 수 있습니다.`);
    };
    scoreInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); giveScore(); } });
    const acceptButton = el('button.btn', { type: 'button', id: 'btn-group-accept', onclick: () => {
      const picked = members.filter((m) => view.selected.has(m.pageId)).map((m) => m.pageId);
      if (!picked.length) { toast('확인할 답안을 고르세요.', 'error'); return; }
      const { accepted, skipped } = acceptMembers(store, q, picked);
      toast(`${accepted}명의 AI 점수를 확인했습니다.${skipped ? ` ${skipped}명은 받아들일 AI 점수가 없어 점수를 직접 주어야 합니다.` : ''}`, skipped ? 'error' : 'info');
    } }, 'AI 점수 확인');
    const zoom = el('input', { id: 'group-zoom', type: 'range', min: 0, max: ZOOM_WIDTHS.length - 1, step: 1, value: view.zoom, 'aria-label': '답안 크기' });
    zoom.addEventListener('input', () => { view.zoom = Number(zoom.value); grid.style.setProperty('--member-width', `${ZOOM_WIDTHS[view.zoom]}px`); });
    const grid = el('div.group-members', { id: 'group-members', role: 'list', style: { '--member-width': `${ZOOM_WIDTHS[view.zoom]}px` } });
    for (const m of members.slice(0, view.shownMembers)) grid.append(memberCard(q, m));
    const more = members.length > view.shownMembers
      ? el('button.btn.small.groups-more', { type: 'button', onclick: () => { view.shownMembers += PAGE_SIZE; render(); } }, `답안 더 보기 (${members.length - view.shownMembers}명 남음)`)
      : null;
    detailHost.append(...[
      el('div.group-detail-head', {},
        el('h3', {}, `${g.blank ? '빈 답안' : '묶음'} · ${members.length}명`),
        el('span.group-scores', {}, scoresLine(g, state, q)),
        g.consistent ? null : el('span.flag-mark', { title: '일관성 의심' }, '≈ 점수가 다름')),
      g.blank ? null : el('p.transcript.group-rep-text', { id: 'group-rep-text' }, g.text),
      el('div.group-tools', {},
        el('label.inline', {}, all, ' 모두 선택'),
        el('span.hint', { id: 'group-selected-count' }, `${view.selected.size}명 선택`),
        el('span.toolbar-spacer'),
        el('label.inline', {}, '점수 ', scoreInput),
        el('button.btn.primary', { type: 'button', id: 'btn-group-score', onclick: giveScore }, '선택한 답안에 주기'),
        acceptButton,
        el('label.inline', {}, '크기 ', zoom)),
      grid, more].filter(Boolean));
  }

  function memberCard(q, m) {
    const state = S();
    const flag = consistencyFlag(state, m.pageId, q.id);
    const own = state.results[m.pageId]?.[q.id]?.ocr_text || '';
    const box = el('input', { type: 'checkbox', checked: view.selected.has(m.pageId), 'aria-label': `${studentLabel(state, m.pageId)} 고르기`, onchange: (e) => {
      if (e.target.checked) view.selected.add(m.pageId); else view.selected.delete(m.pageId);
      const count = detailHost.querySelector('#group-selected-count');
      if (count) count.textContent = `${view.selected.size}명 선택`;
      const all = detailHost.querySelector('#group-select-all');
      if (all) all.checked = view.selected.size === questionCheck(S(), q.id).groups.find((g) => g.rep === view.openRep)?.members.length;
    } });
    const slot = q.region ? cropSlot(store, m.pageId, q, ZOOM_WIDTHS[ZOOM_WIDTHS.length - 1], 'group-member-crop') : el('div.group-member-crop', {}, el('span.hint', {}, '답안 영역 없음'));
    slot.title = '눌러서 크게 보기';
    slot.addEventListener('click', () => zoomCrop(store, m.pageId, q));
    const status = memberStatus(state, m.pageId, q);
    return el(`div.group-member${flag ? '.flagged' : ''}`, { role: 'listitem', dataset: { page: m.pageId, score: m.score === null ? '' : String(m.score) } },
      el('label.group-member-head', {}, box, el('span.group-member-name', {}, studentLabel(state, m.pageId)),
        el('b.group-member-score', {}, scoreText(m.score) || String(state.results[m.pageId]?.[q.id]?.score ?? '—')),
        status ? el('span.hint', {}, status) : null,
        flag ? el('span.flag-mark', { title: `일관성 의심: ${flag.detail}` }, '≈') : null),
      slot,
      el('p.group-member-text', { title: own }, own || '(빈 답안)'),
      flag ? el('p.group-member-flag', {}, flag.detail) : null);
  }

  // Work for a hidden tab waits until it is shown.
  const shownNow = () => !container.hidden;
  let stale = true;
  const renderSoon = frameThrottle(() => { if (shownNow()) { stale = false; render(); } else stale = true; });
  store.subscribe((_s, reason) => {
    if (reason === 'restore') { view.openRep = null; view.questionId = null; }
    stale = true;
    renderSoon();
  });
  document.addEventListener('quillfen:tab', (e) => { if (e.detail === 'groups' && stale) { stale = false; render(); } });
  render();
}

// ---------------------------------------------------------------- statistics

// Per question: the groups, how many of those with two or more scored answers
// scored them alike, and the answers still flagged.
export function groupStatsSection(state) {
  const rows = (state.questions || []).map((q) => {
    const s = consistencySummary(state, q.id);
    return el('tr', { dataset: { questionId: q.id } },
      el('th', { scope: 'row' }, q.name),
      el('td', { dataset: { fact: 'groups' } }, `${s.groups}개`),
      el('td', { dataset: { fact: 'consistent' } }, s.compared ? `${s.consistent} / ${s.compared}` : '—'),
      el('td', { dataset: { fact: 'open' } }, `${s.open}명`));
  });
  return el('section.qf-st-section.group-stats', { id: 'group-stats' },
    el('h3', {}, '답안 묶음 일관성'),
    el('p.qf-st-hint', {}, '비슷한 답안끼리 묶었을 때, 점수가 매겨진 답안이 둘 이상인 묶음 가운데 모두 같은 점수를 받은 묶음의 수. 일관성 의심: 아직 확인하지 않은, 비슷한 답안과 점수가 다른 답안.'),
    el('table.trust-table', { 'aria-label': '답안 묶음 일관성' },
      el('thead', {}, el('tr', {}, ...['문항', '답안 묶음', '점수가 같은 묶음', '일관성 의심'].map((h) => el('th', { scope: 'col' }, h)))),
      el('tbody', {}, ...rows)));
}
