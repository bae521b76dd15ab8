// A wait that decides by the time-out's text, and one that reads its reason.
// A comment may say: ended.error().text() == kDeadlineElapsed
Task<void> end_retired(Task<Status> join) {
  auto ended = co_await timeout(bound, std::move(join));
  if (ended.error().is(kDeadlineReason)) co_return;
  if (!ended && ended.error().text() == kDeadlineElapsed) co_return;
}
