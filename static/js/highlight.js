// Marks the model's wrong and doubtful words in the transcription. Every
// occurrence is marked; where a wrong and a doubtful word overlap, the wrong
// one wins. Built from text nodes, so nothing in the reply is read as HTML.

export function transcriptSpans(text, wrong = [], ambiguous = []) {
  const source = String(text ?? '');
  const kind = new Array(source.length).fill(null);
  const mark = (words, label) => {
    for (const w of Array.isArray(words) ? words : []) {
      const word = String(w ?? '').trim();
      if (!word) continue;
      for (let at = source.indexOf(word); at >= 0; at = source.indexOf(word, at + word.length)) {
        for (let i = at; i < at + word.length; i += 1) if (kind[i] !== 'wrong') kind[i] = label;
      }
    }
  };
  mark(wrong, 'wrong');
  mark(ambiguous, 'doubt');
  const spans = [];
  for (let i = 0; i < source.length; i += 1) {
    const last = spans[spans.length - 1];
    if (last && last.kind === kind[i]) last.text += source[i];
    else spans.push({ kind: kind[i], text: source[i] });
  }
  return spans;
}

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
    m.title = span.kind === 'wrong' ? '틀린 단어' : '애매한 단어';
    m.textContent = span.text;
    fragment.append(m);
  }
  return fragment;
}
