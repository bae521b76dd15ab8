import { describe, expect, it } from 'vitest';
import type { Message, Session } from '../chat/types';
import { useChatStore } from './chat';
import { firstPrompt } from './submit';

const session = (title: string): Session => ({ id: 's1', title, projectPath: '/p', model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null });
const message = (role: string) => ({ id: role, sessionId: 's1', role, content: 'x' }) as unknown as Message;

describe('the first prompt titles a session made with its folder', () => {
  it.each<[string, Session | undefined, Message[] | undefined, boolean]>([
    ['a default-titled session without prompts', session('New Chat'), [], true],
    ['one whose notice is all it holds', session('New Chat'), [message('system')], true],
    ['one already asked something', session('New Chat'), [message('user'), message('assistant')], false],
    ['one with a title of its own', session('周报'), [], false],
    ['one whose history is not read yet', session('New Chat'), undefined, false],
    ['an unknown session', undefined, [], false],
  ])('%s', (_name, s, history, want) => {
    useChatStore.setState({ history: { s1: history } });
    expect(firstPrompt('s1', s)).toBe(want);
  });
});
