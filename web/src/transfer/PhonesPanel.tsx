// The phone panel at the top of the transfer page: the drawn phones, their
// state, account chips and count rows, the role choice and the empty hero.
import { useEffect, useRef, useState } from "react";
import { EmailText, shortenEmail } from "../bridge";
import type { PurchaseAccount } from "./purchaseAccount";
import { lineBreaks, StatsList } from "./grid";
import { Icon } from "./icons";
import type { AccountBadge, Dot, PhoneCard, PhoneView } from "./views";

const HERO_DOTS: Dot[] = ["inst", "fill", "inst", "fill", "fill", "inst", "fill", "inst"];

export function PhoneFigure({ kind, small, dots, preview, check, label }: {
  kind: "source" | "target"; small?: boolean; dots: Dot[]; preview?: string; check?: boolean; label: string;
}) {
  const src = kind === "source";
  return (
    <div className={"tk-prender " + (src ? "as-src" : "as-dst") + (small ? " sm" : "")}
      {...(preview ? { role: "img", "aria-label": "Экран " + label } : { "aria-hidden": true })}>
      <span className="tk-pbtn l" />
      <span className="tk-pbtn r" />
      <div className={"tk-pscreen" + (preview ? " has-preview" : "")}>
        {preview && <img className="tk-preview" src={preview} alt={"Экран " + label} />}
        <span className="tk-pisl" />
        <div className="tk-pstat"><span>9:41</span><span>▰</span></div>
        <div className="tk-pwall"><i /><i /></div>
        <div className="tk-pcap">{src ? "Всё привычное" : "Новая история"}<strong>{src ? "с собой." : "начинается."}</strong></div>
        <div className="tk-pdots">
          {dots.map((d, i) => <i key={i} className={d} style={{ "--d": i } as React.CSSProperties} />)}
        </div>
        <span className="tk-phome" />
      </div>
      {check && <span className="tk-pbubble"><Icon name="check" size={14} /></span>}
    </div>
  );
}

export function PhoneStatusPill({ card }: { card: PhoneCard }) {
  return card.status === "untrusted"
    ? <span className="tk-pill warn"><Icon name="alert" size={13} />Нужно доверие</span>
    : <span className="tk-pill ok"><Icon name="plug" size={13} />Подключён по USB</span>;
}

export function PhoneNote({ phone }: { phone: PhoneCard }) {
  if (phone.status === "untrusted") {
    return <p className="tk-pnote warn"><Icon name="alert" />
      <span>Разблокируйте iPhone и нажмите «Доверять».<br />Список приложений появится здесь сам.</span></p>;
  }
  if (phone.status === "error") {
    return <p className="tk-pnote err" role="alert"><Icon name="alert" />
      <span>Не удалось прочитать приложения.<br />{phone.error}</span></p>;
  }
  return null;
}

export function AccountChip({ badge, disabled, onLogin }: { badge: AccountBadge; disabled: boolean; onLogin: (a: PurchaseAccount) => void }) {
  const loose = badge.state === "other" || badge.state === "unchecked";
  const email = badge.compact ? shortenEmail(badge.email, loose ? 18 : 26) : badge.email;
  const cls = "tk-aid" + (badge.state === "ok" ? " ok" : " warn") + (badge.compact ? " cmp" : "");
  const inner = (
    <>
      <span className="tk-adot" />
      {!badge.compact && <span className="tk-albl">Apple ID</span>}
      <b><EmailText text={email} /></b>
      {badge.more > 0 && <span className="tk-albl">+{badge.more}</span>}
      {badge.compact
        ? loose && <span className="tk-ahint">{badge.state === "other" ? "другой вход" : "не сверить"}</span>
        : <span className="tk-ahint">{badge.hint}{badge.interactive && !disabled && " →"}</span>}
    </>
  );
  if (badge.interactive && !disabled) {
    return <button type="button" className={cls} title={badge.title} onClick={() => onLogin(badge.expected)}>{inner}</button>;
  }
  return <span className={cls} title={badge.title}>{inner}</span>;
}

export function RefreshPhonesButton({ disabled, scanning, onRefresh }: { disabled: boolean; scanning: boolean; onRefresh: () => void }) {
  return (
    <span className="tk-rfwrap">
      <button type="button" className="tk-rfbtn" aria-label="Перечитать телефоны" disabled={disabled || scanning} onClick={onRefresh}>
        <Icon name="refresh" className={scanning ? "spinning" : undefined} />
      </button>
      <span className="tk-tip" role="tooltip">Перечитать телефоны и список приложений.<br />Нужно, если нажали «Доверять» или загрузили заглушки на самом телефоне.</span>
    </span>
  );
}

