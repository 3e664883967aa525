// The period button of the history page with its drop-down: presets, and a
// month calendar that marks the days with transfers.
import { useEffect, useRef, useState } from "react";
import { historyCalendar } from "../bridge/history";
import { useKeepInside } from "../frame/keepInside";
import { HIcon } from "./parts";
import { countText, MONTHS, parseDay, periodLabel, PERIODS, presetRange, TRANSFER_FORMS, type DayRange, type PeriodKey } from "./wording";

const WEEK_HEADS = ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"];

const monthOf = (day: string): string => day.slice(0, 7);

function shiftMonth(month: string, n: number): string {
  const [y, m] = month.split("-").map(Number);
  const d = new Date(y, m - 1 + n, 1);
  return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0");
}

function monthDays(month: string): { lead: number; days: string[] } {
  const [y, m] = month.split("-").map(Number);
  const first = new Date(y, m - 1, 1);
  const count = new Date(y, m, 0).getDate();
  const days = Array.from({ length: count }, (_, i) => month + "-" + String(i + 1).padStart(2, "0"));
  return { lead: (first.getDay() + 6) % 7, days };
}

export interface PeriodPickerProps {
  preset: PeriodKey;
  range: DayRange | null;
  today: string;
  onPick: (preset: PeriodKey, range: DayRange | null) => void;
}

export function PeriodPicker({ preset, range, today, onPick }: PeriodPickerProps) {
  const [open, setOpen] = useState(false);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [month, setMonth] = useState(() => monthOf(range?.to ?? today));
  const [marks, setMarks] = useState<Record<string, [number, number]>>({});
  const box = useRef<HTMLDivElement>(null);
  const cal = useRef<HTMLDivElement>(null);
  useKeepInside(cal, open);

  const close = () => {
    setOpen(false);
    setAnchor(null);
  };

  useEffect(() => {
    if (!open) return;
    let live = true;
    historyCalendar(month).then(
      (data) => {
        if (live && data && typeof data === "object") setMarks(data);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [open, month]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const toggle = () => {
    if (!open) setMonth(monthOf(range?.to ?? today));
    setOpen(!open);
    setAnchor(null);
  };

  const pickDay = (day: string) => {
    if (anchor === null) {
      setAnchor(day);
      onPick("custom", { from: day, to: day });
      return;
    }
    onPick("custom", anchor <= day ? { from: anchor, to: day } : { from: day, to: anchor });
    close();
  };

  const { lead, days } = monthDays(month);
  const [y, m] = month.split("-").map(Number);
  const inRange = (day: string) => preset === "custom" && range !== null && day >= range.from && day <= range.to;

  return (
    <div className="h-picker" ref={box}>
      <button type="button" className="h-datebtn" aria-expanded={open} aria-pressed={preset !== "all"} onClick={toggle}>
        <HIcon name="calendar" />
        <span>{periodLabel(preset, range, today)}</span>
        <HIcon name="down" size={14} />
      </button>
      {open && (
        <div className="h-cal" role="dialog" aria-label="Выбор дат" ref={cal}>
          <div className="h-presets">
            {PERIODS.map(([key, label]) => (
              <button key={key} type="button" aria-pressed={preset === key} onClick={() => {
                onPick(key, presetRange(key, today));
                close();
              }}>
                {label}
              </button>
            ))}
          </div>
          <div className="h-month">
            <div className="h-calhead">
              <button type="button" aria-label="Предыдущий месяц" onClick={() => setMonth(shiftMonth(month, -1))}>‹</button>
              <span>{MONTHS[m - 1] + " " + y}</span>
              <button type="button" aria-label="Следующий месяц" disabled={month >= monthOf(today)} onClick={() => setMonth(shiftMonth(month, 1))}>›</button>
            </div>
            <div className="h-g7">
              {WEEK_HEADS.map((w) => (
                <span key={w} className="h-wd">{w}</span>
              ))}
              {Array.from({ length: lead }, (_, i) => (
                <span key={"e" + i} />
              ))}
              {days.map((day) => {
                const mark = marks[day];
                const edge = preset === "custom" && range !== null && (day === range.from || day === range.to);
                const cls = "h-cd" + (inRange(day) ? " in" : "") + (edge ? " edge" : "") + (day === today ? " today" : "");
                const title = mark ? countText(mark[0], TRANSFER_FORMS) + (mark[1] > 0 ? ", " + mark[1] + " с проблемами" : "") : "Переносов нет";
                return (
                  <button key={day} type="button" className={cls} title={title} disabled={day > today} onClick={() => pickDay(day)}>
                    {parseDay(day).getDate()}
                    {mark && <span className="m" style={{ background: mark[1] > 0 ? "var(--tk-warn)" : "var(--tk-muted)" }} />}
                  </button>
                );
              })}
            </div>
            <div className="h-calhint">
              {anchor !== null ? (
                <>
                  <span>Нажмите второй день для периода</span>
                  <button type="button" className="h-lnk" onClick={close}>Готово</button>
                </>
              ) : (
                <>
                  <span className="h-lg"><i style={{ background: "var(--tk-muted)" }} />переносы</span>
                  <span className="h-lg"><i style={{ background: "var(--tk-warn)" }} />есть проблемы</span>
                </>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
