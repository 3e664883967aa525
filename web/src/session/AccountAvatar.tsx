// Letter avatar of an Apple ID: two letters or digits of the address on a
// gradient whose hue comes from the whole address.
import { normalizeEmail } from "../transfer/purchaseAccount";

export function avatarInitials(email: string | null | undefined): string {
  const chars = (email ?? "").match(/[\p{L}\p{N}]/gu) ?? [];
  return chars.length > 0 ? chars.slice(0, 2).join("").toUpperCase() : "ID";
}

// Folded over code points, so a letter outside the basic plane counts once.
export function avatarHue(email: string | null | undefined): number {
  let h = 7;
  for (const ch of email ?? "") h = (h * 31 + (ch.codePointAt(0) ?? 0)) % 360;
  return h;
}

// The one avatar of an Apple ID on every page. Its letters are those of the
// text shown beside it (the full address of the signed-in account, else its
// masked label, so they tell no more than the label); its colour comes from
// the address itself (`account`, when the text shown is a label), so an
// account keeps its colour whether it is signed in or not.
export function AccountAvatar({ email, account, className = "tk-av" }: {
  email: string | null | undefined;
  account?: string | null;
  className?: string;
}) {
  return (
    <span className={className} style={{ "--h": avatarHue(normalizeEmail(account ?? email)) } as React.CSSProperties} aria-hidden="true">
      {avatarInitials(email)}
    </span>
  );
}
