// Reading a class list pasted from a spreadsheet, a word processor or typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseNameLine, parseRoster } from '../../static/js/roster.js';

test('a line gives a number and a name, or a name alone', () => {
  const cases = [
    ['3 김철수', '3', '김철수'],
    ['3\t김철수', '3', '김철수'],
    ['12, 이영희', '12', '이영희'],
    ['7. 박민수', '7', '박민수'],
    ['7) 박민수', '7', '박민수'],
    ['  4   최 지우  ', '4', '최 지우'],
    ['김철수', null, '김철수'],
    ['  남궁 민  ', null, '남궁 민'],
    // A name that merely starts with digits glued to it is not a number.
    ['3반김철수', null, '3반김철수'],
  ];
  for (const [line, number, name] of cases) assert.deepEqual(parseNameLine(line), { number, name }, JSON.stringify(line));
});

test('a pasted list skips blank lines and reads CR LF line ends', () => {
  assert.deepEqual(parseRoster('1\t김하늘\r\n\r\n2\t이바다\r\n   \n박구름\n'), [
    { number: '1', name: '김하늘' }, { number: '2', name: '이바다' }, { number: null, name: '박구름' },
  ]);
  assert.deepEqual(parseRoster(''), []);
});
