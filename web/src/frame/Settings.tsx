// The settings page: theme choice and a few words about the application.
import type { ReactNode } from "react";
import { APP_VERSION } from "../version";
import { CheckIcon, InfoIcon, LaptopIcon, MoonIcon, SunIcon } from "./icons";
import type { ThemeChoice } from "./theme";

const OPTIONS: { value: ThemeChoice; label: string; icon: ReactNode }[] = [
  { value: "light", label: "Светлая", icon: <SunIcon size={24} /> },
  { value: "dark", label: "Тёмная", icon: <MoonIcon size={24} /> },
  { value: "system", label: "Системная", icon: <LaptopIcon size={24} /> },
];

export function SettingsPage({ choice, onChoose, extra }: {
  choice: ThemeChoice;
  onChoose: (choice: ThemeChoice) => void;
  extra?: ReactNode;
}) {
  return (
    <div className="content secondary-page">
      <div className="section-kicker">ВАШЕ РАБОЧЕЕ ПРОСТРАНСТВО</div>
      <h1>Как вам удобно</h1>
      <p className="page-description">Оформление программы и коротко о том, что она умеет.</p>
      <section className="settings-card">
        <h2>Оформление</h2>
        <p>Выберите тему или следуйте настройкам системы.</p>
        <div className="theme-options">
          {OPTIONS.map((o) => (
            <button
              key={o.value}
              type="button"
              className={choice === o.value ? "chosen" : undefined}
              aria-pressed={choice === o.value}
              onClick={() => onChoose(o.value)}
            >
              {o.icon}
              <span>{o.label}</span>
              {choice === o.value ? <span className="check"><CheckIcon size={16} /></span> : null}
            </button>
          ))}
        </div>
      </section>
      <section className="settings-card">
        <h2>О приложении</h2>
        <p>Zembra · версия {APP_VERSION}</p>
        {extra}
        <div className="notice">
          <InfoIcon />
          <span>
            Zembra читает приложения старого iPhone по USB, проверяет, какие из них есть в App Store, скачивает их через
            ваш Apple ID и ставит на новый iPhone. Библиотека хранит выбранные приложения и их файлы для следующих
            установок, каталог предлагает приложения, которых больше нет в App Store, а история показывает каждый
            перенос. Тема сохраняется на компьютере.
          </span>
        </div>
      </section>
    </div>
  );
}
