import { ApiError } from '../../../shared/api';
import { panelApi } from '../../api';
import type { ExamList, ExamSummary } from './types';

const listPath = (group: string) => '/api/panel/admin/exams' + (group ? '?group=' + encodeURIComponent(group) : '');

// The exam list together with one exam of it. The default list leaves out the exams of archived
// groups: those are looked for group by group.
export async function loadExam(id: number, group: string): Promise<{ list: ExamList; exam: ExamSummary }> {
  const list = await panelApi<ExamList>(listPath(group));
  let exam = list.exams.find((e) => e.id === id);
  for (const g of list.groups.filter((g) => g.archived && String(g.id) !== group)) {
    if (exam) break;
    exam = (await panelApi<ExamList>(listPath(String(g.id)))).exams.find((e) => e.id === id);
  }
  if (!exam) throw new ApiError(404, 'ujian_tidak_ditemukan', 'Ujian tidak ditemukan. Mungkin sudah dihapus.');
  return { list, exam };
}
