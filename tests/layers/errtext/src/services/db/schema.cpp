// The declared classifier may read SQLite's text; the same search elsewhere in the file may not.
bool sqlite_duplicate_column(const Error& e) {
  return e.message.find("duplicate column name") != std::string::npos;
}

Status repair(Status rerun) {
  if (rerun.error().message.starts_with("duplicate column name")) return {};
  return rerun;
}
