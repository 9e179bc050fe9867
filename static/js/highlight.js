// Marks the model's wrong and doubtful words in the transcription. The reply
// names words, not places: a wrong word that occurs once is marked wrong; one
// that occurs more often is marked softly on every occurrence with the count,
// since nothing tells which of them the model meant. Where marks overlap, the
// surer one wins. Built from text nodes, so nothing in the reply is read as HTML.

const RANK = { wrong: 3, 'wrong-maybe': 2, doubt: 1 };

function occurrences(source, word) {
  const at = [];
  for (let i = source.indexOf(word); i >= 0; i = source.indexOf(word, i + word.length)) at.push(i);
  return at;
}

function words(list) {
  const out = [];
  for (const w of Array.isArray(list) ? list : []) {
    const word = typeof w === 'string' || typeof w === 'number' ? String(w).trim() : '';
    if (word && !out.includes(word)) out.push(word);
  }
  return out;
}

// Spans of the text: {kind, text} with kind null, 'wrong', 'wrong-maybe' or
// 'doubt'; a 'wrong-maybe' span also carries `count`, the word's occurrences.
export function transcriptSpans(text, wrong = [], ambiguous = []) {
  const source = String(text ?? '');
  const marks = new Array(source.length).fill(null);
  // Each occurrence gets a mark object of its own, so two marked words side
  // by side stay two spans.
  const mark = (word, kind, count) => {
    for (const at of occurrences(source, word)) {
      const m = { kind, count };
      for (let i = at; i < at + word.length; i += 1) {
        if (!marks[i] || RANK[marks[i].kind] < RANK[kind]) marks[i] = m;
      }
    }
  };
  for (const word of words(wrong)) {
    const count = occurrences(source, word).length;
    mark(word, count > 1 ? 'wrong-maybe' : 'wrong', count);
  }
  for (const word of words(ambiguous)) mark(word, 'doubt');
  const spans = [];
  for (let i = 0; i < source.length; i += 1) {
    if (i > 0 && marks[i] === marks[i - 1]) {
      spans[spans.length - 1].text += source[i];
      continue;
    }
    const m = marks[i];
    const span = { kind: m ? m.kind : null, text: source[i] };
    if (m?.kind === 'wrong-maybe') span.count = m.count;
    spans.push(span);
  }
  return spans;
}

// Wrong words the teacher should know are unplaced: several occurrences, or none.
export function unplacedWrongWords(text, wrong = []) {
  const source = String(text ?? '');
  return words(wrong).map((word) => ({ word, count: occurrences(source, word).length })).filter((w) => w.count !== 1);
}

const TITLES = {
  wrong: '틀린 단어',
  doubt: '애매한 단어 (판독이 불확실함)',
};

export function highlightTranscript(text, wrong, ambiguous) {
  const fragment = document.createDocumentFragment();
  const spans = transcriptSpans(text, wrong, ambiguous);
  if (!spans.length) {
    fragment.append('(판독 내용 없음)');
    return fragment;
  }
  for (const span of spans) {
    if (!span.kind) { fragment.append(span.text); continue; }
    const m = document.createElement('mark');
    m.className = span.kind;
    m.title = span.kind === 'wrong-maybe'
      ? `틀린 단어일 수 있음: 같은 말이 ${span.count}번 나와 AI가 어느 것을 지적했는지 알 수 없습니다`
      : TITLES[span.kind];
    m.textContent = span.text;
    if (span.kind === 'wrong-maybe') m.dataset.count = String(span.count);
    fragment.append(m);
  }
  return fragment;
}
