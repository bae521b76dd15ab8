import { describe, expect, it } from 'vitest';
import { answerText, buildAnswers, emptyAnswer, pick, readQuestions, type Question } from './QuestionForm';

describe('question form', () => {
  it('reads the questions of the tool call, or asks one free-text question', () => {
    const cases: { name: string; call: Record<string, unknown> | null; want: Question[] }[] = [
      {
        name: 'choices as objects and as texts',
        call: {
          title: 'AskUserQuestion',
          rawInput: {
            questions: [
              { question: '颜色？', header: '颜色', options: [{ label: 'red', description: '暖色' }, { label: '' }, 'blue'], multiSelect: false },
              { question: '哪些？', options: ['a', 'b'], multiSelect: true },
              { question: '颜色？' },
              { question: '   ' },
            ],
          },
        },
        want: [
          { question: '颜色？', header: '颜色', choices: [{ label: 'red', description: '暖色' }, { label: 'blue' }], multiSelect: false },
          { question: '哪些？', header: undefined, choices: [{ label: 'a' }, { label: 'b' }], multiSelect: true },
        ],
      },
      { name: 'no questions: the title', call: { title: 'Pick a name', rawInput: {} }, want: [{ question: 'Pick a name', choices: [], multiSelect: false }] },
      { name: 'nothing usable', call: { title: 'AskUserQuestion', rawInput: 'text' }, want: [{ question: '智能体的问题', choices: [], multiSelect: false }] },
      { name: 'no tool call', call: null, want: [{ question: '智能体的问题', choices: [], multiSelect: false }] },
    ];
    for (const c of cases) expect(readQuestions(c.call), c.name).toEqual(c.want);
  });

  it('turns choices, "其他" and free text into answer texts', () => {
    const single: Question = { question: 'q', choices: [{ label: 'red' }, { label: 'blue' }], multiSelect: false };
    const multi: Question = { ...single, multiSelect: true };
    const free: Question = { question: 'f', choices: [], multiSelect: false };
    const cases: { name: string; q: Question; clicks: (string | null)[]; typed?: string; want: string }[] = [
      { name: 'nothing chosen', q: single, clicks: [], want: '' },
      { name: 'a radio replaces the choice', q: single, clicks: ['red', 'blue'], want: 'blue' },
      { name: '其他 replaces the radio', q: single, clicks: ['red', null], typed: ' green ', want: 'green' },
      { name: 'a radio after 其他 drops the text', q: single, clicks: [null, 'red'], typed: 'green', want: 'red' },
      { name: 'check boxes in choice order', q: multi, clicks: ['blue', 'red'], want: 'red、blue' },
      { name: 'a check box toggles', q: multi, clicks: ['blue', 'red', 'blue'], want: 'red' },
      { name: 'check boxes and 其他', q: multi, clicks: ['red', null], typed: 'green', want: 'red、green' },
      { name: '其他 without text', q: single, clicks: [null], want: '' },
      { name: 'free text', q: free, clicks: [], typed: '  没有  ', want: '没有' },
    ];
    for (const c of cases) {
      let a = emptyAnswer();
      for (const k of c.clicks) a = pick(c.q, a, k);
      if (c.typed !== undefined) a = { ...a, otherText: c.typed };
      expect(answerText(c.q, a), c.name).toBe(c.want);
    }
  });

  it('builds the answers map only when every question is answered', () => {
    const qs: Question[] = [
      { question: 'q1', choices: [{ label: 'x' }], multiSelect: false },
      { question: 'q2', choices: [], multiSelect: false },
    ];
    expect(buildAnswers(qs, [pick(qs[0], emptyAnswer(), 'x'), emptyAnswer()])).toBeNull();
    expect(buildAnswers(qs, [pick(qs[0], emptyAnswer(), 'x'), { ...emptyAnswer(), otherText: 'y' }])).toEqual({ q1: 'x', q2: 'y' });
  });
});
