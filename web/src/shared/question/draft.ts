import type { ViewQuestion } from './QuestionView';

// The editor hands its unsaved question to the preview page through local storage; the page
// redraws whenever the editor writes a newer one.
export const PREVIEW_DRAFT_KEY = 'tavi.preview.draft';

export interface PreviewDraft {
  question: ViewQuestion;
  at: number;
}