export function RoleChooser({ disabled, onChoose }: { disabled: boolean; onChoose: (r: "source" | "target") => void }) {
  return (
    <div className="tk-block tk-chooser">
      <h3>На этом iPhone уже всё установлено.<br />Что с ним делать?</h3>
      <div className="tk-choices">
        <button type="button" className="tk-choice" disabled={disabled} onClick={() => onChoose("source")}>
          <span className="tk-t"><Icon name="download" />Это источник</span>
          <span>Отметите нужные приложения.<br />Потом подключите новый iPhone, и мы поставим их туда.</span>
        </button>
        <button type="button" className="tk-choice" disabled={disabled} onClick={() => onChoose("target")}>
          <span className="tk-t"><Icon name="upload" />Это получатель</span>
          <span>Проверим, чего не хватает на этом телефоне, и поставим недостающее.</span>
        </button>
      </div>
    </div>
  );
}

export interface PhonesPanelProps {
  view: PhoneView;
  locked: boolean;
  scanning: boolean;
  loginBusy: boolean;
  error: string;
  tooMany: boolean;
  placeholderScanUnsupported: boolean;
  onRefresh: () => void;
  onSwap: () => void;
  onSingleRole: (role: "source" | "target") => void;
  onLogin: (expected: PurchaseAccount) => void;
  onGoto: (go: string) => void;
}

function Hero({ scanning, onRefresh, notes }: { scanning: boolean; onRefresh: () => void; notes: React.ReactNode }) {
  const [help, setHelp] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (help) box.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [help]);
  return (
    <section className="tk-phones tk-hero" aria-label="Подключение iPhone">
      <div className="tk-hero-art">
        <span className="tk-hero-ring" />
        <span className="tk-hero-ring" />
        <span className="tk-hero-cable" />
        <PhoneFigure kind="source" dots={HERO_DOTS} label="iPhone" />
      </div>
      <h1>Привычные приложения —<br />на новом iPhone</h1>
      <p className="tk-lead">Подключите iPhone кабелем и разблокируйте его.<br />Если появится запрос, нажмите «Доверять».</p>
      <div className="tk-wait" role="status"><span className="tk-spin" />Ждём iPhone</div>
      <button type="button" className="tk-lnk quiet" aria-expanded={help} onClick={() => setHelp(!help)}>Телефон не появляется?</button>
      {help && (
        <div className="tk-helpbox" ref={box}>
          <ol>
            <li>Разблокируйте iPhone и нажмите «Доверять».</li>
            <li>Если запроса не было, переподключите кабель.</li>
            <li>Кабель должен передавать данные, а не только заряжать.</li>
            <li>Запустите службу usbmuxd (sudo systemctl start usbmuxd): без неё Linux не видит iPhone.</li>
          </ol>
          <button type="button" className="tk-lnk" disabled={scanning} onClick={onRefresh}>
            <Icon name="refresh" className={scanning ? "spinning" : undefined} />Проверить снова
          </button>
        </div>
      )}
      {notes}
    </section>
  );
}

