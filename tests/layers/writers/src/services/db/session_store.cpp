// The declared writer of both tables.
const char* kInsert = "INSERT INTO sessions (id) VALUES (?1)";
const char* kDelete = "DELETE FROM messages WHERE session_id = ?1";
