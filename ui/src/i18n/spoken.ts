// Texts that screen readers speak but the screen does not show as text: what
// an icon alone shows (an install step's state, a spinner that stands for a
// wait, a button with only an icon, which shows its name as a tooltip), and
// names that tell apart controls the screen tells apart by place (the fields
// of one environment variable row from those of the next). They follow the
// panel's language like every other text.
import type { StepState } from '../view/format';
import { currentLanguage, type LanguageCode } from './index';

export interface SpokenTexts {
  step: Record<StepState, string>;
  /** A spinner with no text beside it. */
  loading: string;
  /** The migration dialog's cross button, apart from its Cancel button. */
  close: string;
  /** The log box, which takes focus to be scrolled by keyboard. */
  logBox: string;
  /** Row `row` (from 1) of the environment variables: its name field. */
  envName: (row: number) => string;
  /** The value field of a row, by the variable's name when it has one. */
  envValue: (row: number, name: string) => string;
  /** The row's delete button, by the variable's name when it has one. */
  envRemove: (row: number, name: string) => string;
}

export const SPOKEN: Record<LanguageCode, SpokenTexts> = {
  en: {
    step: { done: 'Done', active: 'In progress', failed: 'Failed', todo: 'Not started' },
    loading: 'Loading',
    close: 'Close',
    logBox: 'Log output',
    envName: (row) => `Name of variable ${row}`,
    envValue: (row, name) => (name ? `Value of ${name}` : `Value of variable ${row}`),
    envRemove: (row, name) => (name ? `Remove ${name}` : `Remove variable ${row}`),
  },
  'zh-Hans': {
    step: { done: '已完成', active: '进行中', failed: '失败', todo: '未开始' },
    loading: '正在加载',
    close: '关闭',
    logBox: '日志输出',
    envName: (row) => `第 ${row} 个变量的名称`,
    envValue: (row, name) => (name ? `${name} 的值` : `第 ${row} 个变量的值`),
    envRemove: (row, name) => (name ? `删除 ${name}` : `删除第 ${row} 个变量`),
  },
  'zh-Hant': {
    step: { done: '已完成', active: '進行中', failed: '失敗', todo: '未開始' },
    loading: '正在載入',
    close: '關閉',
    logBox: '記錄輸出',
    envName: (row) => `第 ${row} 個變數的名稱`,
    envValue: (row, name) => (name ? `${name} 的值` : `第 ${row} 個變數的值`),
    envRemove: (row, name) => (name ? `刪除 ${name}` : `刪除第 ${row} 個變數`),
  },
  ja: {
    step: { done: '完了', active: '進行中', failed: '失敗', todo: '未着手' },
    loading: '読み込み中',
    close: '閉じる',
    logBox: 'ログ出力',
    envName: (row) => `変数 ${row} の名前`,
    envValue: (row, name) => (name ? `${name} の値` : `変数 ${row} の値`),
    envRemove: (row, name) => (name ? `${name} を削除` : `変数 ${row} を削除`),
  },
  es: {
    step: { done: 'Hecho', active: 'En curso', failed: 'Error', todo: 'Pendiente' },
    loading: 'Cargando',
    close: 'Cerrar',
    logBox: 'Salida del registro',
    envName: (row) => `Nombre de la variable ${row}`,
    envValue: (row, name) => (name ? `Valor de ${name}` : `Valor de la variable ${row}`),
    envRemove: (row, name) => (name ? `Eliminar ${name}` : `Eliminar la variable ${row}`),
  },
  ru: {
    step: { done: 'Готово', active: 'Выполняется', failed: 'Ошибка', todo: 'Не начато' },
    loading: 'Загрузка',
    close: 'Закрыть',
    logBox: 'Вывод журнала',
    envName: (row) => `Имя переменной ${row}`,
    envValue: (row, name) => (name ? `Значение ${name}` : `Значение переменной ${row}`),
    envRemove: (row, name) => (name ? `Удалить ${name}` : `Удалить переменную ${row}`),
  },
  th: {
    step: { done: 'เสร็จแล้ว', active: 'กำลังดำเนินการ', failed: 'ล้มเหลว', todo: 'ยังไม่เริ่ม' },
    loading: 'กำลังโหลด',
    close: 'ปิด',
    logBox: 'ผลลัพธ์บันทึก',
    envName: (row) => `ชื่อของตัวแปรที่ ${row}`,
    envValue: (row, name) => (name ? `ค่าของ ${name}` : `ค่าของตัวแปรที่ ${row}`),
    envRemove: (row, name) => (name ? `ลบ ${name}` : `ลบตัวแปรที่ ${row}`),
  },
  vi: {
    step: { done: 'Xong', active: 'Đang thực hiện', failed: 'Thất bại', todo: 'Chưa bắt đầu' },
    loading: 'Đang tải',
    close: 'Đóng',
    logBox: 'Nội dung nhật ký',
    envName: (row) => `Tên của biến ${row}`,
    envValue: (row, name) => (name ? `Giá trị của ${name}` : `Giá trị của biến ${row}`),
    envRemove: (row, name) => (name ? `Xóa ${name}` : `Xóa biến ${row}`),
  },
};

/** The spoken texts of the active language. */
export function spoken(): SpokenTexts {
  return SPOKEN[currentLanguage];
}
