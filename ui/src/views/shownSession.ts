// The session whose messages a part of the page draws, for the pieces deep inside a message
// (a tool card's jump to its trace row) that act on the session without it being passed down
// through every message component.
import { createContext } from 'react';

export const ShownSession = createContext<string | null>(null);
