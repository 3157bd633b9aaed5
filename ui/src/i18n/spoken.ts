// Texts that only screen readers speak: what an icon alone shows on screen
// (an install step's state, a spinner that stands for a wait). They follow
// the panel's language like every other text.
import type { StepState } from '../view/format';
import { currentLanguage, type LanguageCode } from './index';

export interface SpokenTexts {
  step: Record<StepState, string>;
  /** A spinner with no text beside it. */
  loading: string;
}

export const SPOKEN: Record<LanguageCode, SpokenTexts> = {
  en: {
    step: { done: 'Done', active: 'In progress', failed: 'Failed', todo: 'Not started' },
    loading: 'Loading',
  },
  'zh-Hans': {
    step: { done: '已完成', active: '进行中', failed: '失败', todo: '未开始' },
    loading: '正在加载',
  },
  'zh-Hant': {
    step: { done: '已完成', active: '進行中', failed: '失敗', todo: '未開始' },
    loading: '正在載入',
  },
  ja: {
    step: { done: '完了', active: '進行中', failed: '失敗', todo: '未着手' },
    loading: '読み込み中',
  },
  es: {
    step: { done: 'Hecho', active: 'En curso', failed: 'Error', todo: 'Pendiente' },
    loading: 'Cargando',
  },
  ru: {
    step: { done: 'Готово', active: 'Выполняется', failed: 'Ошибка', todo: 'Не начато' },
    loading: 'Загрузка',
  },
  th: {
    step: { done: 'เสร็จแล้ว', active: 'กำลังดำเนินการ', failed: 'ล้มเหลว', todo: 'ยังไม่เริ่ม' },
    loading: 'กำลังโหลด',
  },
  vi: {
    step: { done: 'Xong', active: 'Đang thực hiện', failed: 'Thất bại', todo: 'Chưa bắt đầu' },
    loading: 'Đang tải',
  },
};

/** The spoken texts of the active language. */
export function spoken(): SpokenTexts {
  return SPOKEN[currentLanguage];
}