export function PhonesPanel(p: PhonesPanelProps) {
  const { view, locked } = p;
  const [unpairHint, setUnpairHint] = useState(false);
  const shown = view.kind !== "empty";
  const notes = (
    <>
      {p.tooMany && <p className="tk-pnote warn"><Icon name="unplug" /><span>Подключено больше двух устройств.<br />Оставьте два iPhone, которые участвуют в переносе.</span></p>}
      {p.placeholderScanUnsupported && shown && <p className="tk-pnote"><Icon name="info" /><span>Поиск заглушек на этом компьютере пока недоступен.<br />Роль телефона выберите вручную.</span></p>}
      {p.error && <p className="tk-pnote err" role="alert"><Icon name="alert" /><span>{p.error}</span></p>}
    </>
  );
  if (view.kind === "empty") {
    if (locked) {
      return (
        <section className="tk-phones" aria-label="Телефоны">
          <p className="tk-pnote warn"><Icon name="alert" /><span>iPhone не подключён.<br />Подключите его кабелем и разблокируйте.</span></p>
          {notes}
        </section>
      );
    }
    return <Hero scanning={p.scanning} onRefresh={p.onRefresh} notes={notes} />;
  }
  const chip = (card: PhoneCard) => card.account && <AccountChip badge={card.account} disabled={locked || p.loginBusy} onLogin={p.onLogin} />;
  const info = (card: PhoneCard) => (
    <>
      <h2>{card.model}</h2>
      {card.name && <span className="tk-owner">{card.name}</span>}
      {card.ios && <span className="tk-pmeta">iOS {card.ios}</span>}
    </>
  );
  if (view.kind === "pair") {
    const reading = view.stats === null && ![view.source, view.target].some((c) => c.status === "error" || c.status === "untrusted");
    const side = (card: PhoneCard, role: "source" | "target") => (
      <div className="tk-pside">
        <PhoneFigure kind={role} small dots={card.dots} preview={card.preview} label={card.model} />
        <div className="tk-pinfo">
          {card.status === "untrusted" ? <PhoneStatusPill card={card} />
            : role === "source" ? <span className="tk-pill acc">Источник</span> : <span className="tk-pill dst">Получатель</span>}
          {info(card)}
          {chip(card)}
          <PhoneNote phone={card} />
          {role === "target" && !locked && (
            <>
              <button type="button" className="tk-lnk tk-unpair" onClick={() => setUnpairHint(!unpairHint)}>Отключить второй iPhone</button>
              {unpairHint && <span className="tk-hint">Отключите кабель второго iPhone.</span>}
            </>
          )}
        </div>
      </div>
    );
    return (
      <section className="tk-phones" aria-label="Телефоны">
        <div className="tk-block tk-pairblock">
          <div className="tk-prf"><RefreshPhonesButton disabled={locked} scanning={p.scanning} onRefresh={p.onRefresh} /></div>
          {side(view.source, "source")}
          <div className="tk-parrow">
            <span className="tk-arr"><Icon name="arrow-right" /></span>
            <button type="button" className="tk-lnk" title="Поменять источник и получатель местами" disabled={locked} onClick={p.onSwap}>
              <Icon name="swap" />Поменять
            </button>
          </div>
          {side(view.target, "target")}
          <StatsList rows={view.stats} reading={reading} onGoto={p.onGoto} />
        </div>
        {notes}
      </section>
    );
  }
  const { phone, role } = view;
  const trusted = phone.status !== "untrusted";
  return (
    <section className="tk-phones" aria-label="Телефоны">
      <div className="tk-block tk-phoneblock">
        <PhoneFigure kind={role ?? "source"} dots={phone.dots} preview={phone.preview} check={trusted} label={phone.model} />
        <div className="tk-pinfo">
          <div className="tk-ptop">
            <PhoneStatusPill card={phone} />
            <RefreshPhonesButton disabled={locked} scanning={p.scanning} onRefresh={p.onRefresh} />
          </div>
          {info(phone)}
          {role && chip(phone)}
          <PhoneNote phone={phone} />
          {trusted && role && (
            <div className="tk-roles">
              <div className="tk-seg" role="group" aria-label="Роль телефона">
                {(["source", "target"] as const).map((r) => (
                  <button key={r} type="button" data-r={r} className={role === r ? "on" : undefined} aria-pressed={role === r}
                    disabled={locked} onClick={() => p.onSingleRole(r)}>
                    {r === "source" ? "Источник" : "Получатель"}
                  </button>
                ))}
              </div>
              <span className="tk-hint">{role === "source" ? "Отсюда скачаем приложения" : "Сюда восстановим приложения"}</span>
            </div>
          )}
        </div>
        {!view.chooser && <StatsList rows={view.stats} reading={view.stats === null && phone.status === "reading"} onGoto={p.onGoto} />}
      </div>
      {view.second === "source" && (
        <div className="tk-second push"><span className="tk-ico"><Icon name="smartphone" /></span>
          <span><b>Подключите второй iPhone.</b> Сравним приложения и сразу перенесём то, чего на нём нет.</span></div>
      )}
      {view.second === "target" && (
        <div className="tk-second"><span className="tk-ico"><Icon name="smartphone" /></span>
          <span>{lineBreaks(["Второй iPhone не обязателен: заглушки восстановим и без него.", "Подключите его, если хотите сравнить приложения."])}</span></div>
      )}
      {view.chooser && <RoleChooser disabled={locked} onChoose={p.onSingleRole} />}
      {notes}
    </section>
  );
}
