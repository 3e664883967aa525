// Letter avatar of an Apple ID: two letters or digits of the address on a
// gradient whose hue comes from the whole address.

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

// The one avatar of an Apple ID on every page: drawn from the text shown
// beside it (the full address of the signed-in account, else its label).
export function AccountAvatar({ email, className = "tk-av" }: { email: string | null | undefined; className?: string }) {
  return (
    <span className={className} style={{ "--h": avatarHue(email) } as React.CSSProperties} aria-hidden="true">
      {avatarInitials(email)}
    </span>
  );
}
