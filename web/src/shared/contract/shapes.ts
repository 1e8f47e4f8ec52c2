// The shapes of the server's answers that the pages read, written once as schemas. The pages take
// their types from here (type-only imports: nothing of the schema library reaches a page's
// bundle), and the contract tests check real answers of a running server against the same
// schemas, so a field renamed or retyped on either side fails a test instead of a student's exam.
//
// An object schema names every field a page reads; fields the server adds and no page reads are
// left out and pass. A field marked optional is one the server leaves out when it has nothing to
// say (and a page copes with its absence).
import * as v from 'valibot';

const int = v.pipe(v.number(), v.integer());
const millis = int;

// ---- Shared values ----

export const QuestionTypeSchema = v.picklist(['single_choice', 'multiple_choice', 'true_false', 'short_answer', 'essay']);
export type QuestionType = v.InferOutput<typeof QuestionTypeSchema>;
// The types in the order the editor offers them.
export const QUESTION_TYPES: readonly QuestionType[] = QuestionTypeSchema.options;

export const AttemptStatusSchema = v.picklist(['in_progress', 'finished', 'timed_out']);
export type AttemptStatus = v.InferOutput<typeof AttemptStatusSchema>;

export const TextFormatSchema = v.picklist(['plain', 'rich']);

// An answer as it travels: an option id, a list of option ids, a text; null when cleared.
export const AnswerValueSchema = v.union([int, v.array(int), v.string(), v.null()]);
export type AnswerValue = v.InferOutput<typeof AnswerValueSchema>;

export const ErrorBodySchema = v.object({ error: v.object({ code: v.string(), message: v.string() }) });

// ---- The student app ----

export const StudentSchema = v.object({ participant_no: v.string(), name: v.string(), class_name: v.string() });
export type Student = v.InferOutput<typeof StudentSchema>;

export const LoginResponseSchema = v.object({ token: v.string(), student: StudentSchema, mode: v.optional(v.string()) });
export type LoginResponse = v.InferOutput<typeof LoginResponseSchema>;

export const MeResponseSchema = v.object({ student: StudentSchema });

export const ExamInfoSchema = v.object({
  exam_id: int,
  title: v.string(),
  subject: v.string(),
  duration_minutes: int,
  question_count: int,
  session_name: v.string(),
  starts_at: millis,
  ends_at: millis,
  room_name: v.string(),
  room_open: v.boolean(),
  instant: v.boolean(),
  lock_after_ms: int,
});
export type ExamInfo = v.InferOutput<typeof ExamInfoSchema>;

export const AttemptSchema = v.object({
  id: int,
  exam_id: int,
  exam_title: v.string(),
  status: AttemptStatusSchema,
  started_at: millis,
  ends_at: millis,
  receipt_code: v.optional(v.string()),
  locked: v.optional(v.boolean()),
  lock_after_ms: int,
});
export type Attempt = v.InferOutput<typeof AttemptSchema>;

export const ExamChoiceSchema = v.object({
  exam_id: int,
  title: v.string(),
  subject: v.string(),
  duration_minutes: int,
  status: v.picklist(['belum', 'mengerjakan', 'selesai']),
});
export type ExamChoice = v.InferOutput<typeof ExamChoiceSchema>;

export const ExamResponseSchema = v.object({
  exam: ExamInfoSchema,
  attempt: v.nullable(AttemptSchema),
  server_now: millis,
  choices: v.optional(v.array(ExamChoiceSchema)),
});
export type ExamResponse = v.InferOutput<typeof ExamResponseSchema>;

export const RoomResponseSchema = v.object({ open: v.boolean() });
export const StartResponseSchema = v.object({ attempt: AttemptSchema });

export const PaperImageSchema = v.object({ hash: v.string(), width: int, height: int });
export type PaperImage = v.InferOutput<typeof PaperImageSchema>;

export const PaperQuestionSchema = v.object({
  id: int,
  number: int,
  type: QuestionTypeSchema,
  body: v.string(),
  format: TextFormatSchema,
  image: v.nullable(PaperImageSchema),
  options: v.array(v.object({ id: int, body: v.string() })),
  images: v.optional(v.array(PaperImageSchema)),
});
export type PaperQuestion = v.InferOutput<typeof PaperQuestionSchema>;

export const PaperSchema = v.object({ attempt_id: int, exam_title: v.string(), questions: v.array(PaperQuestionSchema) });
export type Paper = v.InferOutput<typeof PaperSchema>;

export const ManifestImageSchema = v.object({ ...PaperImageSchema.entries, size: int });
export type ManifestImage = v.InferOutput<typeof ManifestImageSchema>;
export const MediaManifestSchema = v.object({ images: v.array(ManifestImageSchema) });

