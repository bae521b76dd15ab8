// A native error as the page shows it everywhere: the sentence, and its codes (or the text as
// it came, for the areas that translate it) on a details line beneath.
import { errorDetail, shownError } from '../chat/errors';

export function ErrorText({ text }: { text: string }) {
  const detail = errorDetail(text);
  return (
    <>
      {shownError(text)}
      {detail !== null && (
        <span className="notice-detail error-detail" data-testid="error-detail">
          {detail}
        </span>
      )}
    </>
  );
}
