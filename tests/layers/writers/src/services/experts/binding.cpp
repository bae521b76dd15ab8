// Writes a table of another store, over split literals; reads and comments do not count.
// An UPDATE only the store makes, and SELECT id FROM sessions, are not writes.
const char* kBind =
    "UPDATE "
    "sessions SET title = ?1 WHERE id = ?2";
const char* kRead = "SELECT id FROM messages";