export const AckSchema = v.object({ question_id: int, client_seq: int, server_seq: int });
export type Ack = v.InferOutput<typeof AckSchema>;
// The answer to a batch; `moved` when the batch came from a device the proctor has replaced.
export const AnswersResponseSchema = v.object({ acks: v.array(AckSchema), moved: v.optional(v.boolean()), server_now: millis });

export const SavedAnswerSchema = v.object({ question_id: int, value: AnswerValueSchema, flagged: v.boolean(), client_seq: int, server_seq: int });
export type SavedAnswer = v.InferOutput<typeof SavedAnswerSchema>;
export const SavedSchema = v.object({ answers: v.array(SavedAnswerSchema), last_client_seq: int });
export type Saved = v.InferOutput<typeof SavedSchema>;

export const AttemptStateSchema = v.object({
  ends_at: millis,
  status: AttemptStatusSchema,
  locked: v.boolean(),
  lock_after_ms: int,
  // Questions with changes from the student's previous device waiting for the proctor.
  old_device_waiting: v.optional(int),
});
export type AttemptState = v.InferOutput<typeof AttemptStateSchema>;
export const HeartbeatResponseSchema = v.object({ mode: v.optional(v.string()), attempt: v.optional(AttemptStateSchema) });

export const LockResponseSchema = v.object({ locked: v.boolean() });

export const ReceiptSchema = v.object({ code: v.string(), finished_at: millis, answered: int, total: int });
export type Receipt = v.InferOutput<typeof ReceiptSchema>;
export const FinishResponseSchema = v.object({ receipt: ReceiptSchema });

// ---- The proctor's monitor ----

export const MonitorStudentSchema = v.object({
  attempt_id: int,
  participant_no: v.string(),
  name: v.string(),
  class_name: v.string(),
  room_name: v.string(),
  logged_in: v.boolean(),
  session_version: int,
  // Empty when the student has not started.
  attempt_status: v.union([AttemptStatusSchema, v.literal('')]),
  ends_at: millis,
  answered: int,
  question_count: int,
  violations: int,
  locked: v.boolean(),
  merges_pending: int,
  room_id: int,
  exam_locked: v.boolean(),
  online: v.boolean(),
  last_seen_at: millis,
  pending: int,
});
export type MonitorStudent = v.InferOutput<typeof MonitorStudentSchema>;

export const MonitorGroupSchema = v.object({
  session_id: int,
  exam_id: int,
  exam_title: v.string(),
  subject: v.string(),
  session_name: v.string(),
  starts_at: millis,
  ends_at: millis,
  running: v.boolean(),
  simulation: v.boolean(),
  has_later_session: v.boolean(),
  students: v.array(MonitorStudentSchema),
});
export type MonitorGroup = v.InferOutput<typeof MonitorGroupSchema>;

export const MonitorResponseSchema = v.object({ groups: v.array(MonitorGroupSchema), no_assignment: v.boolean(), server_now: millis });
export type MonitorResponse = v.InferOutput<typeof MonitorResponseSchema>;

// ---- Exam results ----

export const CellSchema = v.object({
  attempt_id: int,
  status: v.picklist(['selesai', 'mengerjakan', 'bukan_peserta']),
  score: v.number(),
  earned: v.number(),
  max_points: v.number(),
  correct_count: int,
  pending_essays: int,
  makeup: v.boolean(),
});
export type Cell = v.InferOutput<typeof CellSchema>;

export const ResultQuestionSchema = v.object({ number: int, type: QuestionTypeSchema, key: v.string(), points: v.number() });
export type ResultQuestion = v.InferOutput<typeof ResultQuestionSchema>;
export const ResultRowSchema = v.object({
  participant_no: v.string(),
  name: v.string(),
  class_name: v.string(),
  room_name: v.string(),
  cell: v.nullable(CellSchema),
  answers: v.nullable(v.array(v.string())),
});
export type ResultRow = v.InferOutput<typeof ResultRowSchema>;

export const ExamResultsSchema = v.object({
  exam_id: int,
  title: v.string(),
  subject: v.string(),
  group_name: v.string(),
  max_points: v.number(),
  grades_locked_at: millis,
  simulation: v.boolean(),
  questions: v.array(ResultQuestionSchema),
  rows: v.array(ResultRowSchema),
});
export type ExamResults = v.InferOutput<typeof ExamResultsSchema>;

export const ExamResultsResponseSchema = v.object({
  results: ExamResultsSchema,
  finished: int,
  average: v.number(),
  max: v.number(),
  min: v.number(),
});
export type ExamResultsResponse = v.InferOutput<typeof ExamResultsResponseSchema>;
