// A schema of two tables, and a migration that may rewrite them.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT);"
    "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT);"
    "UPDATE sessions SET title = 'x';";
